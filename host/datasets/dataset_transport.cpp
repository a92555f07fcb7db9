// Data sets as transport records, written from and read into the data set engine through
// its C++ interface. Rows are streamed both ways: neither side holds the data set whole.
#include "host/datasets/dataset_transport.h"
#include <algorithm>
#include <cstring>
#include <string>
#include "host/datasets/dataset_api.h"

namespace qelhost::data {
namespace {

// Turns a data set into a byte stream cut into fixed records, and such a stream back into a data
// set. Export lets the engine push rows into a writer, which puts the description in front of the
// first row and a row count after the last. Import parses the description first, then hands the
// engine a row source that pulls observations until the end mark. A one-character tag opens each
// part, and the reader uses it to choose the next parsing step. Writer and reader keep their first
// failure, so the functions around them can report the status of the caller's callback.
constexpr char kMagic[] = "QELDST01";
constexpr size_t kMagicLength = 8;
constexpr size_t kRecord = kTransportRecordSize;
// Bounds of what the engine keeps; a stream beyond them is damaged, and nothing is sized
// from a count before the bytes it counts have arrived.
constexpr uint64_t kNameMax = 32, kLabelMax = 256, kTypeMax = 8, kFormatMax = 32;
// These bounds are checked against counts taken from the stream: 1u << 20 allows an attribute
// value of 1,048,576 bytes, and 1u << 16 allows 65,536 bytes for a check expression or a message.
constexpr uint64_t kAttrNameMax = 256, kAttrValueMax = 1u << 20, kLongTextMax = 1u << 16;
constexpr uint64_t kVariablesMax = 32767;
// Needed besides the bounds on single variables: 32767 character variables of 32767 bytes would
// pass those and still make one row of about 1 GiB. Here the sum of the lengths may reach
// 16,777,216 bytes.
constexpr uint64_t kObservationMax = 1u << 24;   // bytes of one observation

// Bytes into 80-byte records.
class RecordWriter {
public:
    // The callback is held by reference, so it must outlive the writer.
    explicit RecordWriter(const TransportRecordPut& put) : put_(put) {}
    // Fills the current record and passes it on the moment it is full, so a value may straddle two
    // records. With 78 bytes filled, a 5-byte value puts 2 bytes in this record and 3 in the next.
    // Once the callback has failed the loop stops and further bytes are dropped, which lets
    // callers write on and look at the status later.
    void bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n && !status_) {
            size_t take = std::min(n, kRecord - fill_);
            std::memcpy(record_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == kRecord) flush();
        }
    }
    void tag(char t) { bytes(&t, 1); }
    // Most significant byte first, whatever the byte order of the host: 300 in width 2 becomes 1,
    // 44. The width must not exceed 8, the size of the buffer, and higher bytes that do not fit
    // the width are left out.
    void number(uint64_t v, int width) {
        uint8_t b[8];
        for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        bytes(b, static_cast<size_t>(width));
    }
    // A four-byte count and then the bytes without a terminator, so an empty text still takes four
    // zero bytes.
    void text(std::string_view s) {
        number(s.size(), 4);
        bytes(s.data(), s.size());
    }
    // Pads and sends a record that is partly filled. If the data ended exactly on a record
    // boundary nothing is pending, and no record of pure padding is sent.
    StatusCode finish() {
        if (fill_ && !status_) {
            std::memset(record_ + fill_, 0, kRecord - fill_);
            flush();
        }
        return status_;
    }
    StatusCode status() const { return status_; }

private:
    void flush() {
        status_ = put_(record_);
        fill_ = 0;
    }
    const TransportRecordPut& put_;
    uint8_t record_[kRecord];
    size_t fill_ = 0;
    StatusCode status_ = VX_OK;
};

