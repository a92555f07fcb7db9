// The tests' stand-in publishing transport (see stand_in_transport.h).
#include "tests/publish/stand_in_transport.h"
#include <cstdlib>
#include <cstring>
#include <string>
#include "common/module_frame.h"
#include "host/core/host.h"
#include "common/contract/publish_records.h"

namespace standin {
namespace {

// Plays a publishing transport in memory: it sends nothing and notes what the host passes in one
// process-wide log, which the tests read through log(). The host finds it under three module
// names, and each instantiation makes an Instance and fills the host's table of functions.
// openLocation and setOption hand out numbered records, publish follows the links the host has set
// between them and copies their contents, and freeDestination gives them back. Memory that crosses
// the interface comes from the host's allocator, so either side can free what the other made. The
// log has no lock, so calls must not overlap.
Log g_log;

// Numbers start at 1, so that 0 in the log can stand for "no option record". The count belongs to
// the instance and is not affected by reset().
struct Instance {
    HostAllocator* a;
    std::string module;
    int next = 1;
};

// What the host holds as an opaque destination. It is taken as zeroed memory and no constructor
// runs, so its members have to stay plain data.
struct Record {
    DestinationHead head;
    HostAllocator* a;
    int number;
    bool failPublish;   // FAIL_PUBLISH was set on it: a publish with it as option record fails
};
// The host links records through their heads, and publish casts those links straight back to
// Record; both rely on the head being at the very start.
static_assert(offsetof(Record, head) == 0);

// Zeroed memory leaves the head's links and lists null and failPublish false. Locations and option
// records share one count, so a number also tells the order of creation.
Record* newRecord(Instance* in) {
    auto* r = static_cast<Record*>(in->a->alloc(in->a, sizeof(Record), kAllocZero));
    r->a = in->a;
    r->number = in->next++;
    return r;
}

// Flattens the tree of items depth first. For a scheme the prefix grows from "" to "37/" to
// "37/48/", and the leaf is written as "37/48/51=HTTP". An item without values adds nothing.
void walk(const LocationOptionList* list, const std::string& prefix, std::vector<std::string>& out) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; ++i) {
        const LocationOption* item = list->items[i];
        std::string code = prefix + std::to_string(item->code);
        for (int32_t v = 0; v < item->count; ++v) {
            const OptionValue* value = item->values[v];
            if (value->nested) walk(value->nested, code + "/", out);
            else out.push_back(code + "=" + std::string(value->text ? value->text : "", static_cast<size_t>(value->length)));
        }
    }
}

StatusCode openLocation(void* instance, void** out, const char* text, int32_t length, void* parsed) {
    auto* in = static_cast<Instance*>(instance);
    LocationCall call;
    call.text.assign(text ? text : "", static_cast<size_t>(length));
    // A null pointer leaves call.parsed false, which is how a test tells "no items given" from an
    // empty list.
    if (auto* p = static_cast<ParsedLocation*>(parsed)) {
        call.parsed = true;
        walk(p->main ? p->main->list : nullptr, "", call.items);
    }
    g_log.locations.push_back(call);
    // Refused after logging but before a record is made: the attempt is visible, and there is
    // nothing to free for it.
    if (call.text == "REFUSE") return VX_E_NOT_SUPPORTED;
    Record* r = newRecord(in);
    // The location text belongs to the transport.
    r->head.location = static_cast<char*>(in->a->alloc(in->a, length + 1, 0));
    // Copies the terminator too, hence length + 1 here, in the allocation and in freeRecord.
    std::memcpy(r->head.location, call.text.c_str(), static_cast<size_t>(length) + 1);
    r->head.locationLength = length;
    *out = r;
    return 0;
}

