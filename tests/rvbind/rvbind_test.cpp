// The Rendezvous binder, loaded as the deliverable, against stand-in client libraries: the
// order of loading and resolving, every slot of the function table with its arguments, the
// fixed arguments, the failure variants, unload, and calls from several threads.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>
#include "tests/rvbind/standin_recorder.h"
#include "tests/support/host_fixture.h"

namespace {

// What a forwarder answers while no library is loaded. It is compared as a 32-bit value.
constexpr int64_t kNotInitialized = 4;
constexpr char kFolderConfig[] = "QEL_RENDEZVOUS_DIR";

struct EntryName {
    int word;
    const char* name;
    int library;
};
// resolveEvents() finds word w at row w - 2, so the rows have to stand in word order from 2
// without a gap.
const EntryName kEntries[] = {
#define STANDIN(word, name, library) {word, #name, library},
#include "tests/rvbind/standin_names.def"
#undef STANDIN
};

int wordOf(const std::string& name) {
    for (const auto& e : kEntries)
        if (name == e.name) return e.word;
    return -1;
}

// What a slot passes besides the caller's arguments.
enum class Fixed { none, dispatcherCreate, eventDestroy, cmEventDestroy, queueDestroy, waitForever, noWait };

struct SlotCase {
    int slot;
    const char* name;
    Fixed fixed = Fixed::none;
};
// Slot 50 has no row because it is the unload function, which takes no arguments. Up to slot 49
// the row index equals the slot, and from slot 51 on it is one less, so kSlots[64] is slot 65.
// Several slots may share one library function and differ only in what they fix, as 53, 54 and 55
// do.
const SlotCase kSlots[] = {
    {0, "tibrv_Open"}, {1, "tibrv_Close"}, {2, "tibrvTransport_Create"}, {3, "tibrvTransport_Destroy"},
    {4, "tibrvTransport_CreateInbox"}, {5, "tibrvEvent_CreateListener"}, {6, "tibrvMsg_Create"},
    {7, "tibrvMsg_Destroy"}, {8, "tibrvMsg_AddField"}, {9, "tibrvMsg_SetSendSubject"},
    {10, "tibrvMsg_SetReplySubject"}, {11, "tibrvTransport_Send"}, {12, "tibrvMsg_GetByteSize"},
    {13, "tibrvMsg_GetFieldByIndex"}, {14, "tibrvMsg_GetSendSubject"}, {15, "tibrvMsg_GetReplySubject"},
    {16, "tibrvMsg_GetStringEx"}, {17, "tibrvMsg_GetOpaqueEx"}, {18, "tibrvMsg_GetU32Ex"},
    {19, "tibrvMsg_GetU64Ex"}, {20, "tibrvMsg_GetI16Ex"}, {21, "tibrvMsg_GetI32Ex"}, {22, "tibrvMsg_GetI64Ex"},
    {23, "tibrvDispatcher_CreateEx", Fixed::dispatcherCreate}, {24, "tibrvDispatcher_Destroy"},
    {25, "tibrvEvent_DestroyEx", Fixed::eventDestroy}, {26, "tibrvMsg_AddStringEx"},
    {27, "tibrvMsg_AddOpaqueEx"}, {28, "tibrvMsg_AddU32Ex"}, {29, "tibrvMsg_AddU64Ex"},
    {30, "tibrvMsg_AddI16Ex"}, {31, "tibrvMsg_AddI32Ex"}, {32, "tibrvMsg_AddI64Ex"}, {33, "tibrvMsg_AddF64Ex"},
    {34, "tibrvMsg_GetF64Ex"}, {35, "tibrvcmTransport_Create"}, {36, "tibrvcmEvent_CreateListener"},
    {37, "tibrvcmEvent_DestroyEx", Fixed::cmEventDestroy}, {38, "tibrvcmTransport_Destroy"},
    {39, "tibrvcmTransport_AddListener"}, {40, "tibrvcmTransport_AllowListener"},
    {41, "tibrvcmTransport_DisallowListener"}, {42, "tibrvMsg_SetCMTimeLimit"}, {43, "tibrvcmTransport_Send"},
    {44, "tibrvMsg_GetCMSender"}, {45, "tibrvMsg_GetCMSequence"}, {46, "tibrvcmTransport_ConnectToRelayAgent"},
    {47, "tibrvcmTransport_DisconnectFromRelayAgent"}, {48, "tibrvMsg_GetNumFields"},
    {49, "tibrvMsg_GetFieldInstance"}, {51, "tibrvQueue_Create"},
    {52, "tibrvQueue_DestroyEx", Fixed::queueDestroy}, {53, "tibrvQueue_TimedDispatch", Fixed::waitForever},
    {54, "tibrvQueue_TimedDispatch", Fixed::noWait}, {55, "tibrvQueue_TimedDispatch"},
    {56, "tibrvQueue_SetPriority"}, {57, "tibrvQueueGroup_Add"}, {58, "tibrvQueueGroup_Create"},
    {59, "tibrvQueueGroup_Destroy"}, {60, "tibrvQueueGroup_TimedDispatch", Fixed::waitForever},
    {61, "tibrvQueueGroup_TimedDispatch", Fixed::noWait}, {62, "tibrvQueueGroup_TimedDispatch"},
    {63, "tibrvQueue_GetCount"}, {64, "tibrvMsg_Detach"}, {65, "tibrvMsg_ConvertToString"},
    {66, "tibrvcmEvent_SetExplicitConfirm"}, {67, "tibrvcmEvent_ConfirmMsg"},
};
// 68 slots less the unload slot.
static_assert(std::size(kSlots) == 67);

// The caller's arguments for one call: distinct in both halves of every word.
struct Arguments {
    int64_t ints[kStandInInts];
    double reals[kStandInReals];
};
// The parts of an integer occupy separate bits: slot 8, index 0, salt 0 gives 0x8000080100000800.
// The top bit makes each one negative, and both halves depend on the slot, so a truncated or
// extended argument shows up. A salt has to stay below 65536, or it would run into the index in
// the upper half.
Arguments argumentsFor(int slot, int salt = 0) {
    Arguments a{};
    for (int k = 0; k < kStandInInts; ++k)
        a.ints[k] = static_cast<int64_t>(0x8000000000000000ull | uint64_t(slot) << 40 | uint64_t(k + 1) << 32 |
                                         uint64_t(salt) << 16 | uint64_t(slot) << 8 | uint64_t(k));
    // Slot 8, index 2, salt 0 gives 8002.125. The largest salt used here, 39999, adds about 0.04,
    // too little to reach the next index.
    for (int k = 0; k < kStandInReals; ++k) a.reals[k] = slot * 1000.0 + k + 0.125 + salt * 1e-6;
    return a;
}

// One signature serves all slots, whatever their real parameters are. Ten integers and ten doubles
// are more than the argument registers of the usual 64-bit Linux calling conventions hold, so the
// last of each kind travel on the stack.
int64_t callGeneric(void* fn, const Arguments& a) {
    auto f = reinterpret_cast<StandInFn>(fn);
    return f(a.ints[0], a.ints[1], a.ints[2], a.ints[3], a.ints[4], a.ints[5], a.ints[6], a.ints[7], a.ints[8],
             a.ints[9], a.reals[0], a.reals[1], a.reals[2], a.reals[3], a.reals[4], a.reals[5], a.reals[6],
             a.reals[7], a.reals[8], a.reals[9]);
}

// Comparing bits lets a NaN equal itself and tells -0.0 from 0.0, neither of which == on doubles
// does.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// What the library function should have received from a slot called with `a`.
void expectArrived(const SlotCase& c, const Arguments& a, const StandInCall& got, int64_t result) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(c.slot) + " " + c.name);
    // A fatal failure leaves only this helper, and the calling test goes on with its next step.
    ASSERT_NE(got.name, nullptr);
    EXPECT_STREQ(got.name, c.name);
    EXPECT_EQ(got.word, wordOf(c.name));
    EXPECT_EQ(got.ints[0], a.ints[0]);
    switch (c.fixed) {
        case Fixed::none:
            // A slot that fixes nothing has to hand on all twenty arguments and the full 64-bit
            // result, so this case returns before the narrower result check at the end.
            for (int k = 0; k < kStandInInts; ++k) EXPECT_EQ(got.ints[k], a.ints[k]) << "integer " << k;
            for (int k = 0; k < kStandInReals; ++k) EXPECT_EQ(bits(got.reals[k]), bits(a.reals[k])) << "real " << k;
            EXPECT_EQ(result, standinResult(got.word));
            return;
        case Fixed::dispatcherCreate:
            EXPECT_EQ(got.ints[1], a.ints[1]);
            // The caller passes no -1.0, since argumentsFor() makes positive doubles only. It has
            // to come from the forwarder.
            EXPECT_EQ(got.reals[0], -1.0);
            break;
        case Fixed::eventDestroy:
            EXPECT_EQ(got.ints[1], 0);
            break;
        case Fixed::cmEventDestroy:
            // Only the low half counts for a 32-bit argument, because the upper half of its
            // register is not defined.
            EXPECT_EQ(static_cast<int32_t>(got.ints[1]), static_cast<int32_t>(a.ints[1]));
            EXPECT_EQ(got.ints[2], 0);
            break;
        case Fixed::queueDestroy:
            EXPECT_EQ(got.ints[1], 0);
            EXPECT_EQ(got.ints[2], 0);
            break;
        case Fixed::waitForever:
            EXPECT_EQ(got.reals[0], -1.0);
            break;
        case Fixed::noWait:
            // By bits, so that -0.0 is not taken for the zero timeout.
            EXPECT_EQ(bits(got.reals[0]), bits(0.0));
            break;
    }
    // Slots with fixed arguments are held to a 32-bit result, whose upper half may be anything.
    EXPECT_EQ(static_cast<int32_t>(result), static_cast<int32_t>(standinResult(got.word)));
}