// The order matters to readHeader: variables come first, because sort keys, indexes and
// constraints are checked against the number of variables read so far. Fields have no marks of
// their own, so a change of order or width here needs the same change in the matching read
// function.
void writeHeader(RecordWriter& w, const DataSetSpec& spec) {
    w.bytes(kMagic, kMagicLength);
    w.tag('D');
    w.text(spec.label);
    w.text(spec.typeText);
    w.tag((spec.createFlags & kDataSetFormR) ? 'R' : 'E');
    w.text(spec.headerText);
    w.text(spec.compression);
    for (const auto& v : spec.variables) {
        w.tag('V');
        w.text(v.name);
        w.number(v.type, 1);
        w.number(static_cast<uint32_t>(v.length), 4);
        w.text(v.label);
        w.text(v.format);
        w.number(static_cast<uint16_t>(v.formatWidth), 2);
        w.number(static_cast<uint16_t>(v.formatDecimals), 2);
        w.text(v.informat);
        w.number(static_cast<uint16_t>(v.informatWidth), 2);
        w.number(static_cast<uint16_t>(v.informatDecimals), 2);
        w.number(v.flags, 4);
    }
    // Left out when there are no keys, since readSortKeys refuses a count of zero.
    if (!spec.sortKeys.empty()) {
        w.tag('S');
        w.number(spec.sortKeys.size(), 4);
        for (int32_t k : spec.sortKeys) w.number(static_cast<uint32_t>(k), 4);
    }
    for (const auto& a : spec.attributes) {
        w.tag('A');
        w.text(a.owner);
        w.text(a.name);
        w.number(a.numeric ? 1 : 0, 1);
        // The byte written just before tells the reader which form follows: eight bytes of the
        // double's bits, or a counted text.
        if (a.numeric) w.number(bitsOf(a.number), 8);
        else w.text(a.text);
        w.number(a.flags, 4);
    }
    for (const auto& ix : spec.indexes) {
        w.tag('I');
        w.text(ix.name);
        w.number(ix.unique ? 1 : 0, 1);
        w.number(static_cast<uint16_t>(ix.word), 2);
        w.number(ix.variables.size(), 4);
        for (const auto& n : ix.variables) w.text(n);
    }
    for (const auto& c : spec.constraints) {
        w.tag('C');
        w.number(static_cast<uint32_t>(c.kind), 4);
        w.text(c.name);
        w.number(c.variables.size(), 4);
        for (const auto& n : c.variables) w.text(n);
        w.text(c.check);
        w.text(c.refLibrary);
        w.text(c.refMember);
        w.text(c.refName);
        w.number(c.refFlags, 4);
        w.number(static_cast<uint32_t>(c.rule1), 4);
        w.number(static_cast<uint32_t>(c.rule2), 4);
        w.text(c.message);
    }
}

// Values follow the tag without counts, since the reader knows the widths from the description. A
// numeric takes eight bytes even when its stored length is shorter. A character value must hold at
// least the variable's length in bytes, because that many are read from it.
void writeRow(RecordWriter& w, const DataSetSpec& spec, const Row& row) {
    w.tag('O');
    for (size_t i = 0; i < spec.variables.size(); ++i) {
        if (spec.variables[i].type == kVarNumeric) w.number(bitsOf(std::get<double>(row[i])), 8);
        else w.bytes(std::get<std::string>(row[i]).data(), static_cast<size_t>(spec.variables[i].length));
    }
}

// 80-byte records into bytes. Every read is checked against what the source still gives.
class RecordReader {
public:
    // Holds the callback by reference, as the writer does. The position starts at the end of the
    // record, so the first read fetches one.
    explicit RecordReader(const TransportRecordGet& get) : get_(get) {}
    // Gathers a value across record boundaries, fetching the next record only when more bytes are
    // wanted. False means the source ended or failed, and failure() tells which. Part of the
    // output may have been filled by then.
    bool bytes(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        while (n) {
            if (at_ == kRecord && !refill()) return false;
            size_t take = std::min(n, kRecord - at_);
            if (p) {
                std::memcpy(p, record_ + at_, take);
                p += take;
            }
            at_ += take;
            n -= take;
        }
        return true;
    }
    // Reverses the writer's byte order: 1, 44 in width 2 gives 1 * 256 + 44 = 300. The width must
    // be at most 8.
    bool number(uint64_t& v, int width) {
        uint8_t b[8];
        if (!bytes(b, static_cast<size_t>(width))) return false;
        v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
        return true;
    }
    // Reads into a narrower or signed field by way of 64 bits. A four-byte 0xFFFFFFFE read into an
    // int32_t becomes -2, which is how descending sort keys keep their sign.
    template <typename T>
    bool number(T& v, int width) {
        uint64_t u = 0;
        if (!number(u, width)) return false;
        v = static_cast<T>(u);
        return true;
    }
    // A counted text of at most `max` bytes, grown only as its bytes arrive.
    bool text(std::string& out, uint64_t max) {
        uint64_t n = 0;
        if (!number(n, 4) || n > max) return false;
        out.clear();
        // Grows by at most 80 bytes a turn: a count of 200 gives pieces of 80, 80 and 40. A false
        // count followed by a cut stream therefore costs little memory.
        while (n) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kRecord));
            size_t old = out.size();
            out.resize(old + piece);
            if (!bytes(out.data() + old, piece)) return false;
            n -= piece;
        }
        return true;
    }
    bool tag(char& t) { return bytes(&t, 1); }
    // After the end mark: the rest of the record is padding and no record follows.
    bool atCleanEnd() {
        for (; at_ < kRecord; ++at_)
            if (record_[at_] != 0) return false;
        // Asking for one more record is the test for an overlong stream. The status is looked at
        // as well, because refill also answers false when the source failed, and that is no clean
        // end.
        return !refill() && status_ == VX_OK;
    }
    // The failure of the source, else damage.
    StatusCode failure() const { return status_ ? status_ : VX_E_TRANSPORT_DAMAGED; }

