// Real peers for the tests, on 127.0.0.1 and free ports, started by the fixture and stopped by
// pid: Apache httpd (WebDAV, Basic and Digest auth, forward proxy with proxy auth, HTTPS with a
// throw-away certificate) and pyftpdlib.
//
// Apache layout (all four paths serve the same folder `davDir`):
//   /dav/...       open WebDAV
//   /basic/...     WebDAV behind Basic auth      (users in `users`)
//   /digest/...    WebDAV behind Digest auth     (realm "qel", users in `users`)
//   /readonly/...  GET, HEAD, OPTIONS, PROPFIND only; every other method answers 403
// httpPort: plain HTTP; httpsPort: the same over TLS (certificate for 127.0.0.1, CA in caFile);
// proxyPort: forward proxy (CONNECT allowed to httpsPort) behind Basic proxy auth (proxyUser);
// digestProxyPort: the same behind Digest proxy auth (realm "proxy", proxyUser). mod_mime labels
// .gz and .tgz Content-Encoding: x-gzip, as the stock AddEncoding line does.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline bool waitPorts(const std::vector<int>& ports, pid_t pid, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
        bool all = true;
        for (int p : ports) all = all && portOpen(p);
        if (all) return true;
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The port answers HTTP: a short request gets a status line back within ms.
inline bool httpAnswers(int port, int ms) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    static const char kAsk[] = "HEAD /qel-ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    char head[5] = {};
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(s, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kAsk - 1) &&
              ::recv(s, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head) &&
              std::string(head, sizeof head) == "HTTP/";
    ::close(s);
    return ok;
}

// An HTTP server is ready when its ports take connections and the one it serves answers, from
// the process we started: Apache binds its ports before its modules set up, and can still end
// after (the ports then look open for a moment, and a later test finds nothing there).
inline bool waitHttp(const std::vector<int>& ports, int httpPort, pid_t pid, int ms = 10000) {
    if (!waitPorts(ports, pid, ms)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const bool answered = httpAnswers(httpPort, 2000);
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) return false;
        if (answered) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The port a peer started on port 0 wrote into path, or 0 when it ended or never wrote one.
inline int waitPortFile(const std::string& path, pid_t pid, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            int port = 0;
            const bool read = std::fscanf(f, "%d", &port) == 1;
            std::fclose(f);
            if (read) return port;
        }
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Servers end with the test program however it ends (a crash, ctest's timeout, SIGKILL): each
// is watched by a small process of its own that holds the reading end of a pipe whose writing
// end only the test program holds. When the program ends, the pipe reads as ended and the
// watcher stops the server's process group (SIGTERM, then SIGKILL); stop() first tells the
// watcher to leave. The watcher signals the server through a pidfd taken while the server was
// surely alive and unreaped, so a pid used again by another process is never hit. (The
// parent-death signal is no substitute: it fires when the thread that forked ends, and a
// server that changes its user, as lighttpd does, loses it.)
namespace watch {

struct Watcher {
    pid_t server;
    pid_t watcher;
    int pipe;   // writing end; a byte on it sends the watcher away without a signal
};

// Never destroyed: a server held by a static object is stopped after other statics are gone.
inline std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
}
inline std::vector<Watcher>& watchers() {
    static auto* w = new std::vector<Watcher>;
    return *w;
}

// In the watcher: wait for the owner to end (end of file) or to stop the server itself (a byte).
[[noreturn]] inline void watchOver(pid_t server, int pidfd, int in) {
    ::setpgid(0, 0);   // out of the owner's group: what ends the owner's group leaves the watcher
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != pidfd && fd != in) ::close(fd);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(in, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) std::_Exit(0);
    auto signal = [&](int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; };
    if (!signal(0)) std::_Exit(0);     // gone already (perhaps a zombie: the pid is still its own)
    ::kill(-server, SIGTERM);            // its group: Apache's workers too
    signal(SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 0) {
        ::kill(-server, SIGKILL);
        signal(SIGKILL);
    }
    std::_Exit(0);
}

// Starts the watcher of `server` (a child of this process that has not been waited for).
inline void watch(pid_t server) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    int fds[2];
    if (pidfd < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        if (pidfd >= 0) ::close(pidfd);
        return;
    }
    pid_t w = ::fork();
    if (w == 0) watchOver(server, pidfd, fds[0]);
    ::close(fds[0]);
    ::close(pidfd);
    if (w < 0) {
        ::close(fds[1]);
        return;
    }
    std::lock_guard g(mutex());
    watchers().push_back({server, w, fds[1]});
}

