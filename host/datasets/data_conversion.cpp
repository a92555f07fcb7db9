// The data conversion program runner: converts a message body from one data representation
// (byte order and character encoding) into another, field by field, as a program of 32-bit
// words describes it.
//
// A representation is three 32-bit words: byte order (1 little-endian, 2 big-endian, 0 this
// host's), the host encoding id of characters (0: UTF-8) and a reserved word. The converter
// runs from the words at `sourceForm` into those of `workArea`; swapping the two pointers runs
// it the other way.
//
// Program words: the top byte is the operation, the low 22 bits its count (bits 22-23 are
// modifiers and do not change the conversion):
//   0x0D start (no effect)   0x02 n 16-bit integers   0x03 n 32-bit integers
//   0x19 n 64-bit integers   0x05 n doubles           0x06 n characters (a fixed field)
//   0x07 n bytes as they are (n = 0: all that remain)
//   0x11 / 0x0F a counted item: a 32-bit count then that many elements of the kind named by
//        the next word (0x86 characters, 0x87 bytes, 0x83 32-bit, 0x82 16-bit integers),
//        closed by 0x7F
//   0x0E repeat the words after it while the body has bytes left    0 end
// Counted characters are re-counted after conversion; a fixed character field keeps its width
// (padded with blanks, or trailing blanks dropped; a text that still does not fit is refused).
#include <bit>
#include <cstring>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace {

constexpr int32_t kLittleEndian = 1;
constexpr int32_t kBigEndian = 2;
constexpr uint32_t kCountMask = 0x3fffff;

enum class Kind { Int16, Int32, Int64, Double, Chars, Bytes };

struct Step {
    Kind kind;
    uint32_t count;    // elements of a fixed step; 0 with Bytes: all that remain
    bool counted;      // a 32-bit count in the body gives the number of elements
};

struct Program {
    std::vector<Step> steps;
    size_t loop = SIZE_MAX;   // index of the first repeated step
};

struct Form {
    bool bigEndian;
    int32_t encoding;
};

int32_t nativeOrder() { return std::endian::native == std::endian::big ? kBigEndian : kLittleEndian; }

Form formOf(const void* words) {
    int32_t w[3] = {};
    if (words) std::memcpy(w, words, sizeof w);
    const int32_t order = w[0] ? w[0] : nativeOrder();
    return {order == kBigEndian, w[1] ? w[1] : kEncodingUtf8};
}

bool knownForm(const void* words) {
    int32_t w[3] = {};
    if (words) std::memcpy(w, words, sizeof w);
    return w[0] >= 0 && w[0] <= kBigEndian && (w[1] == 0 || qelhost::iconvNameOf(w[1]));
}

size_t sizeOf(Kind k) {
    switch (k) {
    case Kind::Int16: return 2;
    case Kind::Int32: return 4;
    case Kind::Int64:
    case Kind::Double: return 8;
    default: return 1;
    }
}

bool elementKind(uint32_t op, Kind* k) {
    switch (op) {
    case 0x02: case 0x82: *k = Kind::Int16; return true;
    case 0x03: case 0x83: *k = Kind::Int32; return true;
    case 0x19: *k = Kind::Int64; return true;
    case 0x05: *k = Kind::Double; return true;
    case 0x06: case 0x86: *k = Kind::Chars; return true;
    case 0x07: case 0x87: *k = Kind::Bytes; return true;
    default: return false;
    }
}

