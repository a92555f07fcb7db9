// The entry routines: find the entry by id, check its kind, call one transport slot.
#include <cstring>
#include <string>
#include "common/chain_guard.h"
#include "getcalls/call_routines.h"
#include "common/status.h"
#include "common/contract/kind_words.h"

namespace {

// Carries out the call routines that hand one package entry to the transport holding it. Each
// public routine goes through run, which clears the return code argument, executes the body and
// reports its status. The bodies look up the entry by the id in argument 1 and check its kind
// before they call a transport operation, which may be absent. Opening a nested package also links
// and numbers it in the session, so that later calls can find its entries by id. The name-list and
// target parsers at the end return views into the caller's text.
constexpr std::string_view kCsvMimeType = "application/x-comma-separated-values";
// CSV_FLAG values as the CSV loader reads them.
constexpr int32_t kFlagNoVariables = 0x1;
constexpr int32_t kFlagNoLabels = 0x2;
constexpr int32_t kFlagNoTruncation = 0x4;

// The status text names the option and the words it takes.
StatusCode badCsvFlag(std::string_view value) {
    constexpr std::string_view kTakes = "it takes NO_VARIABLES, NO_LABELS or NO_TRUNCATION";
    // The inserts must be set before the status is returned, because the text is built from them
    // later, in finishCall. Lengths are passed along since a view need not end in a null
    // character.
    vxMsgArgsSet({insText("CSV_FLAG", 8), insText(value.data(), static_cast<int64_t>(value.size())),
                  insText(kTakes.data(), static_cast<int64_t>(kTakes.size()))});
    return PUB_E_BAD_OPTION_VALUE;
}

RetrieveOps& opsOf(RetrievedPackage* rp) { return rp->transport.ops; }

// Libref (at most 8 characters, blank-padded) and member name of arguments 2 and 3.
StatusCode librefAndName(CallArguments* a, char libref8[8], std::string_view* name) {
    // An argument of another type reads as empty text here and is not an error.
    std::string_view lib = argIsCharacter(a, 2) ? argText(a, 2) : std::string_view{};
    if (lib.size() > 8) return PUB_E_LIBREF_TOO_LONG;
    // The result is a fixed field without a terminator: "WORK" becomes "WORK" and four blanks, and
    // an empty libref becomes eight blanks.
    std::memset(libref8, ' ', 8);
    if (!lib.empty()) std::memcpy(libref8, lib.data(), lib.size());
    *name = argIsCharacter(a, 3) ? argText(a, 3) : std::string_view{};
    int32_t check = vxMemberNameCheck(0, name->data(), static_cast<int32_t>(name->size()));
    // Results 0 and 1 of the name check are both accepted; every other one refuses the call before
    // the transport is reached.
    if (check != 0 && check != 1) return PUB_E_DS_OPTIONS;
    return 0;
}

StatusCode retrieveFile(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_TEXT_FILE && e->kind != ENTRY_BINARY_FILE) return PUB_E_NOT_FILE_ENTRY;
    int32_t kind = 0;
    std::string_view rest;
    // Parsing comes before the transport call, so a bad target leaves nothing half retrieved. The
    // path or fileref in rest is a view into argument 2, not a copy.
    if (StatusCode st = retParseTarget(argIsCharacter(a, 2) ? argText(a, 2) : std::string_view{}, &kind, &rest))
        return st;
    RetrieveOps& ops = opsOf(rp);
    // A null slot means that this transport does not offer the operation.
    if (!ops.retrieveFile) return VX_E_NOT_SUPPORTED;
    return ops.retrieveFile(ops.instance, e, static_cast<int32_t>(rest.size()), rest.data(), kind);
}

// Replaces the entry's options text (a copy from the session pool).
void setEntryOptions(RetrievalSession* s, char** field, int32_t* length, char* text, int32_t textLength) {
    // The size must match the allocation, which is one byte longer than the text. The entry takes
    // over the new text, and null with length 0 simply clears the field.
    if (*field) s->pool->free(s->pool, *field, *length + 1, 0);
    *field = text;
    *length = textLength;
}