// The names in the order the binder must resolve them: words 2-38, 52-60, 39-51, 61-64.
std::vector<std::string> resolveEvents() {
    std::vector<std::string> out;
    // The ranges cover 37, 9, 13 and 4 words, 63 names in all. Words 0 and 1 of the table have no
    // name to resolve.
    for (auto [first, last] : {std::pair{2, 38}, {52, 60}, {39, 51}, {61, 64}})
        for (int w = first; w <= last; ++w) out.push_back(std::string("resolve ") + kEntries[w - 2].name);
    return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every allocation fails, and giving a block back does nothing.
struct NullAllocator : HostAllocator {
    NullAllocator() : HostAllocator{[](HostAllocator*, int64_t, uint32_t) -> void* { return nullptr; },
                                    [](HostAllocator*, void*, int64_t, uint32_t) {}} {}
};

class RvbindTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        HostModule* module = nullptr;
        void* entry = nullptr;
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test calls a
        // null instantiate_.
        ASSERT_EQ(qelhost::loadModuleEntry("rvbind", &module, &entry), 0u);
        instantiate_ = reinterpret_cast<StatusCode (*)(void*)>(entry);
        useVariant("complete");
        standinClearEvents();
    }

    // Has to be called before the instantiate() it is meant for.
    static void useVariant(const std::string& variant) {
        qelhost::setConfigValue(kFolderConfig, std::string(RV_VARIANTS_DIR) + "/" + variant);
    }

    // Instantiates into a fresh buffer that has room beyond the 68 slots.
    StatusCode instantiate() {
        // The buffer's own address serves as the marker. Two slots left unwritten would both hold
        // it and fail the pairwise comparison in expectWholeTable(), and the two places past the
        // table have to hold it still.
        buffer_.fill(&buffer_);
        return instantiate_(buffer_.data());
    }
    void* slot(int n) const { return buffer_[n]; }
    // The slot pointer stays in buffer_ after an unload, which lets tests call unload again.
    StatusCode unload() const { return reinterpret_cast<StatusCode (*)()>(slot(50))(); }
    // Null when no table is allocated. After a failed load the table is there with all its words
    // null, so tests have to tell the two states apart.
    void** entryTable() { return static_cast<void**>(control()->processContext->rvbindTable); }

    void expectWholeTable() {
        for (int n = 0; n < 68; ++n) EXPECT_NE(slot(n), nullptr) << "slot " << n;
        for (int n = 68; n < 70; ++n) EXPECT_EQ(buffer_[n], &buffer_) << "beyond the table at " << n;
        // Even slots that lead to the same library function need a forwarder of their own, since
        // each adds different arguments.
        for (int a = 0; a < 68; ++a)
            for (int b = a + 1; b < 68; ++b) EXPECT_NE(slot(a), slot(b)) << "slots " << a << " and " << b;
    }
    void expectNotInitialized() {
        // Calls every forwarder but unload, with ordinary arguments. This works after an unload
        // too, because the pointers in buffer_ lead into the binder and not into the libraries.
        for (const SlotCase& c : kSlots)
            EXPECT_EQ(static_cast<int32_t>(callGeneric(slot(c.slot), argumentsFor(c.slot))), kNotInitialized)
                << "slot " << c.slot;
    }

    StatusCode (*instantiate_)(void*) = nullptr;
    // 68 slots and two places behind them that the binder must not write.
    std::array<void*, 70> buffer_{};
};

