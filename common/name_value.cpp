// Name/value list parser: the text is transcoded to UTF-16, split into items in a temporary
// pool, and each item transcoded back into a record from the caller's allocator.
#include "common/name_value.h"
#include <cstring>
#include <type_traits>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "common/wide_text.h"

namespace {

// A read value other than 0 keeps a bad character a failure, as does a setting that cannot be
// read.
constexpr int32_t kSettingKeepConverted = 4506;   // 0: go on with the part converted before a bad character
// The sizeless flag pairs with pubFreeNameValueList, which frees a record with size 0 and the same
// flag.
constexpr uint32_t kRecordAllocFlags = kAllocZero | kAllocSizeless;

// --- items in the temporary pool ---------------------------------------------------------

struct Slice {
    // Start and length count UTF-16 units from the beginning of the text. Enclosing quotes lie
    // outside the range; quote is 0 for an unquoted value.
    int64_t start;
    int64_t length;
    char16_t quote;
};

// One name with its values. It is allocated with as many trailing slots as count needs, so
// sizeof(Item) is not its size and a copy by value would lose slots.
struct Item {
    Item* next;
    int64_t nameStart;
    int64_t nameLength;
    int32_t count;
    char16_t group;
    Slice values[1];
};

constexpr bool isQuote(char16_t c) { return c == u'\'' || c == u'"'; }
constexpr StatusCode quoteStatus(char16_t q) { return q == u'\'' ? NV_E_QUOTE_SINGLE : NV_E_QUOTE_DOUBLE; }

class Parser {
public:
    Parser(MemPool* pool, char16_t* units, int64_t count, uint32_t flags)
        : pool_(pool), u_(units), n_(count), flags_(flags) {}

    // Reads names from left to right and appends an item for each; the first error ends the parse
    // with the earlier items still linked. Names are upper-cased inside the text buffer itself, so
    // the later transcoding picks up the folded form.
    StatusCode run(Item** first) {
        *first = nullptr;
        last_ = first;
        int64_t p = 0, end = n_;
        if (end == 0) return 0;
        // A text that starts with a quote must end with the same one, and the pair is stripped. A
        // lone quote needs the end < 2 test, since it would otherwise match itself.
        if (isQuote(u_[0])) {
            if (end < 2 || u_[end - 1] != u_[0]) return quoteStatus(u_[0]);
            p = 1;
            --end;
        }
        end_ = end;
        for (;;) {
            while (p < end_ && u_[p] == u' ') ++p;
            if (p >= end_) return 0;
            const int64_t nameStart = p;
            while (p < end_ && u_[p] != u' ' && u_[p] != u'=') ++p;
            // Only a '=' can stop the scan at its first character, as in "=5".
            if (p == nameStart) return NV_E_NO_NAME;
            const int64_t nameLength = p - nameStart;
            if (!(flags_ & kNvKeepCase)) pubUpcaseW(u_ + nameStart, nameLength);

            if (flags_ & kNvRawRest) {
                // The blank or '=' that ended the name is dropped and the rest stays unparsed:
                // "a=b c=(1" gives a the value "b c=(1". "a=" gives one empty value, "a" gives
                // none.
                Slice rest{p + 1, end_ - (p + 1), 0};
                return add(nameStart, nameLength, 0, p < end_ ? &rest : nullptr, p < end_ ? 1 : 0);
            }
            while (p < end_ && u_[p] == u' ') ++p;
            // The name has no value, and p already stands on the next name: "a b=1" gives a with
            // count 0, then b.
            if (p >= end_ || u_[p] != u'=') {
                if (StatusCode st = add(nameStart, nameLength, 0, nullptr, 0)) return st;
                continue;
            }
            ++p;
            while (p < end_ && u_[p] == u' ') ++p;
            // Blanks after '=' are skipped, so "a= b" gives b and only the end of the text makes
            // the value missing.
            if (p >= end_) return NV_E_MISSING_VALUE;
            if (StatusCode st = value(nameStart, nameLength, p)) return st;
        }
    }

private:
    bool isOpener(char16_t c) const {
        return c == u'(' || c == u'[' || (c == u'{' && !(flags_ & kNvPlainBraces));
    }
    bool isCloser(char16_t c) const {
        return c == u')' || c == u']' || (c == u'}' && !(flags_ & kNvPlainBraces));
    }
    static char16_t closerOf(char16_t opener) {
        return opener == u'(' ? u')' : opener == u'[' ? u']' : u'}';
    }

