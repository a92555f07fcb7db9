// The call-routine frame: registration blocks, runtime record, status reporting, outputs.
#include "getcalls/call_frame.h"
#include <cmath>
#include <cstring>
#include <numbers>
#include "common/module_globals.h"
#include "getcalls/call_routines.h"
#include "common/status.h"

namespace {

// The routine table, row for row as the host fixes it. RETRIEVE_REF declares its arguments 2
// and 3 as character arguments like its neighbours; the routine writes them all the same.
constexpr RoutineDescriptor kRoutines[kRoutineCount] = {
    {"RETRIEVE_PACKAGE", 5, 0, 0x42, 1, 0x00095a95},
    {"RETRIEVE_FILE", 3, 3, 0x42, 1, 0x00000151},
    {"RETRIEVE_DATASET", 4, 0, 0x42, 1, 0x12492a91},
    {"RETRIEVE_HTML", 11, 0, 0x42, 1, 0x3edb6d91},
    {"RETRIEVE_NESTED", 7, 7, 0x42, 1, 0x00175d69},
    {"RETRIEVE_MDDB", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_DMDB", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_FDB", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_SQLVIEW", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_REF", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_CATALOG", 4, 4, 0x42, 1, 0x00000a91},
    {"RETRIEVE_VIEWER", 3, 5, 0x42, 1, 0x00002551},
};

// Same order as kRoutines: an index must mean the same routine in both tables, for example 1 for
// RETRIEVE_FILE and retRetrieveFile. A row moved in one table has to move in the other.
constexpr CallRoutine kEntryPoints[kRoutineCount] = {
    retRetrievePackage, retRetrieveFile,    retRetrieveDataSet, retRetrieveHtml,
    retRetrieveNested,  retRetrieveMddb,    retRetrieveDmdb,    retRetrieveFdb,
    retRetrieveSqlView, retRetrieveRef,     retRetrieveCatalog, retRetrieveViewer,
};

HostAllocator* hostAllocator() { return qelControl()->hostAllocator; }

// MT19937 draw: standard tempering, zero outputs skipped, scaled by 2^-32.
double mtDraw(RandomGenerator* self) {
    MtState* s = self->mt;
    // The bound ends the search for a nonzero output. An all-zero state regenerates to zeros
    // forever, so without it the loop would not end.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        if (s->index >= static_cast<uint32_t>(kMtWords)) {
            for (int i = 0; i < kMtWords; ++i) {
                // Regenerates the state in place: the top bit of word i joins the low 31 bits of
                // its successor. The modulo wraps at the end of the table, so later words build on
                // ones already renewed in this pass, and the loop must run upwards.
                uint32_t y = (s->words[i] & 0x80000000u) | (s->words[(i + 1) % kMtWords] & 0x7fffffffu);
                s->words[i] = s->words[(i + 397) % kMtWords] ^ (y >> 1) ^ ((y & 1u) ? s->matrix : 0u);
            }
            s->index = 0;
        }
        uint32_t y = s->words[s->index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        // Since y is between 1 and 2^32 - 1, the result lies strictly between 0 and 1; 0x80000000,
        // for instance, gives 0.5.
        if (y != 0) return y * 0x1p-32;
    }
    return 0.0;   // an unseeded state has nothing but zeros
}

void resetGenerator(RandomGenerator* g) {
    std::memset(g->mt->words, 0, sizeof g->mt->words);
    // An index beyond the table makes the next draw regenerate the words before it reads one.
    g->mt->index = kMtWords + 1;
    g->mt->zero = 0;
    g->mt->matrix = 0x9908b0dfu;
    g->one = 1;
    g->zero = 0;
    for (GeneratorBlock* b : g->blocks) {
        b->marker = static_cast<int32_t>(0x80000001u);
        b->minusPi = -std::numbers::pi;
    }
    g->draw = &mtDraw;
}

}  // namespace

