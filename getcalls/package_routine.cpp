// RETRIEVE_PACKAGE: binds a transport, opens the location and the package, numbers what came.
#include <cstring>
#include "common/chain_guard.h"
#include "common/text_helpers.h"
#include "common/module_frame.h"
#include "common/module_globals.h"
#include "getcalls/call_routines.h"
#include "common/status.h"

namespace {

// Retrieves the packages found at a location and registers them with the session. The transport
// word selects a row of the session's transport table; that row's module is loaded and fills an
// operations table, through which the location is opened, options are set and the package is
// fetched. Until the package is registered, a failure undoes the binding through unbind.
// Afterwards a RetrievedPackage owns module and instance, and the table row is empty again for the
// next call.
constexpr int kArgPackageId = 1;
constexpr int kArgTransport = 2;
constexpr int kArgLocation = 3;
constexpr int kArgCount = 4;
constexpr int kArgRc = 5;
constexpr int kArgNames = 6;

struct Binding {
    TransportRecord* row = nullptr;
    PackageHandle* delivered = nullptr;
};

// Ends what a failed retrieval made itself: its package, its instance, its module.
void unbind(Binding& b) {
    // The order is fixed: the package is closed through its instance, the instance is terminated,
    // and only then is the module released, because its entry point filled the table being called.
    // Null checks let this run after a binding that stopped at any step.
    if (!b.row) return;
    RetrieveOps& ops = b.row->ops;
    if (b.delivered && ops.closePackage) ops.closePackage(ops.instance, b.delivered, nullptr, nullptr);
    if (ops.terminate) ops.terminate(ops.instance);
    ops = RetrieveOps{};
    if (b.row->module) vxModuleRelease(b.row->module, 0);
    b.row->module = nullptr;
}

StatusCode bindTransport(RetrievalSession* s, TransportRecord* row) {
    // Emptied first, so that unbind after a failed load finds no old module or operations to call.
    row->module = nullptr;
    row->ops = RetrieveOps{};
    StatusCode st = vxModuleLoad(&row->module, row->retrieveModule, 0, 1, nullptr, s->owner);
    if (st) {
        row->module = nullptr;
        return st;
    }
    void* entry = nullptr;
    // An error from here on leaves the module in the row, where unbind releases it.
    if ((st = vxModuleEntryGet(row->module, &entry))) return st;
    if (!entry) return VX_E_ENTRY_NOT_FOUND;
    return reinterpret_cast<ModuleInstantiateFn>(entry)(s->pool, &row->ops, nullptr, nullptr);
}

StatusCode setOptions(CallArguments* a, RetrievalSession* s, RetrieveOps& ops, void** options) {
    if (!argIsCharacter(a, kArgNames)) return PUB_E_OPTION_NAME;
    std::string list;
    std::vector<std::string_view> checked;
    if (StatusCode st = retNameListArgument(a, s, kArgNames, kArgNames + 1, false, list, checked)) return st;
    HostAllocator* pool = s->pool;
    auto size = static_cast<int64_t>(list.size() + 1);
    auto* copy = static_cast<char*>(pool->alloc(pool, size, 0));
    if (!copy) return VX_E_NOMEM;
    if (!list.empty()) std::memcpy(copy, list.data(), list.size());
    copy[list.size()] = '\0';
    // Option names reach the transport in upper case. The change is made in a copy, and `names`
    // holds views into it, so the copy must outlive the loop below.
    vxUpperCase(copy, static_cast<int64_t>(list.size()));
    std::vector<std::string_view> names;
    StatusCode st = retSplitNameList(std::string_view(copy, list.size()), false, names);
    for (size_t n = 0; st == 0 && n < names.size(); ++n) {
        // Values follow the list in the order of the names: the second name, n = 1, has its value
        // in argument 8.
        int valueArg = kArgNames + 1 + static_cast<int>(n);
        if (!argIsCharacter(a, valueArg)) {
            st = VX_E_BAD_ARGUMENT;
            break;
        }
        std::string_view value = argText(a, valueArg);
        if (a->environment == kEnvRewrite) {
            int32_t length = static_cast<int32_t>(value.size());
            int32_t rewritten = 0;
            if ((st = retRewriteArgument(s, value.data(), &length, &rewritten))) break;
            if (rewritten) value = std::string_view(s->rewriteBuffer, static_cast<size_t>(length));
        }
        const std::string_view name = names[n];
        StatusCode os = ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()),
                                      value.data(), static_cast<int32_t>(value.size()));
        // Option values may be passwords: the rewrite buffer keeps no copy.
        if (s->rewriteBuffer) pubWipe(s->rewriteBuffer, static_cast<size_t>(s->rewriteCapacity));
        // An option the transport does not know is reported and passed over, leaving `st` at zero
        // so that the loop goes on. Other failures end it.
        if (statusMasked(os) == statusMasked(VX_E_NOT_SUPPORTED)) {
            vxMessageIssue(PUB_N_OPTION_IGNORED, {insText(name.data(), static_cast<int64_t>(name.size()))});
            continue;
        }
        st = os;
    }
    // Reached from every way out of the loop, so the copy is wiped and freed on errors too.
    pubWipe(copy, static_cast<size_t>(size));
    pool->free(pool, copy, size, 0);
    return st;
}