    // One value at p; p moves past it.
    StatusCode value(int64_t nameStart, int64_t nameLength, int64_t& p) {
        const char16_t c = u_[p];
        if (isQuote(c)) {
            // The value ends at the next quote of the same kind, which has no escape; the other
            // kind is plain text inside. An empty pair gives one value of length 0.
            int64_t close = p + 1;
            while (close < end_ && u_[close] != c) ++close;
            if (close >= end_) return quoteStatus(c);
            Slice v{p + 1, close - p - 1, c};
            p = close + 1;
            return add(nameStart, nameLength, 0, &v, 1);
        }
        if (isOpener(c)) return group(nameStart, nameLength, p);
        if (c == u',') return NV_E_LEADING_COMMA;
        if (isCloser(c)) return NV_E_UNEXPECTED_CLOSE;
        // An unquoted value ends only at a blank or the end, so later commas and brackets belong
        // to it: "a=1,2)" gives "1,2)".
        const int64_t start = p;
        while (p < end_ && u_[p] != u' ') ++p;
        Slice v{start, p - start, 0};
        return add(nameStart, nameLength, 0, &v, 1);
    }

    // Finds the closer, counts the values, allocates an item with exactly that many slots, then
    // splits again to fill them. p moves only on success.
    StatusCode group(int64_t nameStart, int64_t nameLength, int64_t& p) {
        const char16_t opener = u_[p];
        const char16_t closer = closerOf(opener);
        const int64_t contentStart = p + 1;
        int64_t i = contentStart;
        while (i < end_ && u_[i] == u' ') ++i;
        if (i >= end_) return NV_E_MISSING_VALUE;
        // The first closer that is not inside a quoted value.
        int64_t close = -1;
        bool atValueStart = true;
        for (i = contentStart; i < end_; ++i) {
            const char16_t c = u_[i];
            // A quote opens a quoted value only where a value starts; in (it's) it is an ordinary
            // character. Closers inside a quoted value are jumped over, so (')' b) closes at the
            // last bracket.
            if (atValueStart && isQuote(c)) {
                int64_t q = i + 1;
                while (q < end_ && u_[q] != c) ++q;
                if (q >= end_) return quoteStatus(c);
                i = q;
                atValueStart = false;
                continue;
            }
            if (c == closer) {
                close = i;
                break;
            }
            atValueStart = c == u' ' || c == u',';
        }
        if (close < 0) return NV_E_UNCLOSED_GROUP;

        int32_t count = 0;
        if (StatusCode st = split(contentStart, close, nullptr, count)) return st;
        if (count == 0) {
            // "( )" holds only blanks and is a missing value; "()" and "(,)" are empty groups.
            bool blanks = close > contentStart;
            for (int64_t k = contentStart; k < close && blanks; ++k) blanks = u_[k] == u' ';
            return blanks ? NV_E_MISSING_VALUE : NV_E_EMPTY_GROUP;
        }
        Item* item = nullptr;
        if (StatusCode st = newItem(nameStart, nameLength, opener, count, &item)) return st;
        int32_t filled = 0;
        // Same range and same text as the counting pass, so this one cannot fail and fills exactly
        // count slots.
        split(contentStart, close, item->values, filled);
        if (count == 1 && item->values[0].quote == 0) {
            // A lone token runs to the first blank: a stray comma after it stays with it.
            Slice& v = item->values[0];
            // For (a,) split gave length 1 and this widens it to 2; in (a ,) the blank stops it
            // and the value stays "a".
            int64_t e = v.start;
            while (e < close && u_[e] != u' ') ++e;
            v.length = e - v.start;
        }
        p = close + 1;
        return 0;
    }

    // Values of a group's content, separated by blanks, commas or both.
    StatusCode split(int64_t from, int64_t to, Slice* out, int32_t& count) const {
        // With out null this only counts; otherwise out needs a slot for each value counted
        // before. Runs of separators collapse, so "a,,b" gives two values, not three.
        count = 0;
        int64_t i = from;
        while (i < to) {
            const char16_t c = u_[i];
            if (c == u' ' || c == u',') {
                ++i;
                continue;
            }
            if (isQuote(c)) {
                int64_t q = i + 1;
                while (q < to && u_[q] != c) ++q;
                if (q >= to) return quoteStatus(c);
                if (out) out[count] = Slice{i + 1, q - i - 1, c};
                ++count;
                i = q + 1;
                continue;
            }
            const int64_t start = i;
            while (i < to && u_[i] != u' ' && u_[i] != u',') {
                if (isOpener(u_[i])) return NV_E_NESTED_GROUP;
                // A closer of another kind gets here, as in (a]), because the search in group
                // stops only at the group's own.
                if (isCloser(u_[i])) return NV_E_UNCLOSED_GROUP;
                ++i;
            }
            if (out) out[count] = Slice{start, i - start, 0};
            ++count;
        }
        return 0;
    }

