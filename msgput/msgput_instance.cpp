// msgput's instance, its queue destinations (from a queue URL or from location options), the
// CORRELATIONID option, freeing and termination.
#include <cstring>
#include <string>
#include <string_view>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "common/url.h"
#include "msgput/msgput_records.h"
#include "common/status.h"
#include "msgformat/queue_url.h"

// Sets up the msgput module for its host and manages what belongs to it from start to termination.
// msgputInstantiate creates the instance and fills the host's operation table; through that table
// the host opens locations, sets the CORRELATIONID option, publishes, frees destinations and
// terminates. Opening a location reduces a queue URL, plain text or a set of location options to a
// system word and a queue path, which are stored in a new destination. Destinations and the option
// record are allocated with the instance's allocator, so they must be freed before the instance is
// terminated.
StatusCode msgputPublish(void* instance, PublishRequest* request);

namespace {

// The item size given to freeList for a destination's names, in place of the sizeof used for its
// MIME types; it has to match the size these items were allocated with.
constexpr int32_t kNameItemSize = 120;

// The location options as read. The texts are views into the option list and are used only while
// the location is being opened.
struct LocationValues {
    std::string_view text, manager, queue, system, msmqPath;
    bool hasText = false, hasQueue = false;
    int32_t archiveSelect = 1;
};

// An option without a usable first value gives an empty view, as does a negative length.
std::string_view firstText(const LocationOption* o) {
    if (!o || o->count < 1 || !o->values || !o->values[0] || !o->values[0]->text) return {};
    return std::string_view(o->values[0]->text, static_cast<size_t>(std::max(o->values[0]->length, 0)));
}

LocationOptionList* optionsOf(void* parsed) {
    auto* p = static_cast<ParsedLocation*>(parsed);
    return p && p->main ? p->main->list : nullptr;
}

// A numeric limit of 2,000,000 or more is refused with message 659/392.
StatusCode checkLimit(LocationOptionList* list) {
    for (int32_t i = 0; list && i < list->count; ++i) {
        const LocationOption* o = list->items[i];
        if (!o || o->code != LOC_LIMIT) continue;
        std::string_view t = firstText(o);
        uint64_t value = 0;
        // A limit that is empty or not a number is not an error here; the check simply passes.
        if (t.empty() || vxParseUnsigned(t.data(), static_cast<int32_t>(t.size()), &value) != 0) return 0;
        auto v = static_cast<uint32_t>(static_cast<int32_t>(value));
        // Whole millions are compared, so 1,999,999 gives 1 and passes, while 2,000,000 gives 2
        // and is refused. The first limit option found settles the check.
        if (v == 0 || v / 1000000u <= 1) return 0;
        char a[16] = {}, b[16] = {};
        vxFormatUnsigned(v, a, 12);
        vxFormatUnsigned(1000000, b, 12);
        char text[124];
        int64_t n = 0;
        Insertion ins[] = {insText(a, static_cast<int64_t>(std::strlen(a))), insText(b, static_cast<int64_t>(std::strlen(b)))};
        // If the text cannot be formatted, the error is still returned, with an empty insertion.
        if (vxMessageFormat(PUB_N_LIMIT, ins, 2, text, sizeof text, &n) != 0) n = 0;
        StatusCode st = vxMsgArgsSet({insText(text, n)});
        return st ? st : PUB_E_LIMIT_ISSUED;
    }
    return 0;
}

// Collects the options by their codes. When a text option is repeated the last one wins, whereas
// the first usable archive selection is kept.
StatusCode readLocation(LocationOptionList* list, LocationValues& v) {
    bool selectSeen = false;
    for (int32_t i = 0; list && i < list->count; ++i) {
        const LocationOption* o = list->items[i];
        if (!o) continue;
        switch (o->code) {
            case LOC_LOCATION_TEXT:
                if (o->count >= 1) {
                    v.text = firstText(o);
                    v.hasText = true;
                }
                break;
            case LOC_ARCHIVE_SELECT:
                if (!selectSeen && o->count >= 1 && o->values[0]) {
                    selectSeen = true;
                    int32_t n = o->values[0]->number;
                    if (n != 1 && n != 2) return PUB_E_BAD_FLAG;
                    // The option's values 1 and 2 become 1 and 0, the indexes that archive mode
                    // compares with. Without the option the index is 1.
                    v.archiveSelect = n == 1 ? 1 : 0;
                }
                break;
            case LOC_QUEUE_MANAGER: v.manager = firstText(o); break;
            case LOC_QUEUE_NAME:
                v.queue = firstText(o);
                // Noted apart from the text, because the presence of this option alone makes
                // msgputOpenLocation build the location from options.
                v.hasQueue = o->count >= 1;
                break;
            case LOC_QUEUE_SYSTEM: v.system = firstText(o); break;
            case LOC_MSMQ_PATH: v.msmqPath = firstText(o); break;
            default: break;
        }
    }
    return 0;
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
}

// System word and queue path of a location given as text: a queue URL, else "WORD://PATH",
// else a bare path.
void fromText(HostAllocator* a, std::string_view text, std::string& system, std::string& path) {
    ParsedUrl* url = nullptr;
    if (queueUrlParse(a, text.data(), static_cast<int32_t>(text.size()), &url) == 0) {
        const char* word = url->kind == kUrlMsmq ? "MSMQ" : url->kind == kUrlMqSeries ? "MQSERIES"
                         : url->kind == kUrlMqSeriesC ? "MQSERIES-C" : nullptr;
        if (word) {
            system = word;
            // The path is copied into the string before the parsed URL is freed.
            path.assign(url->queuePath.text, static_cast<size_t>(url->queuePath.length));
            queueUrlFree(url);
            return;
        }
        // Text that parses as a URL of another kind is released here and then treated as plain
        // text below.
        queueUrlFree(url);
    }
    // Without a scheme the system word stays empty and the whole text becomes the path.
    PubUrl split = PubUrl::parse(text);
    if (split.hasScheme) system = trimmed(split.scheme);
    path = trimmed(split.afterScheme());
}

void fromOptions(HostAllocator* a, const LocationValues& v, std::string_view text, std::string& system,
                 std::string& path) {
    // The system name is compared without regard to case. For WebSphere, the location text serves
    // only to tell the MQSERIES-C form from the plain one; the path comes from the options.
    if (pubEqualNoCase(v.system.data(), static_cast<int32_t>(v.system.size()), "WebSphere", 9)) {
        ParsedUrl* url = nullptr;
        system = "MQSERIES";
        if (queueUrlParse(a, text.data(), static_cast<int32_t>(text.size()), &url) == 0) {
            if (url->kind == kUrlMqSeriesC) system = "MQSERIES-C";
            queueUrlFree(url);
        }
        // Manager QM1 and queue ORDERS give QM1:ORDERS; without a manager the path is just ORDERS.
        path = v.manager.empty() ? std::string(v.queue) : std::string(v.manager) + ":" + std::string(v.queue);
    } else if (pubEqualNoCase(v.system.data(), static_cast<int32_t>(v.system.size()), "MSMQ", 4)) {
        system = "MSMQ";
        // An MSMQ path of HOST and a queue ORDERS give HOST\ORDERS.
        path = std::string(v.msmqPath) + "\\" + std::string(v.queue);
    } else {
        system = v.system;
    }
}

// Empty text leaves the output null with length 0, which freeText accepts. Otherwise the copy has
// no terminating zero, and its length is also the size to free it with.
StatusCode copyInto(HostAllocator* a, const std::string& text, char** out, int32_t* length) {
    if (text.empty()) return 0;
    auto* t = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(text.size()), 0));
    if (!t) return PUB_E_NOMEM;
    std::memcpy(t, text.data(), text.size());
    *out = t;
    *length = static_cast<int32_t>(text.size());
    return 0;
}

