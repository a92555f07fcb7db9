// Text encodings on iconv: the session locale's converters, the kernel's encoding service,
// the case-fold table and transcoding.
#include <iconv.h>
#include <cerrno>
#include <cctype>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <cstring>
#include <mutex>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

// One supported encoding: iconvName goes to iconv_open, name is the lower-case spelling
// svcFindEncoding compares with, and maxCharSize is the most bytes one character takes, 4 for
// UTF-16 because of surrogate pairs.
struct EncodingRow {
    int32_t id;
    const char* iconvName;
    const char16_t* name;
    int32_t maxCharSize;
};
// UTF-16 is bound to the little-endian iconv name, so output carries no byte order mark and
// vxTextEqualNoCase can read the low byte first.
const EncodingRow kEncodings[] = {
    {kEncodingUtf8, "UTF-8", u"utf-8", 4},
    {kEncodingLatin1, "ISO-8859-1", u"iso-8859-1", 1},
    {kEncodingUtf16, "UTF-16LE", u"utf-16", 4},
    {138, "SHIFT_JIS", u"shift_jis", 2},
    {140, "EUC-KR", u"euc-kr", 2},
    {125, "EUC-JP", u"euc-jp", 3},
    {118, "GB18030", u"gb18030", 4},
    {30, "WINDOWS-1252", u"windows-1252", 1},
    {1, "US-ASCII", u"us-ascii", 1},
};

const EncodingRow* rowOf(int32_t id) {
    for (const auto& r : kEncodings)
        if (r.id == id) return &r;
    return nullptr;
}

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// The session's own converters are made for every run but used by few, so those open their
// iconv descriptor (which loads a conversion module) when they first convert.
struct IconvConverter : TextConverter {
    iconv_t cd = kNoDescriptor;
    const char* toName = nullptr;
    const char* fromName = nullptr;
    std::once_flag opening;
};

// Opens on first use, once even when threads race. A failed open is not tried again: the converter
// then answers VX_E_NOT_SUPPORTED on each conversion. One made with openNow already has its
// descriptor and keeps it.
iconv_t descriptor(IconvConverter* c) {
    std::call_once(c->opening, [c] {
        if (c->cd == kNoDescriptor) c->cd = iconv_open(c->toName, c->fromName);
    });
    return c->cd;
}

StatusCode convertImpl(TextConverter* self, const void* src, int64_t srcBytes, void* dst, int64_t dstBytes,
                       int64_t* outBytes, int64_t* consumedBytes) {
    iconv_t cd = descriptor(static_cast<IconvConverter*>(self));
    if (cd == kNoDescriptor) return VX_E_NOT_SUPPORTED;
    // Back to the initial state, so nothing carries over from an earlier call, including one that
    // failed; a caller must pass the bytes of an unfinished character again.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(static_cast<const char*>(src));
    size_t inLeft = static_cast<size_t>(std::max<int64_t>(srcBytes, 0));
    char* out = static_cast<char*>(dst);
    size_t outLeft = static_cast<size_t>(std::max<int64_t>(dstBytes, 0));
    size_t r = inLeft ? iconv(cd, &in, &inLeft, &out, &outLeft) : 0;
    // Both counts are set before the error check, so they hold for a partial conversion too. From
    // UTF-8 to UTF-16, the bytes 61 C3 give produced 2, consumed 1 and VX_E_PARTIAL_CHAR.
    int64_t produced = dstBytes - static_cast<int64_t>(outLeft);
    int64_t consumed = srcBytes - static_cast<int64_t>(inLeft);
    if (outBytes) *outBytes = produced;
    if (consumedBytes) *consumedBytes = consumed;
    if (r == static_cast<size_t>(-1)) {
        if (errno == E2BIG) return VX_E_BUFFER_SMALL;
        if (errno == EINVAL) return VX_E_PARTIAL_CHAR;
        return VX_E_BAD_CHAR;
    }
    return 0;
}
StatusCode resetImpl(TextConverter* self) {
    iconv_t cd = descriptor(static_cast<IconvConverter*>(self));
    if (cd != kNoDescriptor) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
void releaseImpl(TextConverter* self) {
    auto* c = static_cast<IconvConverter*>(self);
    if (c->cd != kNoDescriptor) iconv_close(c->cd);
    delete c;
}

// A converter between two encodings of the table; with openNow, nullptr when iconv cannot
// convert between them.
IconvConverter* makeConverter(int32_t from, int32_t to, bool openNow = true) {
    const EncodingRow* f = rowOf(from);
    const EncodingRow* t = rowOf(to);
    if (!f || !t) return nullptr;
    iconv_t cd = openNow ? iconv_open(t->iconvName, f->iconvName) : kNoDescriptor;
    // openNow reports an unsupported pair here; without it that failure shows at the first
    // conversion, and null means only an id missing from the table.
    if (openNow && cd == kNoDescriptor) return nullptr;
    auto* c = new IconvConverter();
    c->toName = t->iconvName;
    c->fromName = f->iconvName;
    c->convert = &convertImpl;
    c->reset = &resetImpl;
    c->release = &releaseImpl;
    c->sourceId = from;
    c->targetId = to;
    c->cd = cd;
    return c;
}

// UTF-8 body pieces to the session encoding, carrying a character cut at a piece's end.
struct BodyConverter : TextConverter {
    IconvConverter* inner = nullptr;
    // At most 3 bytes are held, since the longest UTF-8 character has 4 and a complete one is
    // converted.
    char carry[4] = {};
    int carryLength = 0;
};

// Length of the complete UTF-8 characters at the start of the text: an incomplete last one is
// left out; a byte sequence that is not UTF-8 (overlong, surrogate, beyond U+10FFFF) sets bad.
size_t completeUtf8(std::string_view t, bool* bad) {
    size_t i = 0, n = t.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t need = 0;
        // The narrowed ranges below shut out wrong forms at the second byte: ED A0 80 would encode
        // the surrogate D800, and A0 is above the 9F allowed after ED.
        unsigned lo = 0x80, hi = 0xbf;   // the range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            need = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 3;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 4;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        } else {
            *bad = true;
            return i;
        }
        for (size_t k = 1; k < need; ++k) {
            // The bytes present are checked before the end is reached, so E0 80 at a cut is bad at
            // once, while E2 82 is left for the next piece.
            if (i + k >= n) return i;
            auto c = static_cast<unsigned char>(t[i + k]);
            if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xbfu)) {
                *bad = true;
                return i;
            }
        }
        i += need;
    }
    return n;
}