    StatusCode newItem(int64_t nameStart, int64_t nameLength, char16_t group, int32_t count, Item** out) {
        // The struct already holds one slot, so counts 0 and 1 take the same size. Three values
        // take 32 + 3 * 24 = 104 bytes, which carve rounds up to 112.
        const int64_t size = static_cast<int64_t>(offsetof(Item, values)) +
                             static_cast<int64_t>(sizeof(Slice)) * (count > 1 ? count : 1);
        auto* item = static_cast<Item*>(carve(size));
        if (!item) return PUB_CB_NOMEM;
        item->next = nullptr;
        item->nameStart = nameStart;
        item->nameLength = nameLength;
        item->count = count;
        item->group = group;
        *last_ = item;
        // last_ is the link to fill next, at first the head given to run, so items stay in text
        // order. The value slots are still unset here; add and group fill them.
        last_ = &item->next;
        *out = item;
        return 0;
    }

    // Items are carved from large pool blocks: one pool call per many items.
    void* carve(int64_t size) {
        size = (size + 15) & ~int64_t{15};
        if (size > slabLeft_) {
            // An item over 64 KiB gets a slab of its own size. What is left of the previous slab
            // is given up until the pool is destroyed.
            const int64_t slab = size > kSlabSize ? size : kSlabSize;
            slab_ = static_cast<char*>(pool_->alloc(pool_, slab, 0));
            if (!slab_) {
                // With nothing left on record, a later call asks the pool again instead of carving
                // from a null slab.
                slabLeft_ = 0;
                return nullptr;
            }
            slabLeft_ = slab;
        }
        void* block = slab_;
        slab_ += size;
        slabLeft_ -= size;
        return block;
    }

    StatusCode add(int64_t nameStart, int64_t nameLength, char16_t group, const Slice* values, int32_t count) {
        Item* item = nullptr;
        if (StatusCode st = newItem(nameStart, nameLength, group, count, &item)) return st;
        for (int32_t k = 0; k < count; ++k) item->values[k] = values[k];
        return 0;
    }

    MemPool* pool_;
    char16_t* u_;
    int64_t n_;
    // End of the part being parsed: n_, or one less when quotes enclose the whole text.
    int64_t end_ = 0;
    uint32_t flags_;
    Item** last_ = nullptr;
    static constexpr int64_t kSlabSize = 64 * 1024;
    char* slab_ = nullptr;
    int64_t slabLeft_ = 0;
};

// --- conversions ---------------------------------------------------------------------------

struct PoolGuard {
    MemPool* pool = nullptr;
    // Releases the units, the slabs and their items together; none of them is freed alone. The
    // pool is still null if its creation failed.
    ~PoolGuard() {
        if (pool) pool->destroy(pool);
    }
};

// Reports a conversion or parse failure through an anonymous journal and answers with the
// journal's view of it: its last status when the journal is live (0 read as no memory), else
// VX_E_BAD_OBJECT; no journal, or a log that fails, is a lack of memory.
StatusCode reportFailure(StatusCode status) {
    Journal* journal = vxJournalOpen(nullptr, nullptr);
    if (!journal) return VX_E_NOMEM;
    StatusCode result = VX_E_NOMEM;
    if (pubJournalMessage(journal, 4, status) == 0) {
        result = VX_E_BAD_OBJECT;
        if (journal->stamp == kJournalStamp) {
            StatusCode last = 0;
            StatusCode st = journal->lastStatus(journal, &last);
            result = st != 0 ? st : last != 0 ? last : VX_E_NOMEM;
        }
    }
    journal->release(journal);
    return result;
}

// Plain ASCII is the same characters in UTF-8, Latin-1 and UTF-16: such a text (the usual
// property text) needs no converter.
bool asciiSession() {
    int32_t e = qelControl()->locale->sessionEncoding;
    return e == kEncodingUtf8 || e == kEncodingLatin1;
}

template <typename Unit>
bool allAscii(const Unit* text, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(text[i])) >= 0x80) return false;
    return true;
}