TEST_F(RvbindTest, LoadsBothLibrariesAndResolvesEveryNameInOrder) {
    ASSERT_EQ(instantiate(), 0u);
    expectWholeTable();
    EXPECT_EQ(standinEvents(), joined({{"load libtibrv", "load libtibrvcm"}, resolveEvents()}));
    void** words = entryTable();
    ASSERT_NE(words, nullptr);
    // All 65 words are set, including words 0 and 1, which are not among the resolved names.
    for (int w = 0; w < 65; ++w) EXPECT_NE(words[w], nullptr) << "word " << w;
    EXPECT_TRUE(host().issuedMessages().empty());

    standinClearEvents();
    EXPECT_EQ(unload(), 0u);
    // The libraries are released in the order they were loaded, not in reverse.
    EXPECT_EQ(standinEvents(), (std::vector<std::string>{"unload libtibrv", "unload libtibrvcm"}));
    EXPECT_EQ(entryTable(), nullptr);
}

TEST_F(RvbindTest, EverySlotReachesItsFunctionWithTheArgumentsIntact) {
    ASSERT_EQ(instantiate(), 0u);
    for (const SlotCase& c : kSlots) {
        Arguments a = argumentsFor(c.slot);
        int64_t result = callGeneric(slot(c.slot), a);
        // The record holds only the latest call, so it has to be read before the next slot is
        // called.
        expectArrived(c, a, standinLastCall(), result);
    }
    EXPECT_EQ(unload(), 0u);
}