// Joins the carried bytes to the new piece, converts the complete characters and keeps the rest.
// With the euro sign cut into E2 82 and AC, the first call produces nothing and carries 2 bytes,
// and the second converts all 3.
StatusCode bodyConvert(TextConverter* self, const void* src, int64_t srcBytes, void* dst, int64_t dstBytes,
                       int64_t* outBytes, int64_t* consumedBytes) {
    auto* c = static_cast<BodyConverter*>(self);
    if (outBytes) *outBytes = 0;
    if (consumedBytes) *consumedBytes = 0;
    std::string text(c->carry, static_cast<size_t>(c->carryLength));
    if (src && srcBytes > 0) text.append(static_cast<const char*>(src), static_cast<size_t>(srcBytes));
    bool bad = false;
    size_t whole = completeUtf8(text, &bad);
    if (bad) return VX_E_BAD_CHAR;
    int64_t produced = 0;
    StatusCode st = convertImpl(c->inner, text.data(), static_cast<int64_t>(whole), dst, dstBytes, &produced, nullptr);
    // The carry is still the old one, so a retry with the same piece builds the same text again;
    // dst may have been written to although 0 bytes are reported.
    if (st) {
        if (outBytes) *outBytes = 0;
        return st;   // nothing taken: the caller may retry with more room
    }
    c->carryLength = static_cast<int>(text.size() - whole);
    std::memcpy(c->carry, text.data() + whole, static_cast<size_t>(c->carryLength));
    if (outBytes) *outBytes = produced;
    // The whole piece counts as consumed, including a tail now in carry, so the caller must not
    // send that tail again.
    if (consumedBytes) *consumedBytes = std::max<int64_t>(srcBytes, 0);
    return 0;
}
StatusCode bodyReset(TextConverter* self) {
    // The inner converter needs no reset of its own, because convertImpl resets the descriptor on
    // every call.
    static_cast<BodyConverter*>(self)->carryLength = 0;
    return 0;
}
void bodyRelease(TextConverter* self) {
    auto* c = static_cast<BodyConverter*>(self);
    if (c->inner) releaseImpl(c->inner);
    delete c;
}
TextConverter* makeBodyConverter(int32_t session) {
    IconvConverter* inner = makeConverter(kEncodingUtf8, session, false);
    if (!inner) return nullptr;
    auto* c = new BodyConverter();
    c->convert = &bodyConvert;
    c->reset = &bodyReset;
    c->release = &bodyRelease;
    c->sourceId = kEncodingUtf8;
    c->targetId = session;
    c->inner = inner;
    return c;
}