private:
    // An end or a failure is final: after either one the source is not called again. A status from
    // the source outweighs `delivered`, so a record that came with a failure is not used.
    bool refill() {
        if (ended_) return false;
        bool delivered = false;
        if (StatusCode st = get_(record_, delivered)) {
            status_ = st;
            delivered = false;
        }
        if (!delivered) {
            ended_ = true;
            return false;
        }
        at_ = 0;
        return true;
    }
    const TransportRecordGet& get_;
    uint8_t record_[kRecord] = {};
    size_t at_ = kRecord;
    bool ended_ = false;
    StatusCode status_ = VX_OK;
};

// Beyond the text bounds this checks type and length together: 2 to 8 bytes for a numeric, 1 to
// 32767 for a character variable. readHeader adds the length to its total and readRow sizes
// strings by it, so neither meets a zero or negative one.
bool readVariable(RecordReader& r, VariableSpec& v) {
    if (!r.text(v.name, kNameMax) || !r.number(v.type, 1) || !r.number(v.length, 4) || !r.text(v.label, kLabelMax) ||
        !r.text(v.format, kFormatMax) || !r.number(v.formatWidth, 2) || !r.number(v.formatDecimals, 2) ||
        !r.text(v.informat, kFormatMax) || !r.number(v.informatWidth, 2) || !r.number(v.informatDecimals, 2) ||
        !r.number(v.flags, 4))
        return false;
    if (v.type == kVarNumeric) return v.length >= 2 && v.length <= 8;
    return v.type == kVarCharacter && v.length >= 1 && v.length <= 32767;
}

// Keys are variable numbers from 1, negative ones included: with three variables -3 to 3 is
// accepted except 0. INT32_MIN is refused before the sign is turned, because its negation would
// overflow. Keys already present mean a second sort section, which is refused too.
bool readSortKeys(RecordReader& r, DataSetSpec& spec) {
    uint64_t n = 0;
    if (!spec.sortKeys.empty() || !r.number(n, 4) || n == 0 || n > spec.variables.size()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        int32_t k = 0;
        if (!r.number(k, 4) || k == 0 || k == INT32_MIN || static_cast<size_t>(k < 0 ? -k : k) > spec.variables.size())
            return false;
        spec.sortKeys.push_back(k);
    }
    return true;
}

// The numeric byte must be exactly 0 or 1, and the value is then read in the form it names. An
// empty owner passes, an empty attribute name does not.
bool readAttribute(RecordReader& r, AttributeSpec& a) {
    uint8_t numeric = 0;
    if (!r.text(a.owner, kNameMax) || !r.text(a.name, kAttrNameMax) || a.name.empty() || !r.number(numeric, 1) ||
        numeric > 1)
        return false;
    a.numeric = numeric == 1;
    if (a.numeric) {
        uint64_t bits = 0;
        if (!r.number(bits, 8)) return false;
        std::memcpy(&a.number, &bits, 8);
    } else if (!r.text(a.text, kAttrValueMax)) {
        return false;
    }
    return r.number(a.flags, 4);
}

// The count is held to the number of variables before the name list is sized from it. The names
// themselves are not looked up here.
bool readIndex(RecordReader& r, IndexSpec& ix, size_t variables) {
    uint8_t unique = 0;
    uint64_t n = 0;
    if (!r.text(ix.name, kNameMax) || !r.number(unique, 1) || unique > 1 || !r.number(ix.word, 2) || !r.number(n, 4) ||
        n == 0 || n > variables)
        return false;
    ix.unique = unique == 1;
    ix.variables.resize(static_cast<size_t>(n));
    for (auto& name : ix.variables)
        if (!r.text(name, kNameMax)) return false;
    return true;
}

// A foreign key comes back unattached: the data set it names belongs to the exporting side.
bool readConstraint(RecordReader& r, ConstraintSpec& c, size_t variables) {
    uint64_t n = 0;
    if (!r.number(c.kind, 4) || !r.text(c.name, kNameMax) || !r.number(n, 4) || n > variables) return false;
    c.variables.resize(static_cast<size_t>(n));
    for (auto& name : c.variables)
        if (!r.text(name, kNameMax)) return false;
    c.active = false;
    return r.text(c.check, kLongTextMax) && r.text(c.refLibrary, kTypeMax) && r.text(c.refMember, kNameMax) &&
           r.text(c.refName, kAttrNameMax) && r.number(c.refFlags, 4) && r.number(c.rule1, 4) && r.number(c.rule2, 4) &&
           r.text(c.message, kLongTextMax);
}

