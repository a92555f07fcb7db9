// A queue record's layout as one list of fields. The list gives the writer (into a bounded or a
// growing body), the reader (bounds-checked) and the conversion program, so the three cannot
// drift apart. Integers and doubles travel in the writer's own order.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>
#include "msgformat/queue_format.h"

namespace mgconv {
// Program words (a program is an array of 32-bit words ending in 0).
constexpr uint32_t kStart = 0x0D000000u;
constexpr uint32_t kRepeat = 0x0E000000u;
constexpr uint32_t kInt32 = 0x03000000u;    // + count
constexpr uint32_t kInt64 = 0x19000000u;    // + count
constexpr uint32_t kInt16 = 0x02000000u;    // + count
constexpr uint32_t kDouble = 0x05000000u;   // + count
constexpr uint32_t kChars = 0x06000000u;    // + width of a fixed character field
constexpr uint32_t kBytes = 0x07000000u;    // + count; 0 = all that remain
// Counted items: a 32-bit count, then that many characters, bytes or 32-bit integers.
constexpr std::array<uint32_t, 3> kCountedText{0x11000000u, 0x86000001u, 0x7F000000u};
constexpr std::array<uint32_t, 3> kCountedBytes{0x0F000000u, 0x87000001u, 0x7F000000u};
constexpr std::array<uint32_t, 3> kCountedNulBytes{0x11000000u, 0x87000001u, 0x7F000000u};
constexpr std::array<uint32_t, 3> kCountedInts{0x11000000u, 0x83000001u, 0x7F000000u};
constexpr std::array<uint32_t, 3> kCountedShorts{0x11000000u, 0x82000001u, 0x7F000000u};

// Words a, then words b.
template <size_t A, size_t B>
constexpr std::array<uint32_t, A + B> joined(const std::array<uint32_t, A>& a, const std::array<uint32_t, B>& b) {
    std::array<uint32_t, A + B> out{};
    for (size_t i = 0; i < A; ++i) out[i] = a[i];
    for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// A program as a value of one type whatever its length, so either of two can be chosen by a
// condition; it reads as the word array the converter takes.
struct Program {
    static constexpr size_t kCapacity = 48;
    std::array<uint32_t, kCapacity> words{};
    size_t length = 0;
    constexpr void add(uint32_t w) {
        // Runs of the same number kind become one word with their counts added.
        const uint32_t op = w >> 24;
        const bool counts = op == 0x02 || op == 0x03 || op == 0x19 || op == 0x05;
        if (counts && length > 0 && words[length - 1] >> 24 == op && length + 1 < kCapacity) {
            words[length - 1] += w & 0x3fffffu;
            return;
        }
        if (length + 1 >= kCapacity) throw "program too long";   // a constant expression stops here
        words[length++] = w;
    }
    template <size_t N>
    constexpr void add(const std::array<uint32_t, N>& ws) {
        for (uint32_t w : ws) add(w);
    }
    constexpr operator const uint32_t*() const { return words.data(); }
};
}  // namespace mgconv

namespace qmsg::field {

inline bool emit(BodyWriter& w, const void* p, size_t n) { return w.bytes(p, n); }
inline bool emit(GrowingBody& w, const void* p, size_t n) {
    w.bytes(p, n);
    return true;
}
inline bool emitCounted(BodyWriter& w, std::string_view t) { return w.counted(t); }
inline bool emitCounted(GrowingBody& w, std::string_view t) {
    w.counted(t);
    return true;
}

// A number of the writer's byte order.
template <class T, uint32_t Op>
struct Number {
    using Value = T;
    static constexpr std::array<uint32_t, 1> kWords{Op | 1};
    static bool read(BodyReader& r, T& v) { return r.bytes(&v, sizeof v); }
    template <class W>
    static bool write(W& w, const T& v) { return emit(w, &v, sizeof v); }
};
using I16 = Number<int16_t, mgconv::kInt16>;
using I32 = Number<int32_t, mgconv::kInt32>;
using I64 = Number<int64_t, mgconv::kInt64>;
using F64 = Number<double, mgconv::kDouble>;

// N 32-bit integers in a row.
template <size_t N>
struct Ints {
    using Value = int32_t[N];
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kInt32 | N};
    static bool read(BodyReader& r, Value& v) { return r.bytes(v, sizeof v); }
    template <class W>
    static bool write(W& w, const Value& v) { return emit(w, v, sizeof v); }
};

// A value's bytes as they are, never converted.
template <class T>
struct AsIs {
    using Value = T;
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kBytes | sizeof(T)};
    static bool read(BodyReader& r, T& v) { return r.bytes(&v, sizeof v); }
    template <class W>
    static bool write(W& w, const T& v) { return emit(w, &v, sizeof v); }
};