// The session text as UTF-16 in the pool.
StatusCode toUtf16(MemPool* pool, const char* text, int64_t length, char16_t** outUnits, int64_t* outCount) {
    TextConverter* conv = qelControl()->locale->toUtf16;
    // Two bytes per input byte are enough for UTF-8, where even a four-byte character gives just
    // two UTF-16 units.
    int64_t capacity = 2 * length;
    auto* buffer = static_cast<char16_t*>(pool->alloc(pool, capacity > 0 ? capacity : 2, 0));
    if (!buffer) return VX_E_NOMEM;
    *outUnits = buffer;
    *outCount = 0;
    if (length == 0) return 0;
    if (asciiSession() && allAscii(text, length)) {
        for (int64_t i = 0; i < length; ++i) buffer[i] = static_cast<char16_t>(text[i]);
        *outCount = length;
        return 0;
    }
    int64_t produced = 0, consumed = 0;
    StatusCode st = conv->convert(conv, text, length, buffer, capacity, &produced, &consumed);
    // At most two retries, each from the start of the text with twice the room: 10 bytes of input
    // try 20, 40, then 80 bytes.
    for (int grow = 0; statusIs(st, VX_E_BUFFER_SMALL) && grow < 2; ++grow) {
        capacity *= 2;
        auto* bigger = static_cast<char16_t*>(pool->realloc(pool, buffer, capacity, 0));
        if (!bigger) return VX_E_NOMEM;
        buffer = bigger;
        *outUnits = buffer;
        st = conv->convert(conv, text, length, buffer, capacity, &produced, &consumed);
    }
    // More than one byte produced means at least one whole UTF-16 unit to keep. keep starts at -1,
    // so only a setting really read as 0 turns the failure into success.
    if (st != 0 && (statusIs(st, VX_E_BAD_CHAR) || statusIs(st, VX_E_PARTIAL_CHAR)) && produced > 1) {
        int64_t keep = -1;
        if (vxSettingGet(kSettingKeepConverted, &keep) == 0 && keep == 0) st = 0;
    }
    if (st != 0) return reportFailure(st);
    *outCount = produced / 2;
    return 0;
}

// One UTF-16 text into a NUL-terminated block of the caller's allocator (its length + 1 bytes).
StatusCode fromUtf16(HostAllocator* allocator, const char16_t* units, int64_t count, char** outText,
                     int32_t* outLength) {
    TextConverter* conv = qelControl()->locale->fromUtf16;
    // One byte per unit is exact for ASCII. UTF-8 may need three, which the retries below reach:
    // 10 units try 11, 23, then 47 bytes, against 31 at worst.
    int64_t size = count + 1;
    auto* buffer = static_cast<char*>(pubAlloc(allocator, size, 0));
    if (!buffer) return VX_E_NOMEM;
    if (asciiSession() && allAscii(units, count)) {
        for (int64_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(units[i]);
        buffer[count] = '\0';
        *outText = buffer;
        *outLength = static_cast<int32_t>(count);
        return 0;
    }
    int64_t produced = 0, consumed = 0;
    // size - 1 holds back a byte for the NUL. An empty text skips the converter and leaves
    // produced at 0.
    StatusCode st = count ? conv->convert(conv, units, count * 2, buffer, size - 1, &produced, &consumed) : 0;
    for (int grow = 0; statusIs(st, VX_E_BUFFER_SMALL) && grow < 2; ++grow) {
        const int64_t bigger = 2 * size + 1;
        auto* fresh = static_cast<char*>(vxPoolRealloc(allocator, buffer, size, bigger, 0));
        if (!fresh) {
            // After a failed realloc the old block is still owned here and is freed with its old
            // size; size changes only once the new block is in hand.
            pubFree(allocator, buffer, size, 0);
            return VX_E_NOMEM;
        }
        buffer = fresh;
        size = bigger;
        st = conv->convert(conv, units, count * 2, buffer, size - 1, &produced, &consumed);
    }
    // outText stays unwritten on failure, so the record's text pointer remains null and
    // pubFreeNameValueList skips it.
    if (st != 0) {
        pubFree(allocator, buffer, size, 0);
        return reportFailure(st);
    }
    // pubFreeNameValueList frees a text with its length + 1, so the block must be exactly that
    // big: 15 bytes produced into 23 are cut to 16.
    if (produced + 1 != size) {
        auto* exact = static_cast<char*>(vxPoolRealloc(allocator, buffer, size, produced + 1, 0));
        if (!exact) {
            pubFree(allocator, buffer, size, 0);
            return VX_E_NOMEM;
        }
        buffer = exact;
    }
    buffer[produced] = '\0';
    *outText = buffer;
    *outLength = static_cast<int32_t>(produced);
    return 0;
}

StatusCode makeRecord(HostAllocator* allocator, const char16_t* units, const Item* item, NameValuePair** out) {
    auto* record = static_cast<NameValuePair*>(pubAlloc(allocator, nameValueRecordSize(item->count), kRecordAllocFlags));
    if (!record) return VX_E_NOMEM;
    // Null text pointers and a valueCount of 0 let pubFreeNameValueList take a half-made record,
    // even one whose name failed.
    std::memset(record, 0, static_cast<size_t>(nameValueRecordSize(item->count)));
    *out = record;   // linked before its texts exist, so a failure frees what was made
    if (StatusCode st = fromUtf16(allocator, units + item->nameStart, item->nameLength, &record->name,
                                  &record->nameLength))
        return st;
    record->reserved = 0;
    record->valueCount = item->count;
    if (item->count == 0) return 0;
    record->groupChar = static_cast<uint8_t>(item->group);
    for (int32_t k = 0; k < item->count; ++k) {
        const Slice& v = item->values[k];
        NameValueItem& dst = record->values[k];
        if (StatusCode st = fromUtf16(allocator, units + v.start, v.length, &dst.text, &dst.length)) {
            record->valueCount = k;   // only the texts made so far are freed
            return st;
        }
        dst.quoteChar = static_cast<uint8_t>(v.quote);
    }
    return 0;
}

}  // namespace

