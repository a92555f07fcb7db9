// The transports and modes a package travels through, and where each one puts it: the
// arguments of a publish to a fresh place and of the retrieve from there. A server starts when
// a route first needs it, once for the whole program.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include "tests/peers/peer_servers.h"
#include "tests/peers/lighttpd_server.h"
#include "tests/peers/sharepoint_peer.h"

namespace roundtrip {

enum class Place { local, ftp, http, store, broker, apache, lighttpd, sharePoint };

struct Route {
    const char* name;     // the test's name
    const char* to;       // the --to word
    Place place;
    bool archiveMode;
    bool transactional;   // a queue defined --transactional
};

inline const Route kRoutes[] = {
    {"ArchiveLocal", "ARCHIVE", Place::local, false, false},
    {"ArchiveFtp", "ARCHIVE", Place::ftp, false, false},
    {"ArchiveHttp", "ARCHIVE", Place::http, false, false},
    {"QueueStore", "QUEUE", Place::store, false, false},
    {"QueueStoreTransactional", "QUEUE", Place::store, false, true},
    {"QueueStoreArchiveMode", "QUEUE", Place::store, true, false},
    {"QueueStoreArchiveModeTransactional", "QUEUE", Place::store, true, true},
    {"QueueBroker", "QUEUE", Place::broker, false, false},
    {"QueueBrokerTransactional", "QUEUE", Place::broker, false, true},
    {"QueueBrokerArchiveMode", "QUEUE", Place::broker, true, false},
    {"QueueBrokerArchiveModeTransactional", "QUEUE", Place::broker, true, true},
    {"WebDavApache", "WEBDAV", Place::apache, false, false},
    {"WebDavApacheArchiveMode", "WEBDAV", Place::apache, true, false},
    {"WebDavLighttpd", "WEBDAV", Place::lighttpd, false, false},
    {"WebDavLighttpdArchiveMode", "WEBDAV", Place::lighttpd, true, false},
    {"SharePoint", "SHAREPOINT", Place::sharePoint, false, false},
    {"SharePointArchiveMode", "SHAREPOINT", Place::sharePoint, true, false},
};

inline void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

// Where one package goes: the publish's destination arguments (after --to and the mode), the
// retrieve's source arguments (after retrieve) and the environment both run with.
struct Destination {
    std::vector<std::string> publish;
    std::vector<std::string> retrieve;
    std::vector<std::string> env;
};

// The servers of the program, started on first use; a place whose server did not start gives
// an empty destination with `why` set.
class Places {
public:
    explicit Places(std::string work) : work_(std::move(work)) {}
    // A fresh place of the route named `name` (unique within the program's run).
    Destination fresh(const Route& route, const std::string& name, std::string& why);

private:
    bool started(Place place, std::string& why);
    std::string work_;
    int brokerPort_ = -1;
};

}  // namespace roundtrip