// A fixed character field of N bytes.
template <size_t N>
struct Chars {
    using Value = char[N];
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kChars | N};
    static bool read(BodyReader& r, Value& v) { return r.bytes(v, N); }
    template <class W>
    static bool write(W& w, const Value& v) { return emit(w, v, N); }
};
// N characters that the reader sees in place (a pointer into the body); a writer without them
// sends NUL bytes.
template <size_t N>
struct Fixed {
    using Value = const char*;
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kChars | N};
    static bool read(BodyReader& r, const char*& v) {
        std::string_view t;
        if (!r.view(N, t)) return false;
        v = t.data();
        return true;
    }
    template <class W>
    static bool write(W& w, const char* const& v) {
        static constexpr char kNul[N] = {};
        return emit(w, v ? v : kNul, N);
    }
};
// One byte converted as a character.
struct Char {
    using Value = uint8_t;
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kChars | 1};
    static bool read(BodyReader& r, uint8_t& v) { return r.u8(v); }
    template <class W>
    static bool write(W& w, const uint8_t& v) { return emit(w, &v, 1); }
};
// The same, with the word a binary file's separator has always been converted by.
struct SeparatorChar : Char {
    static constexpr std::array<uint32_t, 1> kWords{mgconv::kChars | 0x400001u};
};

// int32 n, then n - 1 characters and a NUL; read without the NUL.
template <const std::array<uint32_t, 3>& Words>
struct CountedNul {
    using Value = std::string_view;
    static constexpr std::array<uint32_t, 3> kWords = Words;
    static bool read(BodyReader& r, std::string_view& v) { return r.counted(v); }
    template <class W>
    static bool write(W& w, const std::string_view& v) { return emitCounted(w, v); }
};
using Text = CountedNul<mgconv::kCountedText>;
using NulBytes = CountedNul<mgconv::kCountedNulBytes>;   // the same form, converted as bytes
using ByteRecord = CountedNul<mgconv::kCountedBytes>;    // the same form, converted as a byte record

// int32 n, then n characters without a NUL.
struct Sized {
    using Value = std::string_view;
    static constexpr std::array<uint32_t, 3> kWords = mgconv::kCountedText;
    static bool read(BodyReader& r, std::string_view& v) {
        int32_t n = 0;
        return r.i32(n) && n >= 0 && r.view(static_cast<size_t>(n), v);
    }
    template <class W>
    static bool write(W& w, const std::string_view& v) {
        const auto n = static_cast<int32_t>(v.size());
        return emit(w, &n, 4) && emit(w, v.data(), v.size());
    }
};

// A list of names: int32 k, k int16 lengths, their int32 sum, then the names back to back, each
// followed by Nuls NUL bytes that its length counts. A name is never empty nor longer than 32.
template <int16_t Nuls>
struct NameList {
    using Value = std::vector<std::string_view>;
    // The lengths as counted 16-bit integers; the sum and the names as one counted text.
    static constexpr std::array<uint32_t, 6> kWords = mgconv::joined(mgconv::kCountedShorts, mgconv::kCountedText);
    static bool read(BodyReader& r, Value& out) {
        int32_t k = 0;
        if (!r.i32(k) || k < 0 || static_cast<size_t>(k) > r.remaining() / 2) return false;
        std::vector<int16_t> lengths(static_cast<size_t>(k));
        int64_t total = 0;
        for (int16_t& l : lengths) {
            if (!r.i16(l) || l < Nuls) return false;
            total += l;
        }
        int32_t sum = 0;
        if (!r.i32(sum) || sum != total) return false;
        out.clear();
        for (int16_t l : lengths) {
            std::string_view n;
            if (!r.view(static_cast<size_t>(l), n)) return false;
            n.remove_suffix(static_cast<size_t>(Nuls));
            if (n.empty() || n.size() > 32) return false;
            out.push_back(n);
        }
        return true;
    }
    template <class W>
    static bool write(W& w, const Value& names) {
        const auto k = static_cast<int32_t>(names.size());
        int32_t sum = 0;
        if (!emit(w, &k, 4)) return false;
        for (std::string_view n : names) {
            const auto l = static_cast<int16_t>(n.size() + Nuls);
            if (!emit(w, &l, 2)) return false;
            sum += l;
        }
        if (!emit(w, &sum, 4)) return false;
        static constexpr char kNul[2] = {};
        for (std::string_view n : names)
            if (!(emit(w, n.data(), n.size()) && emit(w, kNul, Nuls))) return false;
        return true;
    }
};