// The whole text is parsed before the first record is made, and *chain changes only after the last
// one. A syntax error thus takes no record from the caller's allocator, and a later failure frees
// the new records alone.
StatusCode pubParseNameValueList(NameValuePair** chain, int32_t encoding, const char* text, const int32_t* length,
                                 uint32_t flags, HostAllocator* allocator) {
    HostControlBlock* control = qelControl();
    if (!chain || !allocator || !control || !control->locale) return VX_E_BAD_ARGUMENT;
    if (encoding != control->locale->sessionEncoding) return VX_E_NOT_SUPPORTED;
    // A null or negative length has the text measured up to its NUL.
    int64_t textLength = (length && *length >= 0) ? *length : pubTextLength(text);
    if (!text) textLength = 0;

    // The pool must last until the records are made, since items and units live in it. Records
    // copy their texts and keep nothing from it.
    PoolGuard guard;
    PoolAttributes attrs{0, 0, nullptr, nullptr};
    if (qelKernel()->createPool(qelKernel(), &attrs, &guard.pool) != 0 || !guard.pool) return VX_E_NOMEM;

    char16_t* units = nullptr;
    int64_t count = 0;
    if (StatusCode st = toUtf16(guard.pool, text, textLength, &units, &count)) return st;

    Item* items = nullptr;
    Parser parser(guard.pool, units, count, flags);
    if (StatusCode st = parser.run(&items)) return reportFailure(st);

    NameValuePair* first = nullptr;
    NameValuePair** tail = &first;
    for (const Item* item = items; item; item = item->next) {
        NameValuePair* record = nullptr;
        StatusCode st = makeRecord(allocator, units, item, &record);
        if (record) {
            *tail = record;
            tail = &record->next;
        }
        if (st != 0) {
            pubFreeNameValueList(first, allocator);
            return st;
        }
    }
    // An empty or blank text is a success that adds nothing.
    if (!first) return 0;

    if (flags & kNvInFront) {
        // reverse text order, then the caller's records
        NameValuePair* reversed = *chain;
        // Moves one record at a time to the front: "a b" parsed onto an existing x gives b, a, x.
        for (NameValuePair* r = first; r;) {
            NameValuePair* next = r->next;
            r->next = reversed;
            reversed = r;
            r = next;
        }
        *chain = reversed;
    } else {
        // Walks the links rather than the records, so an empty chain needs no case of its own: end
        // is then chain itself.
        NameValuePair** end = chain;
        while (*end) end = &(*end)->next;
        *end = first;
    }
    return 0;
}

void pubFreeNameValueList(NameValuePair* chain, HostAllocator* allocator) {
    while (chain) {
        // Read before the record is freed, as the link goes with it.
        NameValuePair* next = chain->next;
        if (chain->name) pubFree(allocator, chain->name, chain->nameLength + 1, 0);
        for (int32_t k = 0; k < chain->valueCount; ++k)
            if (chain->values[k].text) pubFree(allocator, chain->values[k].text, chain->values[k].length + 1, 0);
        pubFree(allocator, chain, 0, kAllocSizeless);
        chain = next;
    }
}