// The first option makes the record and returns it through the pointer; later ones find it there.
// BAD is turned down before either step, so it is not logged.
StatusCode setOption(void* instance, void** record, const char* name, int32_t nameLength, const char* value,
                     int32_t valueLength) {
    auto* in = static_cast<Instance*>(instance);
    std::string n(name, static_cast<size_t>(nameLength));
    if (n == "BAD") return VX_E_NOT_SUPPORTED;
    if (!*record) *record = newRecord(in);
    g_log.options.emplace_back(static_cast<Record*>(*record)->number, n, std::string(value, static_cast<size_t>(valueLength)));
    if (n == "FAIL_PUBLISH") static_cast<Record*>(*record)->failPublish = true;
    return 0;
}

// Goes by the length, not by a terminator, and turns null into an empty string.
std::string text(const char* t, int32_t n) { return t ? std::string(t, static_cast<size_t>(n)) : std::string(); }

// Copies everything a test may look at into the log, since the request and its archive may be gone
// once this returns. Then it fails on demand or fills in results as a real transport would.
StatusCode publish(void* instance, PublishRequest* r) {
    auto* in = static_cast<Instance*>(instance);
    PublishCall call;
    call.module = in->module;
    call.mode = r->mode;
    for (auto* d = static_cast<Record*>(r->destinations); d; d = static_cast<Record*>(d->head.next)) {
        call.chain.push_back(d->number);
        std::vector<int> kinds;
        for (int k = 1; k <= kEntryKindCount; ++k)
            if (destinationKindFlag(d->head, k)) kinds.push_back(k);
        call.kindFlags.push_back(kinds);
        std::vector<std::string> mimes;
        for (auto* m = d->head.mimeTypes; m; m = m->next) mimes.push_back(text(m->text, m->length));
        call.mimeTypes.push_back(mimes);
    }
    call.optionRecord = r->optionRecord ? static_cast<Record*>(r->optionRecord)->number : 0;
    // In this module the destinations are option records, so the chain is read from there instead
    // of from the request's destinations.
    if (in->module == "siteput")   // the record chain at +0x18
        for (auto* d = static_cast<Record*>(r->optionRecord); d; d = static_cast<Record*>(d->head.next))
            call.chain.push_back(d->number);
    call.archiveFileref = std::string(r->archiveFileref, 8);
    call.referenceFileref = std::string(r->referenceFileref, 8);
    call.archivePath = text(r->archivePath, r->archivePathLength);
    for (int32_t i = 0; i < r->referenceOptionCount; ++i)
        call.requestOptions.emplace_back(r->referenceOptionNames[i] ? r->referenceOptionNames[i] : "",
                                         r->referenceOptionValues[i] ? r->referenceOptionValues[i] : "");
    // Tested now, because the host removes its temporary archive with the request.
    if (!call.archivePath.empty())
        call.archiveClean = std::system(("unzip -tq '" + call.archivePath + "' >/dev/null 2>&1").c_str()) == 0;
    if (PublisherRecord* p = r->publisher) {
        call.publisherUri = text(p->publisherUri, p->publisherUriLength);
        call.publisherAlias = text(p->publisherAlias, p->publisherAliasLength);
        if (p->credentials) {
            char *user = nullptr, *password = nullptr;
            int32_t ul = 0, pl = 0;
            if (p->credentials->getCredentials(p->credentials, 0, &user, &ul, &password, &pl) == 0) {
                // Copied before freeCredentials takes the strings back.
                call.credentialUser = text(user, ul);
                call.credentialPassword = text(password, pl);
                p->credentials->freeCredentials(p->credentials, user, password);
            }
        }
    }
    // Logged before the failure below, so that a failed call is counted too.
    g_log.publishes.push_back(call);
    if (r->optionRecord && static_cast<Record*>(r->optionRecord)->failPublish) return VX_E_IO;
    // What a transport writes into the host's package record: its published name and prefix.
    PublishPackage* package = r->package;
    const char name[] = "published";
    package->name = static_cast<char*>(r->allocator->alloc(r->allocator, 9, 0));
    // Nine letters and no terminator: the host has to use nameLength.
    std::memcpy(package->name, name, 9);
    package->nameLength = 9;
    package->locationPrefix = static_cast<char*>(r->allocator->alloc(r->allocator, 5, 0));
    // Five bytes with the terminator, while the length given is 4.
    std::memcpy(package->locationPrefix, "pre/", 5);
    package->locationPrefixLength = 4;
    // What a collection transport hands back with the return-location flag: the location text.
    if (r->returnLocation) {
        r->davLocation = static_cast<char*>(r->allocator->alloc(r->allocator, 10, 0x2000));
        std::memcpy(r->davLocation, "http://h/c", 10);
        r->davLocationLength = 10;
    }
    return 0;
}