// Reads the words up to the ending 0 into steps; a word out of place makes the program bad.
StatusCode parse(const uint32_t* words, Program& p) {
    for (size_t i = 0;; ++i) {
        const uint32_t w = words[i];
        const uint32_t op = w >> 24;
        if (w == 0) return VX_OK;
        if (op == 0x0D) continue;
        if (op == 0x0E) {
            if (p.loop != SIZE_MAX) return VX_E_BAD_ARGUMENT;
            p.loop = p.steps.size();
            continue;
        }
        Kind k;
        if (op == 0x11 || op == 0x0F) {
            const uint32_t element = words[i + 1] >> 24;
            if (words[i + 1] == 0 || element < 0x80 || !elementKind(element, &k) || words[i + 2] != 0x7F000000u)
                return VX_E_BAD_ARGUMENT;
            p.steps.push_back({k, 0, true});
            i += 2;
            continue;
        }
        if (op >= 0x80 || !elementKind(op, &k)) return VX_E_BAD_ARGUMENT;
        p.steps.push_back({k, w & kCountMask, false});
    }
}

class Runner {
public:
    Runner(const DataConverter& c, Form from, Form to)
        : in_(static_cast<const uint8_t*>(c.input)), inSize_(static_cast<size_t>(c.inputLength)),
          out_(static_cast<uint8_t*>(c.output)),
          room_(c.output && c.outputRoom > 0 ? static_cast<size_t>(c.outputRoom) : 0),
          measure_(c.flags & kDataConvMeasure), from_(from), to_(to) {}

    StatusCode run(const Program& p) {
        for (size_t i = 0; i < std::min(p.loop, p.steps.size()); ++i)
            if (StatusCode st = step(p.steps[i])) return st;
        if (p.loop == SIZE_MAX) return VX_OK;
        while (at_ < inSize_) {
            const size_t before = at_;
            for (size_t i = p.loop; i < p.steps.size(); ++i)
                if (StatusCode st = step(p.steps[i])) return st;
            if (at_ == before) break;   // the repeated words take nothing: they would never end
        }
        return VX_OK;
    }
    size_t written() const { return written_; }
    size_t consumed() const { return at_; }
    bool overflow() const { return overflow_; }

private:
    // Never writes past the room; counts on so that the caller learns the length needed.
    void put(const void* data, size_t n) {
        if (!measure_ && !overflow_ && written_ + n <= room_) {
            if (n) std::memcpy(out_ + written_, data, n);
        } else if (!measure_) {
            overflow_ = true;
        }
        written_ += n;
    }
    StatusCode take(size_t n, const uint8_t** data) {
        if (n > inSize_ - at_) return VX_E_PARTIAL_CHAR;   // the body ends inside a field
        *data = in_ + at_;
        at_ += n;
        return VX_OK;
    }
    void putNumbers(const uint8_t* data, size_t count, size_t size) {
        if (from_.bigEndian == to_.bigEndian || size == 1) return put(data, count * size);
        uint8_t b[8];
        for (size_t i = 0; i < count; ++i) {
            for (size_t k = 0; k < size; ++k) b[k] = data[i * size + size - 1 - k];
            put(b, size);
        }
    }
    StatusCode chars(const uint8_t* data, size_t n, std::string& out) const {
        if (from_.encoding == to_.encoding) {
            out.assign(reinterpret_cast<const char*>(data), n);
            return VX_OK;
        }
        return qelhost::transcode(from_.encoding, to_.encoding, std::string_view(reinterpret_cast<const char*>(data), n), out);
    }
    // A fixed field keeps its width in the target encoding.
    StatusCode fixedChars(const uint8_t* data, size_t n) {
        std::string text, blank;
        if (StatusCode st = chars(data, n, text)) return st;
        if (from_.encoding != to_.encoding && qelhost::transcode(kEncodingUtf8, to_.encoding, " ", blank)) blank.clear();
        if (from_.encoding == to_.encoding) blank = " ";
        while (text.size() > n && !blank.empty() && text.size() >= blank.size() &&
               text.compare(text.size() - blank.size(), blank.size(), blank) == 0)
            text.resize(text.size() - blank.size());
        if (text.size() > n) return VX_E_FIELD_OVERFLOW;
        while (!blank.empty() && text.size() + blank.size() <= n) text += blank;
        text.resize(n, '\0');
        put(text.data(), n);
        return VX_OK;
    }
    int32_t loadCount(const uint8_t* b) const {
        uint32_t v = from_.bigEndian ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                                     : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
        return static_cast<int32_t>(v);
    }
    void putCount(uint32_t v) {
        uint8_t b[4];
        for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(to_.bigEndian ? v >> (24 - 8 * k) : v >> (8 * k));
        put(b, 4);
    }
    StatusCode countedStep(const Step& s) {
        const uint8_t* head;
        if (StatusCode st = take(4, &head)) return st;
        const int32_t count = loadCount(head);
        if (count < 0) return VX_E_BAD_OBJECT;
        const size_t bytes = static_cast<size_t>(count) * sizeOf(s.kind);
        const uint8_t* data;
        if (StatusCode st = take(bytes, &data)) return st;
        if (s.kind != Kind::Chars) {
            putCount(static_cast<uint32_t>(count));
            putNumbers(data, static_cast<size_t>(count), sizeOf(s.kind));
            return VX_OK;
        }
        std::string text;
        if (StatusCode st = chars(data, bytes, text)) return st;
        if (text.size() > INT32_MAX) return VX_E_FIELD_OVERFLOW;
        putCount(static_cast<uint32_t>(text.size()));
        put(text.data(), text.size());
        return VX_OK;
    }
    StatusCode step(const Step& s) {
        if (s.counted) return countedStep(s);
        const size_t n = s.kind == Kind::Bytes && s.count == 0 ? inSize_ - at_ : s.count * sizeOf(s.kind);
        const uint8_t* data;
        if (StatusCode st = take(n, &data)) return st;
        if (s.kind == Kind::Chars) return fixedChars(data, n);
        putNumbers(data, n / sizeOf(s.kind), sizeOf(s.kind));
        return VX_OK;
    }