StatusCode retrievePackage(CallArguments* a) {
    RetrievalSession* s = nullptr;
    if (StatusCode st = retGetOrCreateSession(a->environment, &s)) return st;

    std::string_view word = argIsCharacter(a, kArgTransport) ? argText(a, kArgTransport) : std::string_view{};
    TransportRecord* row = nullptr;
    for (auto& r : s->transports)
        if (std::strlen(r.retrieveWord) == word.size() && std::memcmp(r.retrieveWord, word.data(), word.size()) == 0) {
            row = &r;
            break;
        }
    if (!row) {
        if (word.empty()) return PUB_E_NO_TRANSPORT;
        vxMsgArgsSet({insInt(static_cast<int64_t>(word.size())), insText(word.data(), static_cast<int64_t>(word.size()))});
        return PUB_E_UNKNOWN_TRANSPORT;
    }
    // The option list is checked before any module is loaded.
    if (a->count == kArgNames) return PUB_E_NAME_VALUE_COUNT;
    if (a->count > kArgNames) {
        std::vector<std::string_view> names;
        if (!argIsCharacter(a, kArgNames)) return PUB_E_OPTION_NAME;
        if (StatusCode st = retSplitNameList(argText(a, kArgNames), false, names)) return st;
        if (StatusCode st = retCheckValueCount(a, names.size(), kArgNames + 1)) return st;
    }

    Binding b;
    b.row = row;
    StatusCode st = bindTransport(s, row);
    RetrieveOps& ops = row->ops;
    void* location = nullptr;
    void* options = nullptr;
    if (st == 0) {
        std::string_view where = argIsCharacter(a, kArgLocation) ? argText(a, kArgLocation) : std::string_view{};
        st = ops.openLocation(ops.instance, &location, where.data(), static_cast<int32_t>(where.size()));
    }
    if (st == 0 && a->count > kArgNames) st = setOptions(a, s, ops, &options);
    StatusCode kept = 0;
    if (st == 0) {
        st = ops.openPackage(ops.instance, location, options, &b.delivered);
        // A nonzero status that is not a failure is a warning. It is set aside so that the package
        // is still registered, and returned at the end.
        if (st != 0 && !statusFailed(st)) {
            kept = st;
            st = 0;
        }
    }
    // A successful open without a package gives a count of 0 and a warning, and it also goes
    // through unbind.
    if (st == 0 && !b.delivered) {
        setNumber(a, kArgCount, 0);
        st = PUB_W_NO_PACKAGE;
    }
    RetrievedPackage* rp = nullptr;
    if (st == 0) {
        rp = static_cast<RetrievedPackage*>(s->pool->alloc(s->pool, sizeof(RetrievedPackage), kAllocZero));
        if (!rp) st = PUB_E_NOMEM;
    }
    if (st != 0) {
        unbind(b);
        return st;
    }
    rp->first = b.delivered;
    // Taken only after the allocation succeeded, so a failed retrieval uses up no number.
    rp->id = s->nextPackageId++;
    rp->transport = *row;
    // The row is the table's again; the record owns the module and the instance.
    row->module = nullptr;
    row->ops = RetrieveOps{};
    int32_t count = 0;
    ChainGuard<PackageHandle> guard;
    // The guard ends the walk if the chain leads back to a package already seen. For three linked
    // packages `count` becomes 3 and `last` points to the third.
    for (PackageHandle* p = b.delivered; p && !guard.revisits(p); p = p->next) {
        p->sessionNext = p->next;
        p->entryList = p->entries;
        retNumberPackage(s, rp, p);
        rp->last = p;
        ++count;
    }
    // Appended at the end, so the session's list stays in order of retrieval.
    RetrievedPackage** tail = &s->packages;
    while (*tail) tail = &(*tail)->next;
    *tail = rp;
    setNumber(a, kArgPackageId, rp->id);
    setNumber(a, kArgCount, count);
    return kept;
}

}  // namespace

int32_t retRetrievePackage(CallArguments* a) {
    vxServiceGroupLoad(131515, "PKGAUX  ", 2);
    setNumber(a, kArgRc, 0);
    return finishCall(a, kArgRc, guarded([&] { return retrievePackage(a); }));
}
