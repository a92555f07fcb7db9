// The call-routine runtime: loads getcalls, checks arguments against its routine table, builds
// the argument record over the caller's variables, and releases the session's runtime record
// at session end.
#include "host/callrt/call_api.h"
#include <cstring>
#include <map>
#include <memory>
#include "common/contract/call_records.h"
#include "host/callrt/callrt_state.h"
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"
#include "host/datasets/dataset_api.h"

namespace qelhost::callrt {
namespace {

using InstantiateFn = void* (*)(int32_t kind);

// Lets host programs call the routines of the getcalls module by name, over one call state that
// this pointer holds. Null means there is no state: sessionState creates it on first use and
// registers endCallSession, which frees it and sets the pointer back to null. loadRoutines adds
// the module's two tables, and callRoutine checks the arguments against the first and jumps
// through the second at the same index. lastReturnCode and lastMessage then read the status record
// hanging off the state's session slot.
CallSessionState* g_callState = nullptr;

// The allocator wants the block's size back, so callers pass the size of the type or the fixed
// buffer size. Null is skipped, which lets partly built records be freed.
void freeSized(HostAllocator* a, void* block, int64_t size) {
    if (block) a->free(a, block, size, 0);
}

// Frees the runtime record of slot 37 and everything below it.
void freeCallRoutineSession(CallContext* context) {
    auto* rs = static_cast<CallRoutineSession*>(context->sessionSlots[kCallRoutineSessionSlot]);
    if (!rs) return;
    HostAllocator* a = context->allocator;
    // Children go before their parent, because the block and state pointers are read out of the
    // generator itself.
    if (RandomGenerator* g = rs->generator) {
        for (GeneratorBlock* b : g->blocks) freeSized(a, b, sizeof(GeneratorBlock));
        freeSized(a, g->mt, sizeof(MtState));
        freeSized(a, g, sizeof(RandomGenerator));
    }
    freeSized(a, rs->specialChars, 256);
    freeSized(a, rs->workBuffer, kWorkBufferSize);
    freeSized(a, rs->status, sizeof(CallStatusRecord));
    freeSized(a, rs, sizeof(CallRoutineSession));
    // With the slot cleared, a later look finds no record instead of freed memory.
    context->sessionSlots[kCallRoutineSessionSlot] = nullptr;
}

// Runs at session end, after the routines' own clean-up (registered first, so it runs last).
void endCallSession(void*) {
    CallSessionState* st = g_callState;
    if (!st) return;
    HostAllocator* a = state()->control.hostAllocator;
    // The runtime record is freed while the context and its allocator still exist; the module is
    // released only after the tables taken from it are gone.
    freeCallRoutineSession(&st->context);
    freeSized(a, st->table, sizeof(RoutineTableBlock));
    freeSized(a, st->entries, sizeof(EntryPointBlock));
    if (st->module) hostsvc::vxModuleRelease(st->module, 0);
    g_callState = nullptr;
    delete st;
}

CallSessionState* sessionState() {
    if (g_callState) return g_callState;
    auto st = std::make_unique<CallSessionState>();
    st->context.allocator = state()->control.hostAllocator;
    // The context points into the state's own slot array, so the state must stay at one heap
    // address and not be copied.
    st->context.sessionSlots = st->slots;
    HostThunk* thunk = nullptr;
    // If registration fails, the unique_ptr frees the state and the global stays null, so a later
    // call tries again. loadRoutines reports this as VX_E_NOMEM.
    if (hostsvc::vxThunkCreate(&endCallSession, nullptr, &state()->session, nullptr, &thunk)) return nullptr;
    // Host options the routines read, at their defaults unless a program set them.
    double value = 0;
    // A nonzero status means no number could be read for the option, and only then is the default
    // written. The 10 is the length of the name.
    if (hostsvc::vxOptionNumberGet("YEARCUTOFF", 10, &value)) data::setSystemOption("YEARCUTOFF", "1940");
    if (hostsvc::vxOptionNumberGet("GENERIC", 7, &value)) data::setSystemOption("GENERIC", "0");
    g_callState = st.release();
    return g_callState;
}

// Codes not listed, 0 among them, accept any type. Code 2 with a numeric argument gives false,
// code 7 takes either.
bool kindAccepts(uint32_t code, uint64_t flags) {
    switch (code) {
    case 1: case 5: return (flags & kArgNumeric) != 0;
    case 2: case 6: return (flags & kArgCharacter) != 0;
    case 7: return (flags & (kArgNumeric | kArgCharacter)) != 0;
    default: return true;
    }
}

}  // namespace

// Capacity 0 still gets one byte, so the text pointer is valid although set then stores nothing.
// The buffer is never resized, which keeps that pointer good.
CharVar::CharVar(uint16_t capacity, std::string_view value) : text_(capacity ? capacity : 1, ' ') {
    arg_.capacity = capacity;
    arg_.text = text_.data();
    set(value);
}
std::string CharVar::value() const { return std::string(text_.data(), arg_.length); }
std::string CharVar::trimmed() const {
    std::string v = value();
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}
void CharVar::set(std::string_view value) {
    std::fill(text_.begin(), text_.end(), ' ');
    // With capacity 4, "ABCDE" is stored as "ABCD" with length 4, and "AB" has length 2 with two
    // blanks behind it.
    size_t n = std::min<size_t>(value.size(), arg_.capacity);
    if (n) std::memcpy(text_.data(), value.data(), n);
    arg_.length = static_cast<uint16_t>(n);
}

StatusCode loadRoutines(std::vector<RoutineInfo>* out) {
    CallSessionState* st = sessionState();
    if (!st) return VX_E_NOMEM;
    // The table doubles as the loaded mark; a failed module load leaves it null, so the next call
    // tries again.
    if (!st->table) {
        HostModule* module = nullptr;
        void* entry = nullptr;
        if (StatusCode s = loadModuleEntry("getcalls", &module, &entry)) return s;
        auto instantiate = reinterpret_cast<InstantiateFn>(entry);
        st->module = module;
        st->table = static_cast<RoutineTableBlock*>(instantiate(1));
        st->entries = static_cast<EntryPointBlock*>(instantiate(2));
        if (!st->table || !st->entries) return VX_E_ENTRY_NOT_FOUND;
    }
    if (out) {
        out->clear();
        for (int i = 0; i < st->table->count; ++i) {
            const RoutineDescriptor& d = st->table->first[i];
            // A name that fills its whole field may have no terminator, hence strnlen.
            out->push_back({std::string(d.name, strnlen(d.name, sizeof d.name)), d.minArgs, d.maxArgs, d.kinds});
        }
    }
    return 0;
}

StatusCode callRoutine(std::string_view name, std::span<const Arg> args, uint8_t environment) {
    if (StatusCode s = loadRoutines()) return s;
    CallSessionState* st = g_callState;
    int index = -1;
    for (int i = 0; i < st->table->count; ++i) {
        const RoutineDescriptor& d = st->table->first[i];
        // The comparison is exact, including case, and if a name occurs twice the last one counts.
        if (name == std::string_view(d.name, strnlen(d.name, sizeof d.name))) index = i;
    }
    if (index < 0) return VX_E_CALL_UNKNOWN;
    const RoutineDescriptor& d = st->table->first[index];
    auto n = static_cast<int>(args.size());
    if (n < d.minArgs || (d.maxArgs != 0 && n > d.maxArgs)) return VX_E_CALL_ARG_COUNT;
    for (int k = 1; k <= n; ++k) {
        const Arg& arg = args[static_cast<size_t>(k - 1)];
        if (!arg.value || !(arg.typeFlags & (kArgNumeric | kArgCharacter))) return VX_E_CALL_ARG_TYPE;
        // Positions are counted from 1; those beyond kKindCodeCount have no kind code and pass
        // with either type.
        if (k <= kKindCodeCount && !kindAccepts(argumentKind(d.kinds, k), arg.typeFlags)) return VX_E_CALL_ARG_TYPE;
    }
    // 64-bit elements give the record its alignment and start it zeroed. Each argument adds 16
    // bytes, so three add six elements.
    std::vector<uint64_t> record((sizeof(CallArguments) + 16 * args.size()) / 8, 0);
    auto* ca = reinterpret_cast<CallArguments*>(record.data());
    ca->context = &st->context;
    ca->environment = environment;
    ca->count = n;
    for (int k = 1; k <= n; ++k) {
        CallArgumentSlot* slot = callArgument(ca, k);
        slot->typeFlags = args[static_cast<size_t>(k - 1)].typeFlags;
        // The slot takes the caller's own pointer, so the routine works directly on the caller's
        // variables.
        slot->value = args[static_cast<size_t>(k - 1)].value;
    }
    st->entries->routines[index](ca);
    return 0;
}

int32_t lastReturnCode() {
    CallSessionState* st = g_callState;
    auto* rs = st ? static_cast<CallRoutineSession*>(st->slots[kCallRoutineSessionSlot]) : nullptr;
    // Gives 0 also when no routine has left a status record, so 0 alone does not prove that one
    // ran.
    return rs && rs->status ? rs->status->returnCode : 0;
}

std::string lastMessage() {
    CallSessionState* st = g_callState;
    auto* rs = st ? static_cast<CallRoutineSession*>(st->slots[kCallRoutineSessionSlot]) : nullptr;
    return rs && rs->status ? std::string(rs->status->text, static_cast<size_t>(rs->status->textLength)) : std::string();
}

}  // namespace qelhost::callrt