StatusCode retrieveDataSet(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    bool csvFile = false;
    if (e->kind == ENTRY_BINARY_FILE) {
        // An entry without a MIME type compares as empty text and is refused as not CSV. The match
        // is exact, so a type with parameters or other letter case is refused too.
        std::string_view mime(e->mimeType ? e->mimeType : "", e->mimeType ? static_cast<size_t>(e->mimeTypeLength) : 0);
        if (mime != kCsvMimeType) return PUB_E_NOT_CSV;
        csvFile = true;
        vxMessageIssue(PUB_N_CSV_LOAD, nullptr, 0);
    } else if (e->kind != ENTRY_DATASET) {
        return PUB_E_NOT_DATASET_ENTRY;
    }
    char libref[8];
    std::string_view name;
    if (StatusCode st = librefAndName(a, libref, &name)) return st;

    // The two kinds keep their options in different areas of the entry. Choosing the fields once
    // lets the option loop below work for both.
    char** optionsField = csvFile ? &e->area.file.options : &e->area.dataSet.options;
    int32_t* optionsLength = csvFile ? &e->area.file.optionsLength : &e->area.dataSet.optionsLength;
    // Options of an earlier call never carry over to this one.
    setEntryOptions(s, optionsField, optionsLength, nullptr, 0);
    // These start at zero on every call and are stored even when no option is given, so a
    // separator or flag from an earlier call does not persist.
    uint8_t separator = 0;
    int32_t flags = 0;
    // Argument 5 lists the option names and the values start at argument 6, in the same order.
    // "CSV_FLAG,CSV_SEPARATOR" therefore takes its flag from argument 6 and its separator from
    // argument 7.
    if (a->count > 4) {
        if (!argIsCharacter(a, 5)) return PUB_E_OPTION_NAME;
        std::string list;
        std::vector<std::string_view> names;
        // This also checks that there are enough arguments for the names, so the index 6 + n in
        // the loop stays within the argument count.
        if (StatusCode st = retNameListArgument(a, s, 5, 6, true, list, names)) return st;
        for (size_t n = 0; n < names.size(); ++n) {
            int valueArg = 6 + static_cast<int>(n);
            if (!argIsCharacter(a, valueArg)) return VX_E_BAD_ARGUMENT;
            std::string_view value = argText(a, valueArg);
            if (names[n] == "DATASET_OPTIONS") {
                if (a->environment == kEnvRewrite) {
                    int32_t length = static_cast<int32_t>(value.size());
                    int32_t rewritten = 0;
                    if (StatusCode st = retRewriteArgument(s, value.data(), &length, &rewritten)) return st;
                    // The value now lies in the session's shared rewrite buffer, which the next
                    // rewrite may reuse. The pool copy below is what the entry keeps.
                    if (rewritten) value = std::string_view(s->rewriteBuffer, static_cast<size_t>(length));
                }
                auto* copy = static_cast<char*>(s->pool->alloc(s->pool, static_cast<int64_t>(value.size() + 1), kAllocZero));
                if (!copy) return PUB_E_NOMEM;
                if (!value.empty()) std::memcpy(copy, value.data(), value.size());
                // If DATASET_OPTIONS is named twice, the later value wins and the earlier copy is
                // freed here.
                setEntryOptions(s, optionsField, optionsLength, copy, static_cast<int32_t>(value.size()));
            } else if (names[n] == "CSV_FLAG") {
                // Each CSV_FLAG adds one bit, so the option may be repeated: NO_VARIABLES and
                // NO_TRUNCATION together give 0x5.
                if (value == "NO_VARIABLES") flags |= kFlagNoVariables;
                else if (value == "NO_LABELS") flags |= kFlagNoLabels;
                else if (value == "NO_TRUNCATION") flags |= kFlagNoTruncation;
                else return badCsvFlag(value);
            } else if (names[n] == "CSV_SEPARATOR") {
                // Only the first character counts, and an empty value gives 0, the same as leaving
                // the option out.
                separator = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
            } else {
                return PUB_E_OPTION_NAME;
            }
        }
    }
    // For a data set entry the CSV options are still checked above but are not stored.
    if (csvFile) {
        e->area.file.csvSeparator = separator;
        e->area.file.csvFlags = flags;
    }
    RetrieveOps& ops = opsOf(rp);
    if (!ops.retrieveDataSet) return VX_E_NOT_SUPPORTED;
    return ops.retrieveDataSet(ops.instance, e, libref, static_cast<int32_t>(name.size()), name.data());
}

