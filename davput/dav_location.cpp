// A parsed location as a destination: where the collection goes, its proxy and which of the
// location's property blocks carry its credentials.
#include <cstring>
#include <string>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/davput_internal.h"

namespace {

// Turns a parsed location into a DavDestination holding a URL, a proxy and a source of
// credentials. davputOpenLocation checks the limit, reads the main items, then follows the server
// reference to the definition it names; each step may replace the connection found before. The
// details of the final connection go to makeDestination, which takes the URL from a full path or
// builds it from scheme, host, port and path. Options are set through davputSetOption, so the
// destination can exist before a later step fails, and davputOpenLocation then frees it.
constexpr uint64_t kLimitBound = 2000000;

// Accepts a null array and skips null entries. The first match wins here, whereas the loops that
// read items into variables keep the last one.
LocationOption* firstItem(LocationOption** items, int32_t count, uint32_t code) {
    for (int32_t i = 0; items && i < count; ++i)
        if (items[i] && items[i]->code == code) return items[i];
    return nullptr;
}

OptionValue* firstValue(LocationOption* item) {
    return item && item->count > 0 && item->values ? item->values[0] : nullptr;
}

// A missing item, an item without values and a value without text all give an empty string.
// Callers that must tell absent from empty keep a separate flag, such as hasReference.
std::string textOf(LocationOption* item) {
    OptionValue* v = firstValue(item);
    return v && v->text && v->length > 0 ? std::string(v->text, static_cast<size_t>(v->length)) : std::string();
}

bool eqNoCase(const std::string& a, const char* text, int64_t length) {
    return arcEqualNoCase(a.data(), static_cast<int32_t>(a.size()), text, static_cast<int32_t>(length));
}

// The URL from scheme, host, port and path.
StatusCode buildUrl(DavPutInstance* di, const std::string& scheme, const std::string& host, const std::string& port,
                    const std::string& path, std::string* url) {
    UriParts parts{};
    parts.encoding = qelSessionEncoding();
    // Only HTTPS, in any letter case, selects the secure kind; every other scheme text is treated
    // as HTTP.
    parts.kind = eqNoCase(scheme, "HTTPS", 5) ? kUriHttps : kUriHttp;
    parts.host = host.data();
    parts.hostLength = static_cast<int64_t>(host.size());
    // An empty port is passed as -1, while "8443" becomes 8443.
    parts.port = port.empty() ? -1 : static_cast<int32_t>(static_cast<uint16_t>(std::atoi(port.c_str())));
    parts.path = path.data();
    parts.pathLength = static_cast<int64_t>(path.size());
    UriExtension* ux = di->session->uri;
    Uri* uri = ux->createFromParts(ux, &parts, di->journal);
    if (!uri) return pubJournalFailureStatus(di->journal);
    void* text = nullptr;
    int64_t length = 0;
    StatusCode st = uri->format(uri, di->allocator, qelSessionEncoding(), &text, &length);
    if (st == 0 && text) {
        url->assign(static_cast<char*>(text), static_cast<size_t>(length));
        // The text was allocated from the instance's allocator, so it is returned there once url
        // has its own copy; the size passed counts one more than the text length.
        di->allocator->free(di->allocator, text, length + 1, 0);
    } else {
        // A format that succeeds but gives no text is journaled as a bad argument, so that the
        // failure has a status of its own.
        pubJournalMessage(di->journal, 4, st ? st : VX_E_BAD_ARGUMENT);
        st = pubJournalFailureStatus(di->journal);
    }
    uri->release(uri);
    return st;
}

StatusCode checkLimit(LocationOption** items, int32_t count) {
    std::string limit = textOf(firstItem(items, count, LOC_LIMIT));
    // No limit item, or one without text, means there is nothing to check.
    if (limit.empty()) return 0;
    uint64_t value = std::strtoull(limit.c_str(), nullptr, 10);
    // The bound itself is refused: 1999999 passes and 2000000 does not. Text without leading
    // digits reads as 0 and passes.
    if (value < kLimitBound) return 0;
    Insertion ins[2] = {insInt(static_cast<int64_t>(value)), insInt(1000000)};
    StatusCode st = vxMessageIssue(PUB_E_LIMIT, ins, 2);
    // If issuing the message fails, that status is returned; otherwise PUB_E_LIMIT_ISSUED tells
    // the caller that the message is already out.
    return st ? st : PUB_E_LIMIT_ISSUED;
}

// The kind of location (1 collection, 2 parent) and the main items that lead to the server.
StatusCode readMainItems(LocationOptionList* main, int32_t* kind, LocationOption** reference, LocationOption** connection) {
    for (int32_t i = 0; i < main->count; ++i) {
        LocationOption* item = main->items[i];
        if (!item) continue;
        // An item without a value leaves kind at the caller's 0, which makeDestination handles
        // like a parent, as it tests only for 1. The words are compared with case, and an unknown
        // one ends the reading.
        if (item->code == LOC_LOCATION_KIND && firstValue(item)) {
            std::string word = textOf(item);
            if (word == "COLLECTION") *kind = 1;
            else if (word == "PARENT") *kind = 2;
            else return PUB_E_LOCATION_KIND;
        } else if (item->code == LOC_SERVER_REFERENCE) {
            *reference = item;
        } else if (item->code == LOC_CONNECTION) {
            *connection = item;
        }
    }
    return 0;
}

// The paths of a server reference and of the server definition it names.
struct ServerPaths {
    std::string reference, definition;
    bool hasReference = false, hasDefinition = false;