// The server is being stopped by its owner: its watcher leaves.
inline void release(pid_t server) {
    Watcher w{-1, -1, -1};
    {
        std::lock_guard g(mutex());
        auto& all = watchers();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->server == server) {
                w = *it;
                all.erase(it);
                break;
            }
    }
    if (w.watcher < 0) return;
    char byte = 'q';
    (void)!::write(w.pipe, &byte, 1);
    ::close(w.pipe);
    ::waitpid(w.watcher, nullptr, 0);
}

// The watcher of `server`, or -1 (for tests of the watching itself).
inline pid_t watcherOf(pid_t server) {
    std::lock_guard g(mutex());
    for (const Watcher& w : watchers())
        if (w.server == server) return w.watcher;
    return -1;
}

}  // namespace watch

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    if (pid > 0) {
        ::setpgid(pid, pid);   // also here: the watcher may signal the group before the child ran
        watch::watch(pid);
    }
    return pid;
}

// Signals the process whose pid the file holds; nothing when it holds none: a pid of 0 or -1
// would signal the test's own group or every process.
inline void signalPidIn(const std::string& file, int signal) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, signal);
}

inline void stop(pid_t& pid) {
    if (pid <= 0) return;
    watch::release(pid);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
// Under /tmp whatever TMPDIR says: servers that drop to www-data must reach their folders,
// which a private TMPDIR (mode 0700) would not let them.
inline std::string tempDir(const char* tag) {
    std::string t = "/tmp/" + std::string(tag) + "-XXXXXX";
    char* d = ::mkdtemp(t.data());
    ::chmod(d, 0755);
    return d;
}

// A server given its ports by freePort can lose one to another process between the pick and its
// own bind: a start that fails is tried again, with new ports, before the server counts as down.
template <class Server>
bool startWithRetries(Server& server) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (server.startOnce()) return true;
        if (!server.dir.empty()) std::filesystem::remove_all(server.dir);
        server.dir.clear();
    }
    return false;
}

struct Apache {
    std::string dir, davDir, caFile, certFile, keyFile;
    int httpPort = 0, httpsPort = 0, proxyPort = 0, digestProxyPort = 0;
    pid_t pid = -1;
    std::vector<std::pair<std::string, std::string>> users{{"alice", "s3cret-A"}, {"bob", "pw-of-bob"}};
    std::pair<std::string, std::string> proxyUser{"proxy", "proxy-pw"};
    // Kept connections: requests per connection (0 unlimited) and the idle timeout in seconds.
    int maxKeepAliveRequests = 0;
    int keepAliveTimeout = 15;
    // Seconds a Digest nonce of /digest holds (0: Apache's default, 300): past it the server
    // answers 401 with stale=true.
    int digestNonceLifetime = 0;