// 32-bit, 64-bit and pointer arguments mixed, on the stack as well as in registers, and
// doubles that must keep their exact bits.
TEST_F(RvbindTest, MixedWidthsAndSpecialDoublesPassThrough) {
    using Mixed = int64_t (*)(int32_t, int64_t, const void*, uint32_t, int32_t, int64_t, int32_t, const void*,
                              uint32_t, int64_t, double, double, double, double, double, double, double, double,
                              double, double);
    ASSERT_EQ(instantiate(), 0u);
    const char marker[] = "x";
    // Values that a conversion or an arithmetic step on the way could change: a negative zero, a
    // NaN, the smallest denormal and both ends of the range.
    const double reals[10] = {-0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::denorm_min(), 1e308, -2.5, 3.0, 4.0,
                              std::numeric_limits<double>::lowest(), 0.1};
    // All four are slots without fixed arguments, so all twenty values have to come through.
    for (int s : {8, 33, 43, 67}) {
        auto f = reinterpret_cast<Mixed>(slot(s));
        int64_t result = f(-5, INT64_MIN, marker, 0xDEADBEEFu, INT32_MAX, -2, INT32_MIN, &marker, 7u, INT64_MAX,
                           reals[0], reals[1], reals[2], reals[3], reals[4], reals[5], reals[6], reals[7], reals[8],
                           reals[9]);
        StandInCall got = standinLastCall();
        SCOPED_TRACE(s);
        EXPECT_EQ(result, standinResult(got.word));
        EXPECT_EQ(static_cast<int32_t>(got.ints[0]), -5);
        EXPECT_EQ(got.ints[1], INT64_MIN);
        EXPECT_EQ(got.ints[2], reinterpret_cast<intptr_t>(marker));
        // The top bit of 0xDEADBEEF is set, so sign and zero extension would give different 64-bit
        // values. Narrow arguments are therefore compared at their own width.
        EXPECT_EQ(static_cast<uint32_t>(got.ints[3]), 0xDEADBEEFu);
        EXPECT_EQ(static_cast<int32_t>(got.ints[4]), INT32_MAX);
        EXPECT_EQ(got.ints[5], -2);
        EXPECT_EQ(static_cast<int32_t>(got.ints[6]), INT32_MIN);
        // An array and its first element share one address, so arguments 2 and 7 carry the same
        // value.
        EXPECT_EQ(got.ints[7], reinterpret_cast<intptr_t>(&marker));
        EXPECT_EQ(static_cast<uint32_t>(got.ints[8]), 7u);
        EXPECT_EQ(got.ints[9], INT64_MAX);
        for (int k = 0; k < 10; ++k) EXPECT_EQ(bits(got.reals[k]), bits(reals[k])) << "real " << k;
    }
    EXPECT_EQ(unload(), 0u);
}