    // The definition's path with the reference's below it.
    std::string base() const {
        // With only one of the two paths present, that one is used alone; with neither, the result
        // is the empty reference.
        if (!hasDefinition || !hasReference) return hasDefinition ? definition : reference;
        std::string path = definition;
        // Adds the slash only where neither side has it: "/dav" and "docs" give "/dav/docs", and
        // "/dav" and "/docs" give the same.
        if (!reference.empty() && reference.front() != '/' && (path.empty() || path.back() != '/')) path.push_back('/');
        return path + reference;
    }
};

// A server reference: its path and connection, then those of the server definition it names.
void followServerReference(ParsedLocation* parsed, LocationOption* reference, LocationOption** connection,
                           ServerPaths& paths) {
    // A null reference ends here too, since firstValue accepts null, and the connection from the
    // main items stays in force.
    OptionValue* rv = firstValue(reference);
    if (!rv || !rv->nested) return;
    LocationOptionList* nested = rv->nested;
    std::string serverName;
    for (int32_t i = 0; i < nested->count; ++i) {
        LocationOption* item = nested->items[i];
        if (!item) continue;
        // Replaces a connection from the main items, and may itself be replaced by the
        // definition's below.
        if (item->code == LOC_CONNECTION) *connection = item;
        if (item->code == LOC_SERVER_NAME) serverName = textOf(item);
        if (item->code == LOC_PATH) {
            paths.reference = textOf(item);
            paths.hasReference = true;
        }
    }
    // The definitions end with a null pointer. Without a server name nothing is searched, so the
    // reference's own path and connection stand.
    for (LocationDefinition** d = parsed->definitions; d && *d && !serverName.empty(); ++d) {
        if ((*d)->code != LOC_SERVER_DEFINITION || !eqNoCase(serverName, (*d)->name, (*d)->nameLength)) continue;
        for (int32_t i = 0; i < (*d)->count; ++i) {
            LocationOption* item = (*d)->items[i];
            if (item && item->code == LOC_CONNECTION) *connection = item;
            if (item && item->code == LOC_PATH) {
                paths.definition = textOf(item);
                paths.hasDefinition = true;
            }
        }
        // Only the first definition with a matching name is used.
        return;
    }
}

// The details of a connection: where the server is and how to log in.
struct ConnectionDetails {
    std::string fullPath, propertyName, scheme = "HTTP", host, port;
    bool hasFullPath = false, hasCredentialMode = false;
    int32_t credentialMode = 0;
};

// Reads the details; a proxy among them goes straight into the destination (*d, made on first use).
StatusCode readDetails(DavPutInstance* di, LocationOptionList* details, ConnectionDetails& c, DavDestination** d) {
    for (int32_t i = 0; i < details->count; ++i) {
        LocationOption* item = details->items[i];
        if (!item) continue;
        switch (item->code) {
            case LOC_FULL_PATH: c.fullPath = textOf(item); c.hasFullPath = true; break;
            case LOC_PROPERTY_NAME: c.propertyName = textOf(item); break;
            case LOC_SCHEME: c.scheme = textOf(item); break;
            case LOC_HOST: c.host = textOf(item); break;
            case LOC_PORT: c.port = textOf(item); break;
            case LOC_CREDENTIAL_MODE:
                c.hasCredentialMode = true;
                // A mode item without a value counts as mode 0 with its flag set, so
                // makeDestination picks neither credential source for it.
                c.credentialMode = firstValue(item) ? firstValue(item)->number : 0;
                break;
            case LOC_PROXY_URL: {
                std::string proxy = textOf(item);
                // davputSetOption may create the destination through this pointer. It is copied
                // back before the status is checked, so that the caller can free the destination
                // after a failure.
                void* record = *d;
                StatusCode st = davputSetOption(di, &record, "HTTP_PROXY_URL", 14, proxy.data(), static_cast<int32_t>(proxy.size()));
                *d = static_cast<DavDestination*>(record);
                if (st != 0) return st;
                break;
            }
            default: break;
        }
    }
    return 0;
}

// The property blocks named by the connection carry the credentials (credential mode 1 or none).
void collectPropertyBlocks(DavDestination* d, LocationOption* blocks, const std::string& propertyName) {
    for (int32_t i = 0; blocks && i < blocks->count; ++i) {
        OptionValue* v = blocks->values[i];
        if (!v || !v->nested) continue;
        for (int32_t k = 0; k < v->nested->count; ++k) {
            LocationOption* item = v->nested->items[k];
            // The temporary strings from textOf live until the whole condition is evaluated, so
            // the pointer from data() is still valid inside eqNoCase.
            if (item && item->code == LOC_PROPERTY_NAME &&
                eqNoCase(propertyName, textOf(item).data(), static_cast<int64_t>(textOf(item).size()))) {
                // Stores a pointer into the parsed location, not a copy, so the parsed data must
                // last as long as these blocks are used. The break keeps a block with two matching
                // names from being added twice.
                d->propertyBlocks.push_back(v->nested);
                break;
            }
        }
    }
}

// The location text the host shows: the collection URL.
StatusCode setShownLocation(DavPutInstance* di, DavDestination* d) {
    const std::string& shown = d->hasCollectionUrl ? d->collectionUrl : d->parentUrl;
    // One byte more than the text, for the terminator; locationLength below leaves it out.
    auto* text = static_cast<char*>(di->allocator->alloc(di->allocator, static_cast<int64_t>(shown.size()) + 1, 0x2000));
    if (!text) return VX_E_NOMEM;
    std::memcpy(text, shown.data(), shown.size());
    text[shown.size()] = 0;
    d->head.location = text;
    d->head.locationLength = static_cast<int32_t>(shown.size());
    return 0;
}

// The destination from the connection's details: its URL, proxy and credential source.
StatusCode makeDestination(DavPutInstance* di, int32_t kind, const ServerPaths& paths, LocationOptionList* details,
                           LocationOption* blocks, DavDestination** d) {
    ConnectionDetails c;
    if (StatusCode st = readDetails(di, details, c, d)) return st;
    // A collection needs a path in the server reference itself; one in the definition is not
    // enough. A proxy may already have created *d by now.
    if (kind == 1 && paths.reference.empty()) return PUB_E_LOCATION_URL;
    std::string url;
    if (c.hasFullPath) {
        url = c.fullPath;
        if (!url.empty() && url.back() != '/' && !(paths.reference.size() && paths.reference.front() == '/')) url.push_back('/');
        url += paths.reference;
    } else if (StatusCode st = buildUrl(di, c.scheme, c.host, c.port, paths.base(), &url)) {
        return st;
    }
    void* record = *d;
    const char* option = kind == 1 ? "COLLECTION_URL" : "PARENT_URL";
    StatusCode st = davputSetOption(di, &record, option, static_cast<int32_t>(std::strlen(option)), url.data(),
                                    static_cast<int32_t>(url.size()));
    *d = static_cast<DavDestination*>(record);
    if (st != 0) return st;
    // Mode 4 sets the credential source, and mode 1 or no mode collects property blocks. With
    // other modes neither is done and opening still succeeds.
    if (c.hasCredentialMode && c.credentialMode == 4) (*d)->credentialSource = 1;
    else if (!c.hasCredentialMode || c.credentialMode == 1) collectPropertyBlocks(*d, blocks, c.propertyName);
    return kind == 1 ? setShownLocation(di, *d) : 0;
}

}  // namespace