// Appends a nested package to its holder's nested chain and to the search chain of the
// retrieval. A record the session holds already (a transport that hands out a cached package)
// would become its own successor on both chains, and its entries would take new ids: it is
// refused, and the chains stay as they were. Every record on a search chain has its id, and a
// transport never writes one, so a numbered record is such a one. Each open costs the same
// however many are open: the holder's chain is walked only when the last package linked does
// not end it (a package many wide opens its nested packages one after another).
StatusCode linkNested(RetrievedPackage* rp, PackageHandle* holder, PackageHandle* n) {
    if (n->id != 0) return PUB_E_NESTED_ALREADY_OPEN;
    PackageHandle** chain = &holder->nestedPackages;
    // The short way: if the last package linked has the same holder and no successor, the new one
    // follows it directly. After A and then B are opened under one holder, B goes into A's next
    // field. Opening a package inside A in between changes lastHolder, and the next open under the
    // first holder walks its chain again.
    if (rp->last && rp->lastHolder == holder && !rp->last->next) {
        chain = &rp->last->next;
    } else {
        ChainGuard<PackageHandle> guard;
        while (*chain) {
            // Stops at the package itself or at a link already visited, so a chain that loops
            // cannot hang the walk.
            if (*chain == n || guard.revisits(*chain)) return PUB_E_NESTED_ALREADY_OPEN;
            chain = &(*chain)->next;
        }
    }
    n->entryList = n->entries;
    n->next = nullptr;
    *chain = n;
    // The search chain runs across all holders in the order of opening, whereas next joins only
    // packages of one holder. A package is on both.
    n->sessionNext = nullptr;
    if (rp->last) rp->last->sessionNext = n;
    rp->last = n;
    rp->lastHolder = holder;
    return 0;
}

StatusCode retrieveNested(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_PACKAGE) return PUB_E_NOT_PACKAGE_ENTRY;
    RetrieveOps& ops = opsOf(rp);
    if (!ops.openNestedPackage) return VX_E_NOT_SUPPORTED;
    PackageHandle* n = nullptr;
    StatusCode opened = ops.openNestedPackage(ops.instance, e, &n);
    // A package handed out with a warning is linked and numbered; the warning is the result.
    if (statusFailed(opened) || (opened && !n)) return opened;
    // The transport reported success but supplied no package, so there is nothing to link and the
    // caller gets a warning.
    if (!n) return PUB_W_NO_PACKAGE;
    // The holder is the package the entry belongs to, or the first package of the retrieval when
    // the entry names none.
    if (StatusCode st = linkNested(rp, e->package ? e->package : rp->first, n)) return st;
    // Numbering has to follow linking, since linkNested refuses a package that already has an id,
    // and has to precede the outputs, since argument 2 returns that id.
    retNumberPackage(s, rp, n);
    setNumber(a, 2, n->id);
    setNumber(a, 3, n->entryCount);
    bool cut = writeCharOutput(argChars(a, 4), std::string_view(n->description ? n->description : "",
                                                                n->description ? static_cast<size_t>(n->descriptionLength) : 0),
                               "DESCRIPTION");
    setNumber(a, 5, n->creation);
    // The compound assignment still writes this output when the description was cut, and keeps the
    // earlier cut in the result.
    cut |= writeCharOutput(argChars(a, 6), std::string_view(n->nameValueText ? n->nameValueText : "",
                                                             n->nameValueText ? static_cast<size_t>(n->nameValueLength) : 0),
                           "NAME/VALUE");
    // A cut output takes precedence over a warning from the open; the package stays linked in both
    // cases.
    return cut ? PUB_W_TRUNCATED : opened;
}

