/*
 * Turns a route and a name into the arguments of one publish, the arguments of the matching
 * retrieve and the environment for both. fresh() first has started() bring up whatever server the
 * place needs, and only then reads addresses and logins from it. The servers sit in file-level
 * pointers shared by all Places objects, while the broker's port is kept per object. A queue, and
 * in archive mode a WebDAV collection or SharePoint folder, is made here because it has to exist
 * before the publish.
 */
#include "tests/roundtrip/routes.h"
#include <filesystem>
#include "tests/msgqueue/queue_test_support.h"
#include "tests/qelhost/run_support.h"

namespace roundtrip {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<peers::Apache> g_apache;
std::unique_ptr<peers::Lighttpd> g_lighttpd;
std::unique_ptr<peers::FtpServer> g_ftp;
std::unique_ptr<peers::SharePointPeer> g_sharePoint;

template <class Server>
bool startOnce(std::unique_ptr<Server>& server) {
    // A failed start leaves the pointer null, so the next route that needs this server tries
    // again. A pointer that is set means start() succeeded.
    if (!server) {
        server = std::make_unique<Server>();
        if (!server->start()) server.reset();
    }
    return server != nullptr;
}

// A collection the servers' own user may write into, made on the server's disk.
void makeCollection(const std::string& path) {
    // The umask can narrow what create_directories grants, so the mode is set afterwards, and on
    // the last directory of the path only.
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all);
}

std::vector<std::string> sharePointLogin() {
    return {"--option", "HTTP_USER=" + g_sharePoint->user, "--option", "HTTP_PASSWORD=" + g_sharePoint->password};
}

}  // namespace

bool Places::started(Place place, std::string& why) {
    bool up = true;
    switch (place) {
    case Place::ftp: up = startOnce(g_ftp); break;
    case Place::http:
    case Place::apache: up = startOnce(g_apache); break;
    case Place::lighttpd: up = startOnce(g_lighttpd); break;
    case Place::sharePoint: up = startOnce(g_sharePoint); break;
    case Place::broker:
        // A negative port means not asked yet. A port of 0 is kept and counts as down, so the
        // broker is not asked for again.
        if (brokerPort_ < 0) brokerPort_ = qtest::brokerPort();
        up = brokerPort_ > 0;
        break;
    default: break;
    }
    if (!up) why = "the server of this route did not start";
    return up;
}

Destination Places::fresh(const Route& route, const std::string& name, std::string& why) {
    Destination d;
    if (!started(route.place, why)) return d;
    const std::string store = "QEL_QUEUE_STORE=" + work_ + "/store";
    // The broker entry has to stay second, because the broker case appends its address to env[1].
    d.env = {store, "QEL_QUEUE_BROKER="};
    auto both = [&](std::vector<std::string> publish, std::vector<std::string> retrieve) {
        d.publish = std::move(publish);
        d.retrieve = std::move(retrieve);
    };
    switch (route.place) {
    case Place::local:
        both({"--location", work_ + "/" + name + ".qpk"}, {"--from", "ARCHIVE", "--location", work_ + "/" + name + ".qpk"});
        break;
    case Place::ftp: {
        const std::vector<std::string> login{"--option", "FTP_USER=" + g_ftp->user, "--option",
                                             "FTP_PASSWORD=" + g_ftp->password};
        both({"--location", g_ftp->url("/" + name + ".qpk")}, {"--from", "ARCHIVE", "--location", g_ftp->url("/" + name + ".qpk")});
        d.publish.insert(d.publish.end(), login.begin(), login.end());
        d.retrieve.insert(d.retrieve.end(), login.begin(), login.end());
        break;
    }
    case Place::http: {
        const std::string url = g_apache->url("/dav/" + name + ".qpk");
        both({"--location", url}, {"--from", "ARCHIVE", "--location", url});
        break;
    }
    case Place::store:
    case Place::broker: {
        if (route.place == Place::broker) d.env[1] += "stomp://127.0.0.1:" + std::to_string(brokerPort_);
        const std::string queue = "RT/" + name;
        std::vector<std::string> define{"queue", "define", queue};
        if (route.transactional) define.push_back("--transactional");
        // Runs with the environment the publish will get, so both see the same queue. On failure
        // env is filled but publish and retrieve stay empty.
        if (qhtest::run(define, d.env, work_).exitCode != 0) {
            why = "queue define " + queue + " failed";
            return d;
        }
        both({"--location", "mqseries://" + queue}, {"--from", "QUEUE", "--location", "mqseries://" + queue});
        break;
    }
    case Place::apache:
    case Place::lighttpd: {
        const std::string dav = route.place == Place::apache ? g_apache->davDir : g_lighttpd->davDir;
        auto url = [&](const std::string& path) {
            return route.place == Place::apache ? g_apache->url("/dav/" + path) : g_lighttpd->url("/dav/" + path);
        };
        if (route.archiveMode) {
            // The archive goes into a collection that is there, under the name --archive-name gives.
            makeCollection(dav + "/" + name);
            // With the name "a" the publish goes to /dav/a and the retrieve reads /dav/a/a.qpk.
            both({"--location", url(name), "--archive-name", name}, {"--from", "WEBDAV", "--location", url(name + "/" + name + ".qpk")});
        } else {
            both({"--location", url(name)}, {"--from", "WEBDAV", "--location", url(name)});
        }
        break;
    }
    case Place::sharePoint: {
        std::vector<std::string> site{"--option", "SITE_URL=" + g_sharePoint->siteUrl(), "--option", "LIST_NAME=Documents",
                                      "--option", "INITIALIZE_SITE", "--option", "COLLECTION_FOLDER=" + name};
        std::vector<std::string> from{"--from", "SHAREPOINT", "--location", g_sharePoint->siteUrl(), "--option",
                                      "LIST_NAME=Documents", "--option", "COLLECTION_FOLDER=" + name};
        if (route.archiveMode) {
            // The archive goes into a folder that is there and no package.
            g_sharePoint->plainFolder(name);
            site.insert(site.end(), {"--archive-name", name});
            // The last element is still the COLLECTION_FOLDER option here, so this has to come
            // before the login is appended. The name "a" gives COLLECTION_FOLDER=a/a.qpk.
            from.back() += "/" + name + ".qpk";
        }
        auto login = sharePointLogin();
        site.insert(site.end(), login.begin(), login.end());
        from.insert(from.end(), login.begin(), login.end());
        both(site, from);
        break;
    }
    }
    return d;
}

}  // namespace roundtrip
