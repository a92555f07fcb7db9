// msgput's destinations and options, called in-process: URL and plain forms, the location options,
// the numeric limit, the CORRELATIONID option.
#include <cstring>
#include "common/host_services.h"
#include "msgput/msgput_records.h"
#include "common/status.h"
#include "tests/support/host_fixture.h"

// Calls msgput's entry points directly through the PublishOps table that this function fills, with
// no publishing routine in between. The fixture creates an instance for each test; open() turns a
// text, with or without a Location, into a destination, writes its fields out as one string and
// frees it again. Options gather behind the single option_ pointer, which every setOption call
// receives and TearDown releases before it ends the instance.
StatusCode msgputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

struct Item {
    uint32_t code;
    std::string text;
    int32_t number = 0;
};

// A parsed location of single-valued items, laid out as the host lays it out.
class Location {
public:
    // Each vector is filled completely before the address of an element is taken, since a later
    // push_back could move the elements. The texts are reached by reference for the same reason:
    // their pointers must lead into items_, not into a copy. The finished lists point into this
    // object's own members, so it has to stay where it was built and outlive what get() returns.
    explicit Location(std::vector<Item> items) : items_(std::move(items)) {
        for (auto& i : items_) {
            OptionValue v{};
            v.number = i.number;
            v.text = i.text.data();
            v.length = static_cast<int32_t>(i.text.size());
            values_.push_back(v);
        }
        for (size_t k = 0; k < items_.size(); ++k) {
            valuePtrs_.push_back(&values_[k]);
        }
        for (size_t k = 0; k < items_.size(); ++k) {
            LocationOption o{};
            o.code = items_[k].code;
            o.count = 1;
            o.values = &valuePtrs_[k];
            options_.push_back(o);
        }
        for (auto& o : options_) optionPtrs_.push_back(&o);
        list_.count = static_cast<int32_t>(optionPtrs_.size());
        list_.items = optionPtrs_.data();
        holder_.list = &list_;
        parsed_.main = &holder_;
    }
    ParsedLocation* get() { return &parsed_; }

private:
    std::vector<Item> items_;
    std::vector<OptionValue> values_;
    std::vector<OptionValue*> valuePtrs_;
    std::vector<LocationOption> options_;
    std::vector<LocationOption*> optionPtrs_;
    LocationOptionList list_{};
    LocationHolder holder_{};
    ParsedLocation parsed_{};
};

class MsgputOptionsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(msgputInstantiate(control()->hostAllocator, &ops_, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        // Without an instance, set-up failed and there is nothing to release. The option goes
        // through freeDestination with a null destination, and before terminate, because the call
        // still needs the instance.
        if (ops_.instance) {
            ops_.freeDestination(ops_.instance, nullptr, option_);
            ops_.terminate(ops_.instance);
        }
        HostTest::TearDown();
    }
    // System word and path of the destination made from text (and items), or the status.
    std::string open(const std::string& text, std::vector<Item> items = {}, bool parsed = false) {
        Location loc(std::move(items));
        void* out = nullptr;
        StatusCode st = ops_.openLocation(ops_.instance, &out, text.data(), static_cast<int32_t>(text.size()),
                                          parsed ? loc.get() : nullptr);
        if (st) {
            // A refused location must leave the out pointer null, so there is nothing to free on
            // this path.
            EXPECT_EQ(out, nullptr);
            return "status " + std::to_string(st);
        }
        auto* d = static_cast<QueueDestination*>(out);
        // Both texts are read by their lengths, with "" standing in for a null pointer. A plain
        // "Q1" has no system word and gives "|Q1|1".
        std::string r = std::string(d->queueSystem ? d->queueSystem : "", static_cast<size_t>(d->queueSystemLength)) +
                        "|" + std::string(d->queuePath ? d->queuePath : "", static_cast<size_t>(d->queuePathLength)) +
                        "|" + std::to_string(d->archiveSelect);
        // The location in the head must be the system word and the path joined without a
        // separator: "MQSERIES|QM1/ORDERS|1" demands "MQSERIESQM1/ORDERS". The path is cut between
        // the first and the last bar.
        EXPECT_EQ(std::string(d->head.location, static_cast<size_t>(d->head.locationLength)),
                  r.substr(0, r.find('|')) + r.substr(r.find('|') + 1, r.rfind('|') - r.find('|') - 1));
        ops_.freeDestination(ops_.instance, d, nullptr);
        return r;
    }
    StatusCode option(const std::string& name, const std::string& value) {
        return ops_.setOption(ops_.instance, &option_, name.data(), static_cast<int32_t>(name.size()), value.data(),
                              static_cast<int32_t>(value.size()));
    }
    PublishOps ops_{};
    void* option_ = nullptr;
};