StatusCode davputOpenLocation(void* instance, void** destination, const char*, int32_t, void* parsedLocation) {
    auto* di = static_cast<DavPutInstance*>(instance);
    if (!di || !destination) return VX_E_BAD_ARGUMENT;
    *destination = nullptr;
    auto* parsed = static_cast<ParsedLocation*>(parsedLocation);
    // No parsed location is a success with a null destination, so callers must check the pointer
    // as well as the status.
    if (!parsed) return 0;
    LocationOptionList* main = parsed->main ? parsed->main->list : nullptr;
    if (!main || main->count <= 0) return PUB_W_NO_LOCATION_ITEMS;
    if (StatusCode st = checkLimit(main->items, main->count)) return st;

    // The property blocks come from the first definition, whichever definition the server
    // reference names.
    LocationDefinition* def0 = parsed->definitions ? parsed->definitions[0] : nullptr;
    LocationOption* blocks = def0 ? firstItem(def0->items, def0->count, LOC_PROPERTY_BLOCKS) : nullptr;
    int32_t kind = 0;
    LocationOption *reference = nullptr, *connection = nullptr;
    if (StatusCode st = readMainItems(main, &kind, &reference, &connection)) return st;
    ServerPaths paths;
    followServerReference(parsed, reference, &connection, paths);
    // Each step accepts null from the one before, so a missing connection, nested list or details
    // item ends in the single check below.
    OptionValue* cv = firstValue(connection);
    LocationOption* detailsItem = cv && cv->nested ? firstItem(cv->nested->items, cv->nested->count, LOC_DETAILS) : nullptr;
    OptionValue* dv = firstValue(detailsItem);
    if (!dv || !dv->nested) return PUB_W_NO_LOCATION_ITEMS;

    DavDestination* d = nullptr;
    if (StatusCode st = makeDestination(di, kind, paths, dv->nested, blocks, &d)) {
        // The destination may be partly filled, for example with a proxy but no URL. It is freed
        // here and *destination stays null.
        if (d) davputFreeDestination(di, d, nullptr);
        return st;
    }
    *destination = d;
    return 0;
}
