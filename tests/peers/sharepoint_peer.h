// The SharePoint test peer (sharepoint_peer.py beside this file) started on a free 127.0.0.1
// port and stopped by pid; its control interface reached with the curl tool.
#pragma once
#include <cstdio>
#include <string>
#include <vector>
#include "tests/peers/peer_servers.h"

namespace peers {

struct SharePointPeer {
    std::string dir, sitePath = "/sites/qel", listTitle = "Documents", listUrl = "Shared Documents";
    std::string user = "QELDOM\\alice", password = "pw-of-alice";
    bool requireLogin = true;
    int rowLimit = 100;
    int port = 0;
    pid_t pid = -1;

    bool start() {
        dir = tempDir("qel-sharepoint");
        // The peer binds port 0 and writes the port it got: no other process can take it between.
        const std::string portFile = dir + "/port";
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QEL_SOURCE_DIR) + "/tests/peers/sharepoint_peer.py",
                                      "--port", "0", "--port-file", portFile, "--site", sitePath,
                                      "--list", listTitle + "=" + listUrl, "--row-limit", std::to_string(rowLimit)};
        if (requireLogin) argv.push_back("--user=" + user + ":" + password);
        pid = spawn(argv, dir + "/peer.log");
        port = waitPortFile(portFile, pid);
        if (port <= 0 || !waitPorts({port}, pid)) {
            stop(pid);
            return false;
        }
        return true;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string siteUrl() const { return base() + sitePath; }
    // Server-relative path of the list root, without its leading '/'.
    std::string listRoot() const { return sitePath.empty() ? listUrl : sitePath.substr(1) + "/" + listUrl; }

    static std::string run(const std::string& cmd) {
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // {"method": ..., "nth": ..., "kind": ...}
    void inject(const std::string& json) const {
        std::ofstream(dir + "/inject.json") << json;
        run("curl -s -X POST --data-binary @" + dir + "/inject.json " + base() + "/_control/inject");
    }
    void reset() const { run("curl -s -X POST " + base() + "/_control/reset"); }
    // Request bodies over `bytes` are refused as the server's maximum request length; 0: none.
    void limitRequests(long bytes) const { config("{\"maxRequest\": " + std::to_string(bytes) + "}"); }
    // {"delay": seconds before every call, "webUrlSlash": true, ...}
    void config(const std::string& json) const {
        std::ofstream(dir + "/config.json") << json;
        run("curl -s -X POST --data-binary @" + dir + "/config.json " + base() + "/_control/config");
    }
    std::string dump() const { return run("curl -s " + base() + "/_control/dump"); }
    // Every item (ID, path, fields, content digest) in path order: a byte-for-byte picture of the list.
    std::string store() const { return run("curl -s " + base() + "/_control/store"); }
    // The methods held in a "pause" injection now, as a JSON list.
    std::string paused() const { return run("curl -s " + base() + "/_control/paused"); }
    std::string file(const std::string& ref) const {
        return run("curl -s -G --data-urlencode 'ref=" + ref + "' " + base() + "/_control/file");
    }
    // Posts one SOAP call as another client would (the method element's content given).
    std::string soap(const std::string& service, const std::string& method, const std::string& content) const {
        std::ofstream(dir + "/soap.xml")
            << "<?xml version='1.0'?><s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><"
            << method << " xmlns='http://schemas.microsoft.com/sharepoint/soap/'>" << content << "</" << method
            << "></s:Body></s:Envelope>";
        std::string login = user + ":" + password;
        for (size_t at = 0; (at = login.find('\\', at)) != std::string::npos; at += 2) login.insert(at, 1, '\\');
        std::ofstream(dir + "/login") << "user = \"" << login << "\"\n";
        return run("curl -s -K " + dir + "/login -H 'Content-Type: text/xml; charset=utf-8' -H "
                   "'SOAPAction: \"http://schemas.microsoft.com/sharepoint/soap/" + method + "\"' --data-binary @" + dir +
                   "/soap.xml " + siteUrl() + "/_vti_bin/" + service);
    }
    // A plain folder of the list's root, made as another client would (no package columns).
    void plainFolder(const std::string& name) const {
        soap("Lists.asmx", "UpdateListItems",
             "<listName>" + listTitle + "</listName><updates><Batch><Method ID='1' Cmd='New'><Field "
             "Name='FSObjType'>1</Field><Field Name='BaseName'>" + name + "</Field></Method></Batch></updates>");
    }
    // Runs a Python snippet over the dump (as `d`); returns what it prints.
    std::string query(const std::string& python) const {
        std::ofstream(dir + "/dump.json") << dump();
        std::ofstream(dir + "/q.py") << "import json\nd = json.load(open('" + dir + "/dump.json'))\n" << python << "\n";
        return run("/usr/bin/python3 " + dir + "/q.py");
    }
    ~SharePointPeer() {
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace peers
