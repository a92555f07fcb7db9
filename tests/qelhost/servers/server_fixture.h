// qelhost run as a person runs it against the real servers the tests start: Apache mod_dav,
// the SharePoint test peer and a queue store of the test's own. A server starts when a test first
// asks for it, once for the whole program; each test has a folder of its own.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include "tests/peers/peer_servers.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/qelhost/run_support.h"

namespace qhtest {

inline std::unique_ptr<peers::Apache> g_apache;
inline std::unique_ptr<peers::SharePointPeer> g_sharePoint;

class ServerTest : public ::testing::Test {
protected:
    static bool apache() {
        if (!g_apache) {
            g_apache = std::make_unique<peers::Apache>();
            if (!g_apache->start()) g_apache.reset();
        }
        return g_apache != nullptr;
    }
    static bool sharePoint() {
        if (!g_sharePoint) {
            g_sharePoint = std::make_unique<peers::SharePointPeer>();
            if (!g_sharePoint->start()) g_sharePoint.reset();
        }
        return g_sharePoint != nullptr;
    }
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qelhost-srv-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        std::ofstream(dir_ + "/other.txt") << "another\n";
        // A path of the servers' folders no other test of this program uses.
        tag_ = std::filesystem::path(dir_).filename().string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // qelhost with the test's queue store; `entries` after the arguments (notes.txt by default).
    Result qelhost(std::vector<std::string> args) { return run(args, {"QEL_QUEUE_STORE=" + dir_ + "/store"}, dir_); }
    Result publish(std::vector<std::string> args, std::vector<std::string> entries = {}) {
        if (entries.empty()) entries = {"--text-file", dir_ + "/notes.txt"};
        args.insert(args.begin(), "publish");
        args.insert(args.end(), entries.begin(), entries.end());
        return qelhost(args);
    }
    std::string url(const std::string& path) { return g_apache->url("/dav/" + tag_ + "-" + path); }
    std::string onServer(const std::string& path) { return g_apache->davDir + "/" + tag_ + "-" + path; }
    void makeOnServer(const std::string& path) {
        std::filesystem::create_directories(onServer(path));
        std::filesystem::permissions(onServer(path), std::filesystem::perms::all);
    }
    // The SharePoint options every destination there needs: site, list, set-up and login.
    std::vector<std::string> sharePointSite() const {
        return {"--option", "SITE_URL=" + g_sharePoint->siteUrl(), "--option", "LIST_NAME=Documents", "--option",
                "INITIALIZE_SITE", "--option", "HTTP_USER=" + g_sharePoint->user};
    }
    std::string folder(const std::string& name) const { return tag_ + "-" + name; }
    // The names of the documents in a SharePoint folder of this test, sorted, blank-separated.
    std::string documentsIn(const std::string& name) const {
        return g_sharePoint->query("print(' '.join(sorted(i['ref'].rsplit('/', 1)[1] for i in d['items'] if not "
                                   "i['folder'] and i['ref'].rsplit('/', 1)[0].endswith('/" + folder(name) + "'))))");
    }

    std::string dir_, tag_;
};

}  // namespace qhtest