// Encoding service of the kernel.
char16_t svcMapCase(EncodingService*, char16_t unit, int32_t upper) {
    // towupper in the C locale maps ASCII only; case mapping needs a Unicode locale.
    static locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    wint_t w = static_cast<wint_t>(unit);
    wint_t m = l ? (upper ? towupper_l(w, l) : towlower_l(w, l)) : (upper ? std::towupper(w) : std::towlower(w));
    // A result that does not fit one UTF-16 unit leaves the unit as it was; this also covers WEOF.
    return m > 0xffff ? unit : static_cast<char16_t>(m);
}
StatusCode svcFindEncoding(EncodingService*, const char16_t* name, int64_t units, int32_t* outId) {
    if (!name || !outId) return VX_E_BAD_ARGUMENT;
    std::u16string n(name, static_cast<size_t>(std::max<int64_t>(units, 0)));
    for (auto& ch : n)
        if (ch < 128) ch = static_cast<char16_t>(std::tolower(ch));
    for (const auto& r : kEncodings)
        if (n == r.name) {
            *outId = r.id;
            return 0;
        }
    if (n == u"latin1" || n == u"iso8859-1" || n == u"latin-1") {
        *outId = kEncodingLatin1;
        return 0;
    }
    if (n == u"utf8") {
        *outId = kEncodingUtf8;
        return 0;
    }
    return VX_E_NOT_FOUND;
}
void svcRelease(EncodingService*) {}
StatusCode svcEncodingInfo(EncodingService*, int32_t id, EncodingInfo* out) {
    const EncodingRow* r = rowOf(id);
    if (!r || !out) return VX_E_NOT_FOUND;
    out->id = r->id;
    out->maxCharSize = r->maxCharSize;
    out->multiByte = r->maxCharSize > 1 ? 1 : 0;
    out->reserved = 0;
    out->name = r->name;
    out->nameLength = static_cast<int64_t>(std::char_traits<char16_t>::length(r->name));
    return 0;
}
// Opens the descriptor at once, so that an unsupported pair fails here rather than at the first
// conversion. The caller owns the result and frees it through its release pointer.
StatusCode svcOpenConverter(EncodingService*, int32_t from, int32_t to, int32_t, Journal*, TextConverter** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = makeConverter(from, to);
    return *out ? 0 : VX_E_NOT_SUPPORTED;
}
StatusCode svcOpenDecoder(EncodingService* s, int32_t from, TextConverter** out) {
    return svcOpenConverter(s, from, kEncodingUtf16, 0, nullptr, out);
}
StatusCode svcOpenEncoder(EncodingService* s, int32_t to, TextConverter** out) {
    return svcOpenConverter(s, kEncodingUtf16, to, 0, nullptr, out);
}
// An upper bound in bytes: 10 characters give 40 for UTF-8 and 20 for EUC-KR; an unknown id counts
// 4 per character.
int64_t svcConvertedLength(EncodingService*, const void*, int64_t chars, int32_t, int32_t targetId) {
    const EncodingRow* r = rowOf(targetId);
    return chars * (r ? r->maxCharSize : 4);
}

EncodingService g_encodingService{&svcMapCase,      &svcFindEncoding, &svcRelease,     &svcEncodingInfo,
                                  &svcOpenConverter, &svcOpenDecoder,  &svcOpenEncoder, nullptr,
                                  nullptr,           nullptr,          &svcConvertedLength};

}  // namespace

const char* iconvNameOf(int32_t id) {
    const EncodingRow* r = rowOf(id);
    return r ? r->iconvName : nullptr;
}

EncodingService* encodingService() { return &g_encodingService; }

StatusCode transcode(int32_t fromId, int32_t toId, std::string_view src, std::string& out) {
    // out is emptied before src is read, so src must not be a view of out. Equal ids copy the
    // bytes without checking them.
    out.clear();
    if (fromId == toId) {
        out.assign(src);
        return 0;
    }
    std::unique_ptr<IconvConverter, void (*)(IconvConverter*)> c(makeConverter(fromId, toId),
                                                                 [](IconvConverter* p) { if (p) releaseImpl(p); });
    if (!c) return VX_E_NOT_SUPPORTED;
    // Room for 4 bytes per source byte plus 16: 10 bytes start with 56. When that is too small the
    // loop doubles it and converts again from the start, as convertImpl keeps no position.
    size_t cap = src.size() * 4 + 16;
    for (;;) {
        out.resize(cap);
        int64_t produced = 0;
        StatusCode st = convertImpl(c.get(), src.data(), static_cast<int64_t>(src.size()), out.data(),
                                    static_cast<int64_t>(cap), &produced, nullptr);
        if (st == VX_E_BUFFER_SMALL) {
            cap *= 2;
            continue;
        }
        // Runs for failures as well: out then holds what was converted before the bad or cut
        // character.
        out.resize(static_cast<size_t>(produced));
        return st;
    }
}