StatusCode retrieveMember(CallArguments* a, int32_t kind, StatusCode kindStatus, std::string_view word) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != kind) {
        // The inserts are set only for a status whose text names the expected kind. The SQL view
        // routine passes an empty word and a status of its own.
        if (!word.empty())
            vxMsgArgsSet({insInt(static_cast<int64_t>(word.size())), insText(word.data(), static_cast<int64_t>(word.size()))});
        return kindStatus;
    }
    char libref[8];
    std::string_view name;
    if (StatusCode st = librefAndName(a, libref, &name)) return st;
    RetrieveOps& ops = opsOf(rp);
    if (!ops.retrieveMember) return VX_E_NOT_SUPPORTED;
    return ops.retrieveMember(ops.instance, e, libref, static_cast<int32_t>(name.size()), name.data());
}

StatusCode retrieveRef(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_REFERENCE) return PUB_E_NOT_REFERENCE_ENTRY;
    // The types are checked before the transport is called, because both outputs are then accessed
    // as character arguments.
    if (!argIsCharacter(a, 2) || !argIsCharacter(a, 3)) return VX_E_BAD_ARGUMENT;
    RetrieveOps& ops = opsOf(rp);
    if (!ops.retrieveReference) return VX_E_NOT_SUPPORTED;
    uint32_t kind = 0;
    char* text = nullptr;
    if (StatusCode st = ops.retrieveReference(ops.instance, e, &kind, &text)) return st;
    bool cut = false;
    CharacterArgument* type = argChars(a, 2);
    // A kind without a word is not an error: the type argument is just blanked and the reference
    // itself is still returned.
    if (std::string_view word = referenceKindWord(kind); !word.empty()) {
        cut = writeCharOutput(type, word, "REFERENCE TYPE");
    } else if (type && type->text) {
        std::memset(type->text, ' ', type->capacity);
    }
    size_t length = text ? std::strlen(text) : 0;
    cut |= writeCharOutput(argChars(a, 3), std::string_view(text ? text : "", length), "REFERENCE");
    // The transport's text comes from the session pool and is this routine's to free once copied.
    // The size includes the terminator that strlen leaves out.
    if (text) s->pool->free(s->pool, text, static_cast<int64_t>(length + 1), 0);
    return cut ? PUB_W_TRUNCATED : 0;
}

StatusCode retrieveCatalog(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_CATALOG) return PUB_E_NOT_CATALOG_ENTRY;
    char libref[8];
    std::string_view name;
    if (StatusCode st = librefAndName(a, libref, &name)) return st;
    RetrieveOps& ops = opsOf(rp);
    if (!ops.retrieveCatalog) return VX_E_NOT_SUPPORTED;
    return ops.retrieveCatalog(ops.instance, e, libref, static_cast<int32_t>(name.size()), name.data());
}

int32_t run(CallArguments* a, int rcArg, StatusCode (*body)(CallArguments*)) {
    // Cleared up front because finishCall writes this argument only for a nonzero status; without
    // it a successful call would leave the caller's old value there.
    setNumber(a, rcArg, 0);
    // The guard turns an exception from the body, such as a failed growth of a string or vector,
    // into PUB_E_NOMEM, so that it is still reported like any other status.
    return finishCall(a, rcArg, guarded([&] { return body(a); }));
}

}  // namespace

