// lighttpd with mod_webdav on 127.0.0.1 and a free port, started by the fixture and stopped by
// pid. It answers PROPPATCH with 204, keeps only the first property of a prop element and drops
// empty ones: a client must not take a 2xx for "all stored".
//   /dav/...   WebDAV over the folder davDir (properties in an SQLite store)
#pragma once
#include <iterator>
#include "tests/peers/peer_servers.h"

namespace peers {

struct Lighttpd {
    std::string dir, davDir;
    int port = 0;
    pid_t pid = -1;

    bool start() { return startWithRetries(*this); }
    bool startOnce() {
        dir = tempDir("qel-lighttpd");
        davDir = dir + "/root/dav";
        std::filesystem::create_directories(davDir);
        port = freePort();
        std::string conf;
        conf += "server.modules = (\"mod_webdav\", \"mod_accesslog\")\n";
        // Method, path and status of every request, for the tests that count them.
        conf += "accesslog.filename = \"" + dir + "/access.log\"\naccesslog.format = \"%m %U %s\"\n";
        conf += "server.document-root = \"" + dir + "/root\"\n";
        conf += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n";
        conf += "server.errorlog = \"" + dir + "/error.log\"\n";
        // Request bodies are spooled here, not in the TMPDIR lighttpd inherits.
        std::filesystem::create_directories(dir + "/upload");
        conf += "server.upload-dirs = ( \"" + dir + "/upload\" )\n";
        if (::geteuid() == 0) conf += "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
        conf += "$HTTP[\"url\"] =~ \"^/dav($|/)\" {\n  webdav.activate = \"enable\"\n"
                "  webdav.is-readonly = \"disable\"\n  webdav.sqlite-db-name = \"" + dir + "/props.db\"\n}\n";
        std::ofstream(dir + "/lighttpd.conf") << conf;
        sh("chown -R www-data:www-data " + dir + " >/dev/null 2>&1");
        pid = spawn({"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"}, dir + "/stdout.log");
        if (!waitHttp({port}, port, pid)) {
            stop(pid);
            return false;
        }
        return true;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Written in batches: a reader waits for the lines it expects.
    std::string accessLog() const { return dir + "/access.log"; }
    // A server that ended on its own before the fixture stopped it says how, with the end of its
    // error log: the folder goes with the fixture.
    void reportEnded() {
        int st = 0;
        if (pid <= 0 || ::waitpid(pid, &st, WNOHANG) != pid) return;
        watch::release(pid);
        pid = -1;
        std::ifstream in(dir + "/error.log");
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (log.size() > 4096) log.erase(0, log.size() - 4096);
        std::fprintf(stderr, "lighttpd ended before it was stopped (%s %d); its error log ends:\n%s\n",
                     WIFSIGNALED(st) ? "signal" : "exit", WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st),
                     log.c_str());
    }
    ~Lighttpd() {
        reportEnded();
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace peers