std::string status(StatusCode st) { return "status " + std::to_string(st); }

TEST_F(MsgputOptionsTest, DestinationsFromUrlsPlainTextsAndLocationOptions) {
    const struct {
        std::string text;
        std::vector<Item> items;
        bool parsed;
        // Either "system|path|archiveSelect" or the text of a status. Archive select reads 1
        // unless the option is given; 2 turns it into 0 and 3 is refused.
        std::string expected;
    } cases[] = {
        {"mqseries://QM1/ORDERS", {}, false, "MQSERIES|QM1/ORDERS|1"},
        {"MQSERIES-C://QM1:ORDERS", {}, false, "MQSERIES-C|QM1:ORDERS|1"},
        {"msmq://host\\private$\\q", {}, false, "MSMQ|host\\private$\\q|1"},
        {"MSMQ ://  Q1 ", {}, false, "MSMQ|Q1|1"},
        {"Q1", {}, false, "|Q1|1"},
        {"", {{LOC_QUEUE_SYSTEM, "websphere"}, {LOC_QUEUE_MANAGER, "QM1"}, {LOC_QUEUE_NAME, "Q"}}, true, "MQSERIES|QM1:Q|1"},
        {"mqseries-c://x", {{LOC_QUEUE_SYSTEM, "WebSphere"}, {LOC_QUEUE_MANAGER, "QM1"}, {LOC_QUEUE_NAME, "Q"}}, true,
         "MQSERIES-C|QM1:Q|1"},
        {"", {{LOC_QUEUE_SYSTEM, "MSMQ"}, {LOC_QUEUE_NAME, "Q"}}, true, "MSMQ|\\Q|1"},
        {"", {{LOC_QUEUE_SYSTEM, "XYZ"}, {LOC_QUEUE_NAME, "Q"}}, true, "XYZ||1"},
        {"ignored", {{LOC_LOCATION_TEXT, "mqseries://QM2/R"}, {LOC_ARCHIVE_SELECT, "", 2}}, true, "MQSERIES|QM2/R|0"},
        {"x://y", {{LOC_ARCHIVE_SELECT, "", 3}}, true, status(0x80149867u)},
        {"", {}, false, status(0x80149847u)},
        {"Q", {{LOC_LIMIT, "1999999"}}, true, "|Q|1"},
        {"Q", {{LOC_LIMIT, "2000000"}}, true, status(PUB_E_LIMIT_ISSUED)},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.text, c.items, c.parsed), c.expected) << c.text;
}

// The name is matched with its case, and an empty name has a status of its own. The second value
// replaces the first because both calls pass the same option_ address. A value of 257 bytes is
// refused.
TEST_F(MsgputOptionsTest, OnlyCorrelationIdIsKnownAndTheLastValueWins) {
    EXPECT_EQ(option("", "x"), 0x80149848u);
    EXPECT_EQ(option("correlationid", "x"), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(option("QUEUE_TIMEOUT", "5"), VX_E_NOT_SUPPORTED);
    ASSERT_EQ(option("CORRELATIONID", "first"), 0u);
    ASSERT_EQ(option("CORRELATIONID", "second value"), 0u);
    auto* o = static_cast<CorrelationOption*>(option_);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(o->value, static_cast<size_t>(o->length)), "second value");
    EXPECT_EQ(option("CORRELATIONID", std::string(257, 'c')), PUB_E_QUEUE_CORRELATION_LONG);
    EXPECT_EQ(ops_.publishReturnLocation(ops_.instance, nullptr, nullptr, nullptr), VX_E_NOT_SUPPORTED);
}

}  // namespace