// Each failure leaves the whole function table with the caller, no library loaded, every word
// of the entry table clear, forwarders that answer "not initialized", and no message.
TEST_F(RvbindTest, FailedLoadsReleaseEverythingAndForwardersRefuse) {
    std::vector<std::string> allButLast = resolveEvents();
    // The third variant lacks the name resolved last, word 64, so 62 names are resolved before the
    // load is given up.
    allButLast.pop_back();
    struct Case {
        const char* variant;
        std::vector<std::string> events;
    };
    // The cases stop at successive points: no library found, the second one missing, and both
    // loaded with one name missing. Whatever was loaded by then has to be unloaded again.
    const Case cases[] = {
        {"none", {}},
        {"main_only", {"load libtibrv", "unload libtibrv"}},
        {"cm_missing_last",
         joined({{"load libtibrv", "load libtibrvcm"}, allButLast, {"unload libtibrv", "unload libtibrvcm"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        useVariant(c.variant);
        standinClearEvents();
        EXPECT_EQ(instantiate(), RVBIND_E_LOAD_FAILED);
        expectWholeTable();
        EXPECT_EQ(standinEvents(), c.events);
        void** words = entryTable();
        // Unlike after a failed allocation, the table itself remains, and the unload below
        // releases it.
        ASSERT_NE(words, nullptr);
        for (int w = 0; w < 65; ++w) EXPECT_EQ(words[w], nullptr) << "word " << w;
        expectNotInitialized();
        EXPECT_TRUE(host().issuedMessages().empty());

        standinClearEvents();
        EXPECT_EQ(unload(), 0u);
        EXPECT_TRUE(standinEvents().empty());   // nothing left to release
        EXPECT_EQ(entryTable(), nullptr);
    }
}

TEST_F(RvbindTest, FailingAllocatorLoadsNothingAndKeepsTheTable) {
    NullAllocator failing;
    HostAllocator* real = control()->hostAllocator;
    // The failing allocator is in place for this one call and is taken out before anything is
    // checked. It lives on this test's stack, so the host must not keep a pointer to it.
    control()->hostAllocator = &failing;
    EXPECT_EQ(instantiate(), VX_E_NOMEM);
    control()->hostAllocator = real;
    expectWholeTable();
    // No load event means the table's memory is asked for before any library is opened.
    EXPECT_TRUE(standinEvents().empty());
    EXPECT_EQ(entryTable(), nullptr);
    expectNotInitialized();   // no table yet
    EXPECT_EQ(unload(), 0u);

    ASSERT_EQ(instantiate(), 0u);
    void** loaded = entryTable();
    standinClearEvents();
    control()->hostAllocator = &failing;
    EXPECT_EQ(instantiate(), VX_E_NOMEM);
    control()->hostAllocator = real;
    // The first table survives a failed second instantiate: same address, nothing unloaded. The
    // new block therefore has to be obtained before the old table is given up.
    EXPECT_EQ(entryTable(), loaded);
    EXPECT_TRUE(standinEvents().empty());
    Arguments a = argumentsFor(0);
    // The comma makes the call first and then reads its record. The call's own result is dropped,
    // and the expected result of word 2 stands in its place.
    expectArrived(kSlots[0], a, (callGeneric(slot(0), a), standinLastCall()), standinResult(2));
    EXPECT_EQ(unload(), 0u);
}

TEST_F(RvbindTest, UnloadWithoutTableOrTwiceAnswersZero) {
    ASSERT_EQ(instantiate(), 0u);
    EXPECT_EQ(unload(), 0u);
    standinClearEvents();
    EXPECT_EQ(unload(), 0u);
    EXPECT_TRUE(standinEvents().empty());
    expectNotInitialized();   // after unload
}

// A second instantiate releases the first table and its loads; one unload then leaves nothing
// behind (the session end reports any block still held).
TEST_F(RvbindTest, SecondInstantiateReleasesTheFirst) {
    ASSERT_EQ(instantiate(), 0u);
    standinClearEvents();
    ASSERT_EQ(instantiate(), 0u);
    // The old libraries go before the new ones are loaded, so the log starts with the two unloads.
    EXPECT_EQ(standinEvents(), joined({{"unload libtibrv", "unload libtibrvcm", "load libtibrv", "load libtibrvcm"},
                                       resolveEvents()}));
    Arguments a = argumentsFor(65);
    int64_t result = callGeneric(slot(65), a);
    expectArrived(kSlots[64], a, standinLastCall(), result);
    EXPECT_EQ(unload(), 0u);
    EXPECT_EQ(entryTable(), nullptr);
}

// Makes 40000 calls on one loaded table. Failures are counted in an atomic and reported once,
// after the threads have ended.
TEST_F(RvbindTest, EightThreadsCallForwardersAtOnce) {
    ASSERT_EQ(instantiate(), 0u);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Threads start seven rows apart and wrap at 67: thread 1 starts at row 7 and
                // reaches row 0 when i is 60. Each thread passes every row at least 74 times.
                const SlotCase& c = kSlots[(t * 7 + i) % std::size(kSlots)];
                // No two calls share a salt. Thread 7 ends at 39999, which still fits the 16 bits
                // argumentsFor() has for it.
                Arguments a = argumentsFor(c.slot, t * 5000 + i);
                int64_t result = callGeneric(slot(c.slot), a);
                // The checks below hold only if a thread reads its own last call and not that of
                // another thread.
                StandInCall got = standinLastCall();
                bool ok = got.word == wordOf(c.name) && got.ints[0] == a.ints[0] &&
                          static_cast<int32_t>(result) == static_cast<int32_t>(standinResult(got.word));
                // The last integer and the last double travel on the stack. They are checked only
                // where the slot hands on everything.
                if (c.fixed == Fixed::none)
                    ok = ok && got.ints[9] == a.ints[9] && bits(got.reals[9]) == bits(a.reals[9]);
                if (!ok) ++mismatches;
            }
        });
    }
    // All threads have to end before the unload, which takes away the libraries they call into.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(unload(), 0u);
}