    const uint8_t* in_;
    size_t inSize_;
    size_t at_ = 0;
    uint8_t* out_;
    size_t room_;
    bool measure_;
    Form from_, to_;
    size_t written_ = 0;
    bool overflow_ = false;
};

}  // namespace

namespace hostsvc {

// The work area holds the session's representation: this host's byte order and encoding.
StatusCode vxDataConvInit(void* workArea, int32_t size) {
    if (!workArea || size < 0) return VX_E_BAD_ARGUMENT;
    std::memset(workArea, 0, static_cast<size_t>(size));
    if (size >= 12) {
        qelhost::HostRuntime* rt = qelhost::currentRuntime();
        const int32_t words[3] = {nativeOrder(), rt ? rt->config().sessionEncoding : kEncodingUtf8, 0};
        std::memcpy(workArea, words, sizeof words);
    }
    return VX_OK;
}

StatusCode vxDataConvCreate(DataConverter* converter) {
    if (!converter) return VX_E_BAD_ARGUMENT;
    if (!knownForm(converter->sourceForm) || !knownForm(converter->workArea)) return VX_E_NOT_SUPPORTED;
    return VX_OK;
}

// Without a program the body is copied as it is. On VX_E_BUFFER_SMALL the output length is the
// room the run needs; nothing is written past the room given.
StatusCode vxDataConvRun(DataConverter* c) {
    if (!c || c->inputLength < 0 || (!c->input && c->inputLength)) return VX_E_BAD_ARGUMENT;
    static const uint32_t kCopy[] = {0x07000000u, 0};
    Program p;
    if (StatusCode st = parse(c->program ? c->program : kCopy, p)) return st;
    Runner r(*c, formOf(c->sourceForm), formOf(c->workArea));
    StatusCode st = r.run(p);
    if (r.written() > INT32_MAX) return VX_E_FIELD_OVERFLOW;
    c->outputLength = static_cast<int32_t>(r.written());
    c->inputUsed = static_cast<int32_t>(r.consumed());
    if (st) return st;
    return r.overflow() ? VX_E_BUFFER_SMALL : VX_OK;
}

void vxDataConvFree(DataConverter*) {}

}  // namespace hostsvc