    bool start() { return startWithRetries(*this); }
    bool startOnce() {
        dir = tempDir("qel-apache");
        davDir = dir + "/dav";
        std::filesystem::create_directories(davDir);
        std::filesystem::create_directories(dir + "/run");
        httpPort = freePort();
        httpsPort = freePort();
        proxyPort = freePort();
        digestProxyPort = freePort();
        certFile = dir + "/cert.pem";
        keyFile = dir + "/key.pem";
        caFile = certFile;   // self-signed: the certificate is its own CA
        if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + keyFile + " -out " + certFile +
               " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1") != 0)
            return false;
        std::string basicFile = dir + "/basic.htpasswd", digestFile = dir + "/digest.htdigest",
                    proxyFile = dir + "/proxy.htpasswd", proxyDigestFile = dir + "/proxy.htdigest";
        bool first = true;
        for (const auto& [u, p] : users) {
            sh("htpasswd -b" + std::string(first ? "c" : "") + " " + basicFile + " " + u + " '" + p + "' >/dev/null 2>&1");
            sh("printf '%s:qel:%s\\n' " + u + " $(printf '%s' '" + u + ":qel:" + p + "' | md5sum | cut -d' ' -f1) >> " +
               digestFile);
            first = false;
        }
        sh("htpasswd -bc " + proxyFile + " " + proxyUser.first + " '" + proxyUser.second + "' >/dev/null 2>&1");
        sh("printf '%s:proxy:%s\\n' " + proxyUser.first + " $(printf '%s' '" + proxyUser.first + ":proxy:" +
           proxyUser.second + "' | md5sum | cut -d' ' -f1) > " + proxyDigestFile);
        sh("chown -R www-data:www-data " + davDir + " " + dir + "/run >/dev/null 2>&1");
        // No index document answers for a collection: a package's viewer is its index.html.
        std::string davBlock = "    Dav On\n    DirectoryIndex disabled\n";
        std::string conf;
        auto mod = [&](const char* name, const char* file) {
            conf += std::string("LoadModule ") + name + " /usr/lib/apache2/modules/" + file + "\n";
        };
        conf += "ServerRoot /usr/lib/apache2\nServerName 127.0.0.1\nPidFile " + dir + "/httpd.pid\n";
        conf += "DefaultRuntimeDir " + dir + "/run\nErrorLog " + dir + "/error.log\nLogLevel warn\n";
        mod("mpm_event_module", "mod_mpm_event.so");
        mod("authn_core_module", "mod_authn_core.so");
        mod("authn_file_module", "mod_authn_file.so");
        mod("authz_core_module", "mod_authz_core.so");
        mod("authz_user_module", "mod_authz_user.so");
        mod("auth_basic_module", "mod_auth_basic.so");
        mod("auth_digest_module", "mod_auth_digest.so");
        mod("dav_module", "mod_dav.so");
        mod("dav_fs_module", "mod_dav_fs.so");
        mod("alias_module", "mod_alias.so");
        mod("mime_module", "mod_mime.so");
        mod("dir_module", "mod_dir.so");
        mod("proxy_module", "mod_proxy.so");
        mod("proxy_http_module", "mod_proxy_http.so");
        mod("proxy_connect_module", "mod_proxy_connect.so");
        mod("socache_shmcb_module", "mod_socache_shmcb.so");
        mod("ssl_module", "mod_ssl.so");
        if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
        conf += "Listen 127.0.0.1:" + std::to_string(httpPort) + "\n";
        conf += "Listen 127.0.0.1:" + std::to_string(httpsPort) + "\n";
        conf += "Listen 127.0.0.1:" + std::to_string(proxyPort) + "\n";
        conf += "Listen 127.0.0.1:" + std::to_string(digestProxyPort) + "\n";
        conf += "TypesConfig /etc/mime.types\nDavLockDB " + dir + "/run/davlock\nLimitXMLRequestBody 0\n";
        // The stock mod_mime line many installations keep: a stored .gz, and every answer about it
        // (a PUT's page, a PROPFIND's multistatus), is labelled Content-Encoding: x-gzip.
        conf += "AddEncoding x-gzip .gz .tgz\n";
        conf += "KeepAlive On\nMaxKeepAliveRequests " + std::to_string(maxKeepAliveRequests) +
                "\nKeepAliveTimeout " + std::to_string(keepAliveTimeout) + "\n";
        // One line per request: client port, keep-alive request number on its connection, method, path,
        // status, the request's Content-Length and Transfer-Encoding ('-' when absent).
        conf += "LogFormat \"%{remote}p %k %m %U %>s %{Content-Length}i %{Transfer-Encoding}i\" qelconn\nCustomLog " + dir + "/access.log qelconn\n";
        conf += "DocumentRoot " + davDir + "\n";
        conf += "<Directory />\n    Require all denied\n</Directory>\n";
        std::string site;
        site += "    Alias /dav " + davDir + "\n    Alias /basic " + davDir + "\n    Alias /digest " + davDir +
                "\n    Alias /readonly " + davDir + "\n";
        site += "    <Directory " + davDir + ">\n" + davBlock + "        Require all granted\n    </Directory>\n";
        site += "    <Location /basic>\n        AuthType Basic\n        AuthName qel\n        AuthBasicProvider file\n"
                "        AuthUserFile " + basicFile + "\n        Require valid-user\n    </Location>\n";
        site += "    <Location /digest>\n        AuthType Digest\n        AuthName qel\n        AuthDigestProvider file\n"
                "        AuthUserFile " + digestFile + "\n        Require valid-user\n" +
                (digestNonceLifetime > 0 ? "        AuthDigestNonceLifetime " + std::to_string(digestNonceLifetime) + "\n"
                                         : std::string()) +
                "    </Location>\n";
        site += "    <Location /readonly>\n        <LimitExcept GET HEAD OPTIONS PROPFIND>\n            Require all denied\n"
                "        </LimitExcept>\n    </Location>\n";
        conf += "<VirtualHost 127.0.0.1:" + std::to_string(httpPort) + ">\n" + site + "</VirtualHost>\n";
        conf += "<VirtualHost 127.0.0.1:" + std::to_string(httpsPort) + ">\n    SSLEngine on\n    SSLCertificateFile " +
                certFile + "\n    SSLCertificateKeyFile " + keyFile + "\n" + site + "</VirtualHost>\n";
        conf += "<VirtualHost 127.0.0.1:" + std::to_string(proxyPort) + ">\n    ProxyRequests On\n    AllowCONNECT " +
                std::to_string(httpsPort) + "\n    <Proxy \"*\">\n        AuthType Basic\n        AuthName proxy\n"
                "        AuthBasicProvider file\n        AuthUserFile " + proxyFile +
                "\n        Require valid-user\n    </Proxy>\n</VirtualHost>\n";
        conf += "<VirtualHost 127.0.0.1:" + std::to_string(digestProxyPort) + ">\n    ProxyRequests On\n    <Proxy \"*\">\n"
                "        AuthType Digest\n        AuthName proxy\n        AuthDigestProvider file\n        AuthUserFile " +
                proxyDigestFile + "\n        Require valid-user\n    </Proxy>\n</VirtualHost>\n";
        std::ofstream(dir + "/httpd.conf") << conf;
        pid = spawn({"/usr/sbin/apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"}, dir + "/stdout.log");
        if (!waitHttp({httpPort, httpsPort, proxyPort, digestProxyPort}, httpPort, pid)) {
            stop(pid);
            return false;
        }
        return true;
    }
    std::string url(const std::string& path, bool tls = false) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? httpsPort : httpPort) + path;
    }
    std::string proxyUrl(bool withAuth) const {
        return "http://" + (withAuth ? proxyUser.first + ":" + proxyUser.second + "@" : std::string()) +
               "127.0.0.1:" + std::to_string(proxyPort);
    }
    std::string digestProxyUrl() const { return "http://127.0.0.1:" + std::to_string(digestProxyPort); }
    std::string accessLog() const { return dir + "/access.log"; }
    void stopServer() { stop(pid); }
    ~Apache() {
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

struct FtpServer {
    std::string dir, root, user = "ftpuser", password = "ftp-pw'1";
    int port = 0;
    pid_t pid = -1;
    bool start() { return startWithRetries(*this); }
    bool startOnce() {
        dir = tempDir("qel-ftp");
        root = dir + "/root";
        std::filesystem::create_directories(root);
        port = freePort();
        pid = spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port), "-w", "-d",
                     root, "-u", user, "-P", password},
                    dir + "/ftp.log");
        if (!waitPorts({port}, pid)) {
            stop(pid);
            return false;
        }
        return true;
    }
    std::string url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port) + path; }
    ~FtpServer() {
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// A peer for one test suite (SetUpTestSuite / TearDownTestSuite): null when it did not start.
template <class Peer>
void stopPeer(Peer*& peer) {
    delete peer;
    peer = nullptr;
}
template <class Peer>
void startPeer(Peer*& peer) {
    peer = new Peer();
    if (!peer->start()) stopPeer(peer);
}

}  // namespace peers