// Resets pointer and length after freeing, so a second call on the same field does nothing.
void freeText(HostAllocator* a, char*& text, int32_t& length) {
    if (text && length > 0) pubFree(a, text, length, 0);
    text = nullptr;
    length = 0;
}

void freeList(HostAllocator* a, DestinationListItem*& list, int64_t itemSize) {
    while (list) {
        // The successor is read before the item that holds it is freed.
        DestinationListItem* next = list->next;
        if (list->text && list->length > 0) pubFree(a, list->text, list->length, 0);
        pubFree(a, list, itemSize, 0);
        list = next;
    }
}

// Checks and reads the options first and allocates the destination only after that, so a refused
// location leaves nothing to free.
StatusCode msgputOpenLocation(void* instance, void** destinationOut, const char* location, int32_t length,
                              void* parsed) {
    auto* self = static_cast<MsgPutInstance*>(instance);
    HostAllocator* a = self->allocator;
    LocationOptionList* list = optionsOf(parsed);
    if (StatusCode st = checkLimit(list)) return st;
    LocationValues v;
    if (StatusCode st = readLocation(list, v)) return st;
    // A location text option takes precedence over the location argument; a null argument counts
    // as empty.
    std::string_view text = v.hasText ? v.text : std::string_view(location ? location : "", location ? std::max(length, 0) : 0);
    if (!v.hasQueue && text.empty()) return PUB_E_NO_QUEUE;
    std::string system, path;
    if (v.hasQueue) fromOptions(a, v, text, system, path);
    else fromText(a, text, system, path);

    auto* d = static_cast<QueueDestination*>(pubAlloc(a, sizeof(QueueDestination), kAllocZero));
    if (!d) return PUB_E_NOMEM;
    d->allocator = a;
    d->archiveSelect = v.archiveSelect;
    *destinationOut = d;
    // The destination has already been handed to the caller, so if one of these copies fails, the
    // partly filled record can still be freed through msgputFreeDestination. The first failure
    // skips the remaining copies.
    StatusCode st = copyInto(a, system, &d->queueSystem, &d->queueSystemLength);
    if (st == 0) st = copyInto(a, path, &d->queuePath, &d->queuePathLength);
    if (st == 0) st = copyInto(a, system + path, &d->head.location, &d->head.locationLength);
    return st;
}