void* retInstantiate(int32_t kind) {
    HostAllocator* a = hostAllocator();
    if (kind == 1) {
        // The block only points at the static routine table, while the block for kind 2 holds its
        // own copies of the entry points. Any other kind gets null, and a failed allocation ends
        // in retFatal instead of returning null.
        auto* block = static_cast<RoutineTableBlock*>(a->alloc(a, sizeof(RoutineTableBlock), kRuntimeSubAllocFlags));
        if (!block) retFatal();
        block->count = kRoutineCount;
        block->first = kRoutines;
        return block;
    }
    if (kind == 2) {
        auto* block = static_cast<EntryPointBlock*>(a->alloc(a, sizeof(EntryPointBlock), kRuntimeSubAllocFlags));
        if (!block) retFatal();
        block->zero = nullptr;
        for (int i = 0; i < kRoutineCount; ++i) block->routines[i] = kEntryPoints[i];
        return block;
    }
    return nullptr;
}

void retFatal() {
    vxFatalError(1016, 0);
    __builtin_trap();   // the host's fatal path does not return
}

bool retIsMissing(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Tests for an exponent field of all ones, so infinities count as missing as well as every
    // NaN. An ordinary value such as 1.0 has exponent 0x3ff and passes.
    return ((bits >> 52) & 0x7ffu) == 0x7ffu;
}

StatusCode retCreateCallSession(CallContext* context, CallRoutineSession** out) {
    HostAllocator* a = context->allocator;
    auto* rs = static_cast<CallRoutineSession*>(a->alloc(a, sizeof(CallRoutineSession), kRuntimeAllocFlags));
    if (!rs) retFatal();
    std::memset(rs, 0, sizeof *rs);
    rs->minusPi = -std::numbers::pi;
    // The zeroed record goes into the session slot and to the caller before its parts are
    // allocated. A later failure therefore returns an error but leaves a usable record with null
    // parts, which is why retSetCallStatus tests the pointer and not the status.
    vxSessionSlotSet(context, kCallRoutineSessionSlot, rs);
    *out = rs;
    auto alloc = [a](int64_t size) { return a->alloc(a, size, kRuntimeSubAllocFlags); };
    auto* g = static_cast<RandomGenerator*>(alloc(sizeof(RandomGenerator)));
    if (!g) return VX_E_NOMEM;
    std::memset(g, 0, sizeof *g);
    rs->generator = g;
    for (auto& b : g->blocks)
        if (!(b = static_cast<GeneratorBlock*>(alloc(sizeof(GeneratorBlock))))) return VX_E_NOMEM;
    if (!(g->mt = static_cast<MtState*>(alloc(sizeof(MtState))))) return VX_E_NOMEM;
    resetGenerator(g);
    if (StatusCode st = vxOptionNumberGet("YEARCUTOFF", 10, &rs->yearCutoff)) return st;
    vxShortNameGet(rs->shortName);
    // The name is a field of eight characters padded with blanks, so "ABC" followed by five blanks
    // gets length 3.
    rs->shortNameLength = static_cast<int32_t>(trimmedLength(std::string_view(rs->shortName, 8)));
    if (!(rs->specialChars = static_cast<uint8_t*>(alloc(256)))) return VX_E_NOMEM;
    std::memset(rs->specialChars, 0, 256);
    // The table has one flag per byte value. The cast keeps characters above 127 from becoming
    // negative indexes.
    for (char c : kSpecialChars) rs->specialChars[static_cast<uint8_t>(c)] = 1;
    if (!(rs->workBuffer = static_cast<char*>(alloc(kWorkBufferSize)))) return VX_E_NOMEM;
    return 0;
}

int32_t retReturnCode(StatusCode status) {
    StatusCode masked = status & kStatusMask;
    if (masked == 0) return 0;
    if (masked == 0x801u) return -1;
    // Set and number share one decimal value: set 659 with number 30 gives 6590030. It stays
    // positive when the top status bit is on and is negated otherwise, so the sign tells the two
    // groups apart.
    int32_t code = static_cast<int32_t>(statusMessageSet(status) * 10000 + statusMessageNumber(status));
    return (status & 0x80000000u) ? code : -code;
}