// The description, up to the tag of the first observation or of the end (left in `next`).
bool readHeader(RecordReader& r, DataSetSpec& spec, char& next) {
    char magic[kMagicLength];
    char t = 0;
    if (!r.bytes(magic, kMagicLength) || std::memcmp(magic, kMagic, kMagicLength) != 0) return false;
    char form = 0;
    if (!r.tag(t) || t != 'D' || !r.text(spec.label, kLabelMax) || !r.text(spec.typeText, kTypeMax) || !r.tag(form) ||
        (form != 'R' && form != 'E') || !r.text(spec.headerText, kTypeMax) || !r.text(spec.compression, kTypeMax))
        return false;
    spec.createFlags = form == 'R' ? kDataSetFormR : kDataSetFormE;
    uint64_t observation = 0;
    bool variablesDone = false;
    for (;;) {
        if (!r.tag(t)) return false;
        if (t == 'V') {
            VariableSpec v;
            if (variablesDone || spec.variables.size() == kVariablesMax || !readVariable(r, v)) return false;
            // Added and tested before the variable is kept, so the description cannot describe a
            // row beyond the bound.
            observation += static_cast<uint64_t>(v.length);
            if (observation > kObservationMax) return false;
            spec.variables.push_back(std::move(v));
            continue;
        }
        variablesDone = true;
        if (t == 'S') {
            if (!readSortKeys(r, spec)) return false;
        } else if (t == 'A') {
            spec.attributes.emplace_back();
            if (!readAttribute(r, spec.attributes.back())) return false;
        } else if (t == 'I') {
            spec.indexes.emplace_back();
            if (!readIndex(r, spec.indexes.back(), spec.variables.size())) return false;
        } else if (t == 'C') {
            spec.constraints.emplace_back();
            if (!readConstraint(r, spec.constraints.back(), spec.variables.size())) return false;
        } else if (t == 'O' || t == 'Z') {
            next = t;
            return true;
        } else {
            return false;
        }
    }
}

// Mirrors writeRow. The eight bytes of a numeric are copied as bits and not converted, which keeps
// the kind of a missing value. Character strings get the full declared length, blanks included.
bool readRow(RecordReader& r, const DataSetSpec& spec, Row& row) {
    row.resize(spec.variables.size());
    for (size_t i = 0; i < spec.variables.size(); ++i) {
        const VariableSpec& v = spec.variables[i];
        if (v.type == kVarNumeric) {
            uint64_t bits = 0;
            if (!r.number(bits, 8)) return false;
            double d;
            std::memcpy(&d, &bits, 8);
            row[i] = d;
        } else {
            std::string s(static_cast<size_t>(v.length), '\0');
            if (!r.bytes(s.data(), s.size())) return false;
            row[i] = std::move(s);
        }
    }
    return true;
}

}  // namespace

StatusCode exportDataSetTransport(std::string_view libref, std::string_view member, const TransportRecordPut& put) {
    RecordWriter w(put);
    bool headed = false;
    uint64_t rows = 0;
    DataSetSpec spec;
    // The header waits for the first row because `spec` is filled by readDataSet itself and is
    // complete once rows arrive. Returning the writer's status lets a failing receiver stop the
    // reading.
    StatusCode st = readDataSet(libref, member, spec, [&](const Row& row) {
        if (!headed) writeHeader(w, spec);
        headed = true;
        writeRow(w, spec, row);
        ++rows;
        return w.status();
    });
    if (st) return st;
    // A data set without observations never ran the callback, so its header is written here.
    if (!headed) writeHeader(w, spec);
    w.tag('Z');
    w.number(rows, 8);
    return w.finish();
}

StatusCode importDataSetTransport(std::string_view libref, std::string_view member, const TransportRecordGet& get) {
    RecordReader r(get);
    DataSetSpec spec;
    char next = 0;
    if (!readHeader(r, spec, next)) return r.failure();
    uint64_t rows = 0;
    // `next` carries the tag read ahead, so each call knows whether a row or the end follows. With
    // two rows the calls see O, O and Z, and the count after Z must then be 2. The end is reported
    // only when that count agrees and nothing but padding is left, so a cut stream fails before
    // the engine hears of a normal end.
    RowSource source = [&](Row& row) -> StatusCode {
        if (next == 'O') {
            if (!readRow(r, spec, row) || !r.tag(next)) return r.failure();
            ++rows;
            return VX_OK;
        }
        uint64_t count = 0;
        if (next != 'Z' || !r.number(count, 8) || count != rows || !r.atCleanEnd()) return r.failure();
        return VX_S_END_OF_DATA;
    };
    StatusCode st = createDataSet(libref, member, spec, source);
    // The engine's warnings (an index or attribute naming no variable) refused the stream too.
    return st && !statusFailed(st) ? VX_E_TRANSPORT_DAMAGED : st;
}

}  // namespace qelhost::data
