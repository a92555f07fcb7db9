// Building the PROPPATCH and PROPFIND bodies of the package property set and checking what the
// server stored.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "davput/dav_http.h"

struct DavProperty {
    std::string qname;    // "qel:version", or a package property's name as written
    std::string value;    // empty: an element without text
};

class DavPropertySet {
public:
    // A property of the package namespace.
    void add(std::string_view local, std::string_view value);
    void addInt(std::string_view local, int64_t value);
    // A property under its qualified name.
    void addRaw(std::string qname, std::string value) { properties_.push_back({std::move(qname), std::move(value)}); }
    // qel:version, qel:position (unless -1), qel:type (unless empty), qel:description and the
    // name/value properties of the text.
    StatusCode common(int32_t version, int32_t position, std::string_view type, const char* description,
                      int32_t descriptionLength, const char* nameValue, int32_t nameValueLength,
                      Journal* journal);
    const std::vector<DavProperty>& properties() const { return properties_; }
    // Package namespace declarations (prefix, URI) put on the root.
    std::vector<std::pair<std::string, std::string>> namespaces;
    // Package properties to remove in the same request (a resource that keeps its old ones).
    std::vector<std::string> removals;
    // Removes, in the same request, every property of the vocabulary this set does not write:
    // a resource written over keeps nothing of what it was.
    void removeOthers();

private:
    std::vector<DavProperty> properties_;
};

// Members of one collection whose PROPPATCH a server answered with a bare 2xx, which says
// nothing of what it kept: what each must show when the collection is listed once, before the
// package's completion mark.
struct DavPendingChecks {
    struct Name {
        std::string ns, local, qname;
    };
    std::vector<Name> names;   // every name some member waits for, once
    struct Member {
        std::string url;
        std::vector<uint16_t> names;   // indexes into names
    };
    std::vector<Member> members;
    // Holds the set's valued properties for the URL; false when they cannot be named in a table
    // this small (the caller reads them back at once).
    bool add(std::string_view url, const DavPropertySet& set);
};

// The PROPPATCH body of the set: a dav:remove, then a dav:set, per property (some servers act
// on the first child of a prop only).
XmlDocument* davProppatchDocument(WebDavSession* session, const DavPropertySet& set, Journal* journal);

// PROPFIND of the request's URL, asked again while its answer does not come (none, or a 5xx).
StatusCode davReadProperties(HttpRequest* request, int32_t depth, XmlDocument* body, int32_t* status, XmlDocument** reply);

// Sends the set to the URL (one dav:set per property, so that servers keeping only the first
// child of a prop keep every one) and makes sure every valued property was stored: a 207 is
// checked status by status; any other 2xx is checked by reading the properties back, or, given
// pending, later with the other members of the collection (davCheckPending).
StatusCode davSendProperties(DavHttp& http, HttpRequest* request, std::string_view url, const DavPropertySet& set,
                             DavPendingChecks* pending = nullptr);
// One depth-1 PROPFIND of the collection: every pending member must show every valued property
// it was sent (PUB_E_DAV_PROPPATCH naming the first missing one). Empties pending.
StatusCode davCheckPending(DavHttp& http, std::string_view collectionUrl, DavPendingChecks& pending);

// The body of a LOCK: an exclusive write lock owned by "qel publish TOKEN" (the publish's token).
XmlDocument* davLockInfoDocument(WebDavSession* session, std::string_view token, Journal* journal);

// What a URL holds before it is written over or replaced.
struct DavExisting {
    bool exists = false;
    bool collection = false;
    std::string type;        // qel:type; empty when it carries none
    bool htmlSet = false;    // carries qel:htmlset
    std::string complete;    // qel:complete; empty when it carries none
    bool incomplete = false; // carries qel:incomplete: a package still being written
    std::string incompleteToken;   // its value: the token of the publish that writes it
    std::string lease;       // qel:lease: the writer's lease (a staging's)
};
// Asks (PROPFIND depth 0) what the URL holds; 404 is "nothing". Another status is reported
// and returned as a failure: what cannot be seen is never replaced. With `refused`, a 4xx
// answer is no failure: it goes there unreported (a folder above the DAV area answers so).
StatusCode davProbe(DavHttp& http, HttpRequest* request, DavExisting* out, int32_t* refused = nullptr);
// What a depth-0 PROPFIND reply of an existing URL says of it.
void davExistingOfReply(XmlDocument* reply, DavExisting* out);

// One lock the server reports on a URL (DAV:lockdiscovery).
struct DavActiveLock {
    std::string token;     // "<...>" as an If header or Lock-Token names it
    std::string owner;     // the owner's text; empty when the server does not show it
    std::string timeout;   // "Second-N", "Infinite", or empty
};
// Asks (PROPFIND depth 0) for the locks of the request's URL; a URL that is not there has none.
StatusCode davDiscoverLocks(DavHttp& http, HttpRequest* request, std::vector<DavActiveLock>* out);

// The items of a depth-1 PROPFIND of a collection for the update modes.
struct DavPositionItem {
    std::string path;        // decoded href (webDecodedPath)
    std::string position;    // empty when none
    std::string looseSet;    // empty when none
    bool typed = false;      // a resource a reader takes as an entry
};
// Reads the positions; *found is set when any package property came back.
StatusCode davReadPositions(DavHttp& http, HttpRequest* request, std::vector<DavPositionItem>* items, bool* found);

// The items of a depth-1 PROPFIND reply (what davReadPositions keeps).
void davPositionsOfReply(XmlDocument* reply, std::vector<DavPositionItem>* items, bool* found);

// A stored position or loose-set number: decimal digits from 0 up to a bound that leaves room
// to count on; anything else (a server's text) counts as absent.
bool davParseNumber(const std::string& text, int32_t* value);

// The position stored for the URL, else the default.
int32_t davLookupPosition(const std::vector<DavPositionItem>& items, std::string_view url, int32_t fallback);
const DavPositionItem* davFindItem(const std::vector<DavPositionItem>& items, std::string_view url);

// The status of a multistatus reply: PUB_E_DAV_PROPPATCH for the first propstat status that is
// not " 200 " (journaled with its text), else 0.
StatusCode davCheckMultistatus(XmlDocument* reply, Journal* journal);