// Without a configured folder the libraries come from the loader's search path: found in a
// child process started with the stand-ins' folder on it, not found here.
TEST_F(RvbindTest, LoaderSearchPathWhenNoFolderIsConfigured) {
    qelhost::setConfigValue(kFolderConfig, "");
    // The variable marks the child process. Returning here also keeps the child from starting
    // another one.
    if (std::getenv("RVBIND_TEST_ON_SEARCH_PATH")) {
        EXPECT_EQ(instantiate(), 0u);
        EXPECT_EQ(unload(), 0u);
        return;
    }
    EXPECT_EQ(instantiate(), RVBIND_E_LOAD_FAILED);
    EXPECT_EQ(unload(), 0u);
    // A Linux path that leads to the running test program, so the child is the same binary.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The loader reads LD_LIBRARY_PATH when a process starts, so setting it in this process would
    // come too late. The filter names this very test and has to change along with its name.
    std::string command = "RVBIND_TEST_ON_SEARCH_PATH=1 LD_LIBRARY_PATH='" + std::string(RV_VARIANTS_DIR) +
                          "/complete' '" + self +
                          "' --gtest_filter=RvbindTest.LoaderSearchPathWhenNoFolderIsConfigured >/dev/null 2>&1";
    // The child's output is discarded, so its exit status is all that tells of a failure there.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