// Also frees the MIME type and name lists, which the host hangs on the head. The sizes passed have
// to be those of the allocations, as with the location's extra byte.
void freeRecord(Instance* in, Record* r) {
    if (r->head.location) in->a->free(in->a, r->head.location, r->head.locationLength + 1, 0);
    for (DestinationListItem* m = r->head.mimeTypes; m;) {
        // Read first, because the item that holds the link is about to be freed.
        DestinationListItem* next = m->next;
        in->a->free(in->a, m->text, m->length, 0);
        in->a->free(in->a, m, sizeof *m, 0);
        m = next;
    }
    for (DestinationListItem* m = r->head.names; m;) {
        DestinationListItem* next = m->next;
        in->a->free(in->a, m->text, m->length, 0);
        in->a->free(in->a, m, 120, 0);
        m = next;
    }
    in->a->free(in->a, r, sizeof(Record), 0);
    g_log.freed++;
}

// Chain transports free the chain (through the free links) and the option record.
void freeDestination(void* instance, void* destination, void* optionRecord) {
    auto* in = static_cast<Instance*>(instance);
    for (auto* d = static_cast<Record*>(destination); d;) {
        auto* next = static_cast<Record*>(d->head.nextToFree);
        freeRecord(in, d);
        d = next;
    }
    if (optionRecord) freeRecord(in, static_cast<Record*>(optionRecord));
}

StatusCode terminate(void* instance) {
    auto* in = static_cast<Instance*>(instance);
    // Kept aside: the Instance that holds the allocator is destroyed before its memory is
    // returned.
    HostAllocator* a = in->a;
    // The object was built by placement new, so its string has to be destroyed by hand.
    in->~Instance();
    a->free(a, in, sizeof(Instance), 0);
    return 0;
}

StatusCode instantiate(HostAllocator* a, PublishOps* ops, const char* module) {
    auto* in = new (a->alloc(a, sizeof(Instance), kAllocZero)) Instance{a, module, 1};
    *ops = PublishOps{in, &openLocation, &setOption, &publish, nullptr, &freeDestination, &terminate};
    return 0;
}
// The entry point is given no module name, so each name needs a function of its own to supply it.
StatusCode instantiateDav(HostAllocator* a, void* ops, void*, void*) { return instantiate(a, static_cast<PublishOps*>(ops), "davput"); }
StatusCode instantiateSite(HostAllocator* a, void* ops, void*, void*) { return instantiate(a, static_cast<PublishOps*>(ops), "siteput"); }
StatusCode instantiateQueue(HostAllocator* a, void* ops, void*, void*) { return instantiate(a, static_cast<PublishOps*>(ops), "msgput"); }

// Constructed at start-up, before main, so the names are known before the first test asks for a
// transport.
qelhost::BuiltinModuleRegistrar g_dav{"davput", reinterpret_cast<void*>(&instantiateDav)};
qelhost::BuiltinModuleRegistrar g_site{"siteput", reinterpret_cast<void*>(&instantiateSite)};
qelhost::BuiltinModuleRegistrar g_queue{"msgput", reinterpret_cast<void*>(&instantiateQueue)};

}  // namespace

Log& log() { return g_log; }
// Replaces the contents in place: a reference from log() stays good, but references to entries
// inside it do not.
void reset() { g_log = Log{}; }

}  // namespace standin
