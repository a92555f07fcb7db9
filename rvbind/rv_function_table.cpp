// The template of the caller's function table, in slot order.
#include <iterator>
#include "rvbind/rv_forwarders.h"
#include "rvbind/rv_tables.h"

namespace {
constexpr int kSlotCheck[] = {
#define RV_PASS(slot, function, word) slot,
#define RV_FIXED(slot, function, word) slot,
#define RV_OWN(slot, function) slot,
#include "rvbind/rv_slots.def"
#undef RV_PASS
#undef RV_FIXED
#undef RV_OWN
};
// The size is compared first, so the loop cannot read past kSlotCheck, and any row whose slot
// number differs from its position fails the check.
constexpr bool slotsInOrder() {
    if (std::size(kSlotCheck) != kRvFunctionSlots) return false;
    for (int i = 0; i < kRvFunctionSlots; ++i)
        if (kSlotCheck[i] != i) return false;
    return true;
}
static_assert(slotsInOrder());
}  // namespace

// Filled purely by position, with the slot numbers dropped. The assertion above is what guarantees
// that a missing, repeated or swapped row stops the build.
const RvFunctionTable g_rvFunctionTemplate = {{
#define RV_PASS(slot, function, word) reinterpret_cast<void*>(&function),
#define RV_FIXED(slot, function, word) reinterpret_cast<void*>(&function),
#define RV_OWN(slot, function) reinterpret_cast<void*>(&function),
#include "rvbind/rv_slots.def"
#undef RV_PASS
#undef RV_FIXED
#undef RV_OWN
}};
