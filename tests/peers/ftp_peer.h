// pyftpdlib with the faults of tests/peers/ftp_peer.py, serving `root`, stopped by pid.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include "tests/peers/peer_servers.h"

namespace peers {

// Runs a Python FTP server as a child process for the object's lifetime: the constructor blocks
// until the child has written its port to a file, and the destructor ends it.
struct FtpPeer {
    std::string dir, user = "up", password = "up-pw";
    int port = 0;
    pid_t pid = -1;
    FtpPeer(const std::string& root, const std::vector<std::string>& faults) {
        dir = tempDir("qel-ftp-peer");
        std::vector<std::string> argv{"/usr/bin/python3", QEL_SOURCE_DIR "/tests/peers/ftp_peer.py", dir + "/port", root,
                                      user, password, dir + "/commands"};
        argv.insert(argv.end(), faults.begin(), faults.end());
        pid = spawn(argv, dir + "/out.log");
        // After 30 seconds without a port this gives 0, and construction still completes.
        port = waitPortFile(dir + "/port", pid, 30000);
    }
    ~FtpPeer() {
        // The child goes first because its log lies in the folder removed next; `root` is left in
        // place.
        stop(pid);
        std::filesystem::remove_all(dir);
    }
    std::string url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace peers
