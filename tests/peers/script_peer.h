// A Python peer of tests/peers started on 127.0.0.1 and a free port it writes to a file, with
// settings given as NAME=VALUE environment entries; stopped by pid when it goes. Every request
// it gets is a line of its log.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include "tests/peers/peer_servers.h"

namespace peers {

class ScriptPeer {
public:
    ScriptPeer(const std::string& script, const std::vector<std::string>& settings) {
        dir_ = tempDir("qel-script-peer");
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.insert(argv.end(), {"/usr/bin/python3", script, dir_ + "/port", log()});
        pid_ = spawn(argv, dir_ + "/stderr.log");
        port_ = waitPortFile(dir_ + "/port", pid_);
    }
    ~ScriptPeer() {
        stop(pid_);
        std::filesystem::remove_all(dir_);
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string log() const { return dir_ + "/requests.log"; }
    std::string dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace peers