// int32 n, then n 32-bit integers.
struct IntList {
    using Value = std::vector<int32_t>;
    static constexpr std::array<uint32_t, 3> kWords = mgconv::kCountedInts;
    static bool read(BodyReader& r, Value& v) {
        int32_t n = 0;
        // A count the body cannot hold is refused before anything is allocated.
        if (!r.i32(n) || n < 0 || static_cast<size_t>(n) > r.remaining() / 4) return false;
        v.resize(static_cast<size_t>(n));
        for (int32_t& x : v)
            if (!r.i32(x)) return false;
        return true;
    }
    template <class W>
    static bool write(W& w, const Value& v) {
        const auto n = static_cast<int32_t>(v.size());
        return emit(w, &n, 4) && (v.empty() || emit(w, v.data(), v.size() * 4));
    }
};

// Month, day, year, hour, minute, then the seconds.
struct Date {
    using Value = DateParts;
    static constexpr std::array<uint32_t, 2> kWords{mgconv::kInt32 | 5, mgconv::kDouble | 1};
    static bool read(BodyReader& r, DateParts& d) {
        return r.i32(d.month) && r.i32(d.day) && r.i32(d.year) && r.i32(d.hour) && r.i32(d.minute) && r.f64(d.seconds);
    }
    template <class W>
    static bool write(W& w, const DateParts& d) {
        return I32::write(w, d.month) && I32::write(w, d.day) && I32::write(w, d.year) && I32::write(w, d.hour) &&
               I32::write(w, d.minute) && F64::write(w, d.seconds);
    }
};

}  // namespace qmsg::field

namespace qmsg {

// A record: its fields in order. read and write take one value per field and stop at the first
// field that does not fit.
template <class... F>
struct Record {
    static bool read(BodyReader& r, typename F::Value&... v) { return (F::read(r, v) && ...); }
    template <class W>
    static bool write(W& w, const typename F::Value&... v) { return (F::write(w, v) && ...); }
    static constexpr void addWords(mgconv::Program& p) { (p.add(F::kWords), ...); }
};

// What follows a message's records, repeated while the body has bytes left.
namespace tail {
constexpr std::array<uint32_t, 0> kNone{};
constexpr std::array<uint32_t, 2> kBytes{mgconv::kRepeat, mgconv::kBytes};
constexpr std::array<uint32_t, 1> kRepeatWord{mgconv::kRepeat};
constexpr std::array<uint32_t, 4> kTexts = mgconv::joined(kRepeatWord, mgconv::kCountedText);
constexpr std::array<uint32_t, 4> kChunks = mgconv::joined(kRepeatWord, mgconv::kCountedBytes);
}  // namespace tail

// The conversion program of a message that opens with the records R..., then the tail.
template <class... R, size_t N>
constexpr mgconv::Program programOf(const std::array<uint32_t, N>& after) {
    mgconv::Program p;
    p.add(mgconv::kStart);
    (R::addWords(p), ...);
    p.add(after);
    return p;
}
// A program of repeated records only (no start word): each repetition converts the records R....
template <class... R>
constexpr mgconv::Program repeatedOf() {
    mgconv::Program p;
    p.add(mgconv::kRepeat);
    (R::addWords(p), ...);
    return p;
}

}  // namespace qmsg