StatusCode retSplitNameList(std::string_view list, bool refuseBlankNames, std::vector<std::string_view>& names) {
    names.clear();
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string_view name = trimBlanks(piece);
        // An empty piece is refused in either mode, which covers "A,,B", a trailing comma as in
        // "A," and an empty list. "A, ,B" has a blank piece and fails only with refuseBlankNames;
        // otherwise it yields an empty name.
        if (piece.empty() || (refuseBlankNames && name.empty())) return PUB_E_OPTION_NAME;
        names.push_back(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return 0;
}

StatusCode retCheckValueCount(CallArguments* a, size_t names, int firstValueArg) {
    // The last value sits at firstValueArg + names - 1: two names from argument 6 need at least 7
    // arguments. Surplus arguments are accepted.
    return static_cast<int64_t>(firstValueArg) + static_cast<int64_t>(names) - 1 > a->count ? PUB_E_NAME_VALUE_COUNT : 0;
}

StatusCode retNameListArgument(CallArguments* a, RetrievalSession* s, int listArg, int firstValueArg,
                               bool refuseBlankNames, std::string& list, std::vector<std::string_view>& names) {
    list.assign(argText(a, listArg));
    // Splitting first refuses a malformed list before any rewrite is tried.
    if (StatusCode st = retSplitNameList(list, refuseBlankNames, names)) return st;
    if (a->environment == kEnvRewrite) {
        int32_t length = static_cast<int32_t>(list.size());
        int32_t rewritten = 0;
        if (StatusCode st = retRewriteArgument(s, list.data(), &length, &rewritten)) return st;
        if (rewritten) {
            // Assigning new text invalidates the views of the first split, so the list must be
            // split again. Trailing blanks are dropped first, as argText did for the original.
            list.assign(s->rewriteBuffer, static_cast<size_t>(length));
            list.resize(trimmedLength(list));
            if (StatusCode st = retSplitNameList(list, refuseBlankNames, names)) return st;
        }
    }
    return retCheckValueCount(a, names.size(), firstValueArg);
}

StatusCode retFindCallEntry(CallArguments* a, RetrievalSession** session, RetrievedPackage** package,
                            PackageEntry** entry) {
    if (StatusCode st = retGetSession(session)) return st;
    if (a->count < 1 || !argIsNumeric(a, 1) || !argNumber(a, 1)) return PUB_E_ENTRY_NOT_FOUND;
    double id = *argNumber(a, 1);
    // A missing value is refused here, so the search by id is given only finite numbers.
    if (retIsMissing(id)) return PUB_E_ENTRY_NOT_FOUND;
    return retFindEntryById(*session, id, package, entry);
}

StatusCode retParseTarget(std::string_view text, int32_t* kind, std::string_view* rest) {
    text = text.substr(0, trimmedLength(text));
    // Only the first colon separates, so "FILENAME:a:b" keeps "a:b" as its path. Keywords must be
    // in upper case, and blanks around the keyword and the rest are dropped.
    size_t colon = text.find(':');
    if (text.empty() || colon == std::string_view::npos) return PUB_E_BAD_TARGET;
    std::string_view keyword = trimBlanks(text.substr(0, colon));
    if (keyword == "FILENAME") *kind = kTargetPath;
    else if (keyword == "FILEREF") *kind = kTargetFileref;
    else return PUB_E_BAD_TARGET;
    *rest = trimBlanks(text.substr(colon + 1));
    // The limit of 8 characters applies to filerefs only; a path may have any length.
    if (*kind == kTargetFileref && rest->size() > 8) return PUB_E_FILEREF_TOO_LONG;
    return 0;
}

// The number passed to run is the position of the return code argument, which comes last except in
// RETRIEVE_DATASET, where option names and values may follow it.
int32_t retRetrieveFile(CallArguments* a) { return run(a, 3, retrieveFile); }
int32_t retRetrieveDataSet(CallArguments* a) { return run(a, 4, retrieveDataSet); }
int32_t retRetrieveNested(CallArguments* a) { return run(a, 7, retrieveNested); }
int32_t retRetrieveMddb(CallArguments* a) {
    // The three member kinds share one status, and the word passed here tells the message which
    // kind was expected.
    return run(a, 4, [](CallArguments* x) { return retrieveMember(x, ENTRY_MDDB, PUB_E_NOT_MEMBER_ENTRY, "MDDB"); });
}
int32_t retRetrieveDmdb(CallArguments* a) {
    return run(a, 4, [](CallArguments* x) { return retrieveMember(x, ENTRY_DMDB, PUB_E_NOT_MEMBER_ENTRY, "DMDB"); });
}
int32_t retRetrieveFdb(CallArguments* a) {
    return run(a, 4, [](CallArguments* x) { return retrieveMember(x, ENTRY_FDB, PUB_E_NOT_MEMBER_ENTRY, "FDB"); });
}
int32_t retRetrieveSqlView(CallArguments* a) {
    return run(a, 4, [](CallArguments* x) { return retrieveMember(x, ENTRY_VIEW, PUB_E_NOT_VIEW_ENTRY, ""); });
}
int32_t retRetrieveRef(CallArguments* a) { return run(a, 4, retrieveRef); }
int32_t retRetrieveCatalog(CallArguments* a) { return run(a, 4, retrieveCatalog); }