// The option name must be exactly CORRELATIONID in capitals; any other name is reported as not
// supported. Setting the option again replaces the earlier value.
StatusCode msgputSetOption(void* instance, void** optionSlot, const char* name, int32_t nameLength, const char* value,
                           int32_t valueLength) {
    auto* self = static_cast<MsgPutInstance*>(instance);
    if (nameLength <= 0 || !name) return PUB_E_EMPTY_OPTION;
    if (nameLength != 13 || std::memcmp(name, "CORRELATIONID", 13) != 0) return VX_E_NOT_SUPPORTED;
    // Trailing blanks carry no meaning, as in the retrieval's option (a blank-padded variable):
    // a package published with them could never be selected.
    while (value && valueLength > 0 && value[valueLength - 1] == ' ') --valueLength;
    // Checked after trailing blanks are dropped, so padding does not count towards the limit. A
    // value that is too long is refused before the stored one is touched.
    if (valueLength > qmsg::kMaxCorrelation) return PUB_E_QUEUE_CORRELATION_LONG;
    auto* option = static_cast<CorrelationOption*>(*optionSlot);
    // The record is created on first use and kept in the caller's slot; msgputFreeDestination
    // releases it later.
    if (!option) {
        option = static_cast<CorrelationOption*>(pubAlloc(self->allocator, sizeof(CorrelationOption), kAllocZero));
        if (!option) return PUB_E_NOMEM;
        *optionSlot = option;
    }
    freeText(self->allocator, option->value, option->length);
    // An empty or all-blank value clears the option but keeps its record.
    if (valueLength <= 0 || !value) return 0;
    option->value = static_cast<char*>(pubAlloc(self->allocator, valueLength, 0));
    if (!option->value) return VX_E_NOMEM;
    std::memcpy(option->value, value, static_cast<size_t>(valueLength));
    // Set only after the allocation has succeeded, so that length never describes a missing value.
    option->length = valueLength;
    return 0;
}

StatusCode msgputNotSupported(void*, PublishRequest*, char**, int32_t*) { return VX_E_NOT_SUPPORTED; }

// Frees a chain of destinations and, if given, the option record. Either pointer may be null.
void msgputFreeDestination(void* instance, void* first, void* optionRecord) {
    auto* self = static_cast<MsgPutInstance*>(instance);
    for (auto* d = static_cast<QueueDestination*>(first); d;) {
        // The chain followed here is nextToFree, not the next link used for putting messages. It
        // must be read before the destination is freed.
        auto* next = static_cast<QueueDestination*>(d->head.nextToFree);
        // Memory goes back to the allocator it came from; the instance's allocator serves when the
        // destination names none.
        HostAllocator* a = d->allocator ? d->allocator : self->allocator;
        freeText(a, d->queueSystem, d->queueSystemLength);
        freeText(a, d->queuePath, d->queuePathLength);
        freeText(a, d->head.location, d->head.locationLength);
        freeList(a, d->head.mimeTypes, sizeof(DestinationListItem));
        freeList(a, d->head.names, kNameItemSize);
        pubFree(a, d, sizeof(QueueDestination), 0);
        d = next;
    }
    if (auto* option = static_cast<CorrelationOption*>(optionRecord)) {
        freeText(self->allocator, option->value, option->length);
        pubFree(self->allocator, option, sizeof(CorrelationOption), 0);
    }
}

StatusCode msgputTerminate(void* instance) {
    auto* self = static_cast<MsgPutInstance*>(instance);
    // The allocator is read out first because the instance that holds it is the block being freed.
    HostAllocator* a = self->allocator;
    return pubFree(a, self, sizeof(MsgPutInstance), 0);
}

}  // namespace

// The operation table is filled only after the instance exists, so a failure leaves it untouched.
// A null allocator or table is reported with the same status as a lack of memory.
StatusCode msgputInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return PUB_E_NOMEM;
    auto* self = static_cast<MsgPutInstance*>(pubAlloc(allocator, sizeof(MsgPutInstance), kAllocZero));
    if (!self) return PUB_E_NOMEM;
    self->allocator = allocator;
    auto* ops = static_cast<PublishOps*>(operations);
    // The host passes this pointer back as the first argument of the operations, which cast it to
    // MsgPutInstance.
    ops->instance = self;
    ops->openLocation = msgputOpenLocation;
    ops->setOption = msgputSetOption;
    ops->publish = msgputPublish;
    ops->publishReturnLocation = msgputNotSupported;
    ops->freeDestination = msgputFreeDestination;
    ops->terminate = msgputTerminate;
    return 0;
}