int32_t retSetCallStatus(CallContext* context, StatusCode status) {
    auto* rs = static_cast<CallRoutineSession*>(context->sessionSlots[kCallRoutineSessionSlot]);
    if (!rs) {
        retCreateCallSession(context, &rs);
        if (!rs) retFatal();
    }
    // The status record is created on first use and then reused for the rest of the session, so
    // each report overwrites the one before.
    if (!rs->status) {
        HostAllocator* a = context->allocator;
        rs->status = static_cast<CallStatusRecord*>(a->alloc(a, sizeof(CallStatusRecord), kRuntimeSubAllocFlags));
        if (!rs->status) retFatal();
        std::memset(rs->status, 0, sizeof *rs->status);
    }
    CallStatusRecord* rec = rs->status;
    if (status == 0) {
        rec->returnCode = 0;
        // Zero length is what marks the text as empty; the old characters stay in the buffer.
        rec->textLength = 0;
        return 0;
    }
    rec->returnCode = retReturnCode(status);
    int32_t n = vxStatusTextGet(context, rec->text, status, kStatusTextCapacity, 0, 0);
    // The reported count is forced into 0 to kStatusTextCapacity: a negative count becomes an
    // empty text, a larger one is cut to the buffer.
    rec->textLength = n < 0 ? 0 : (n > kStatusTextCapacity ? kStatusTextCapacity : n);
    return rec->returnCode;
}

size_t trimmedLength(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    return n;
}

std::string_view trimBlanks(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && text[b] == ' ') ++b;
    // The leading blanks go first, so a text of blanks alone is already empty when its end is
    // trimmed. Inner blanks stay: "  a b " becomes "a b".
    text.remove_prefix(b);
    return text.substr(0, trimmedLength(text));
}

std::string_view argText(CallArguments* a, int k) {
    CharacterArgument* c = argChars(a, k);
    if (!c || !c->text) return {};
    // The view points into the argument's own buffer, so it lasts only as long as that text is
    // unchanged. The caller must have checked that the argument is a character one.
    std::string_view t(c->text, c->length);
    return t.substr(0, trimmedLength(t));
}

void setNumber(CallArguments* a, int k, double value) {
    // An output that is absent, not numeric or without storage is skipped silently, so callers
    // need no checks of their own.
    if (k <= a->count && argIsNumeric(a, k) && argNumber(a, k)) *argNumber(a, k) = value;
}

bool writeCharOutput(CharacterArgument* out, std::string_view value, std::string_view label, bool blankFill) {
    if (!out) return false;
    // Filling the full capacity before the copy leaves blanks behind a short value. The length set
    // below counts only the copied characters, so capacity 8 with an 11-character value stores 8,
    // sets length 8 and reports a cut.
    if (blankFill && out->text) std::memset(out->text, ' ', out->capacity);
    size_t n = value.size() < out->capacity ? value.size() : out->capacity;
    if (n && out->text) std::memcpy(out->text, value.data(), n);
    out->length = static_cast<uint16_t>(n);
    if (n < value.size()) {
        vxMessageIssue(PUB_N_TRUNCATED, {insText(label.data(), static_cast<int64_t>(label.size()))});
        return true;
    }
    return false;
}

int32_t finishCall(CallArguments* args, int rcArg, StatusCode status) {
    // On success the argument is left alone, so a routine must set it to zero before its body
    // runs.
    if (status != 0 && rcArg <= args->count && argIsNumeric(args, rcArg)) {
        // Batch gets the host's own return code for the status. Elsewhere the raw status bits are
        // read as signed, so a status with its top bit set arrives as a negative number.
        double rc = args->environment == kEnvBatch ? static_cast<double>(vxStatusReturnCode(status, 0))
                                                   : static_cast<double>(static_cast<int32_t>(status));
        *argNumber(args, rcArg) = rc;
    }
    retSetCallStatus(args->context, status);
    // The result is zero even for a failed routine; the outcome travels through the return code
    // argument and the status record.
    return 0;
}