void setupEncodings(RuntimeState& s) {
    int32_t enc = s.config.sessionEncoding;
    // An id missing from the table falls back to UTF-8, so the converters made below are never
    // null.
    if (!rowOf(enc)) enc = kEncodingUtf8;
    s.locale.sessionEncoding = enc;
    s.locale.secondEncoding = enc;
    s.locale.toUtf16 = makeConverter(enc, kEncodingUtf16, false);
    s.locale.fromUtf16 = makeConverter(kEncodingUtf16, enc, false);
    s.locale.toRequestBody = makeConverter(enc, kEncodingUtf8, false);
    s.locale.fromResponseBody = makeBodyConverter(enc);
    s.encodingProps.encodingId = enc;
    s.encodingProps.multiByte = 0;   // UTF-8 and single-byte sessions
    // Folds single bytes to upper case: 'a' (97) becomes 65. In encodings other than Latin-1,
    // bytes from 0x80 up map to themselves.
    for (int i = 0; i < 256; ++i) {
        int f = i;
        if (i >= 'a' && i <= 'z') f = i - 32;
        // 0xe9 becomes 0xc9. 0xf7 is left alone because it is the division sign and 32 below it is
        // the multiplication sign; 0xff has no capital in Latin-1.
        if (enc == kEncodingLatin1 && i >= 0xe0 && i <= 0xfe && i != 0xf7) f = i - 32;
        s.control.caseFold[i] = static_cast<uint8_t>(f);
    }
}

void teardownEncodings(RuntimeState& s) {
    // Going through the release pointer lets the body converter free its inner one too; clearing
    // the pointer makes a second call do nothing.
    for (TextConverter** c : {&s.locale.toUtf16, &s.locale.fromUtf16, &s.locale.toRequestBody, &s.locale.fromResponseBody})
        if (*c) {
            (*c)->release(*c);
            *c = nullptr;
        }
}

}  // namespace qelhost

namespace hostsvc {

int32_t vxTextEqualNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength) {
    // Lengths are in bytes of the session encoding, so a case pair of different length never
    // matches: in UTF-8 U+023A takes 2 bytes and its lower case U+2C65 takes 3.
    if (aLength != bLength) return 0;
    std::string ua, ub;
    int32_t enc = qelhost::state()->locale.sessionEncoding;
    // Text that cannot be decoded is compared byte for byte, so identical bytes still match.
    if (qelhost::transcode(enc, kEncodingUtf16, std::string_view(a, aLength), ua) ||
        qelhost::transcode(enc, kEncodingUtf16, std::string_view(b, bLength), ub) || ua.size() != ub.size())
        return std::memcmp(a, b, static_cast<size_t>(aLength)) == 0;
    for (size_t i = 0; i + 1 < ua.size(); i += 2) {
        char16_t x = static_cast<char16_t>(static_cast<uint8_t>(ua[i]) | (static_cast<uint8_t>(ua[i + 1]) << 8));
        char16_t y = static_cast<char16_t>(static_cast<uint8_t>(ub[i]) | (static_cast<uint8_t>(ub[i + 1]) << 8));
        if (qelhost::encodingService()->mapCase(nullptr, x, 1) != qelhost::encodingService()->mapCase(nullptr, y, 1)) return 0;
    }
    return 1;
}

StatusCode vxTranscode(int32_t fromId, int32_t toId, const void* src, int64_t srcBytes, void* dst, int64_t capacity,
                       int64_t* outBytes) {
    std::string out;
    StatusCode st = qelhost::transcode(fromId, toId, std::string_view(static_cast<const char*>(src),
                                                                      static_cast<size_t>(std::max<int64_t>(srcBytes, 0))),
                                       out);
    // Set before the checks, so after VX_E_BUFFER_SMALL it tells the room needed; dst is written
    // only on success.
    if (outBytes) *outBytes = static_cast<int64_t>(out.size());
    if (st) return st;
    if (static_cast<int64_t>(out.size()) > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(dst, out.data(), out.size());
    return 0;
}

}  // namespace hostsvc
