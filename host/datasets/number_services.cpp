// Data representation, number texts, formats and dates as host services.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"
#include "host/libraries/data_state.h"
#include "host/datasets/formats.h"

using namespace qelhost::data;

namespace {
// Host calls that store numbers in portable bytes, turn them into text and back, and convert dates
// and times. Only the format lookups keep state: a map from id to name, guarded by dataMutex.
// vxFormatLookup adds an entry, vxFormatApply and vxInformatApply copy its name out and work
// without the lock, and vxFormatRelease removes it. The first lookup of a session also registers
// dropLeftLookups, which clears what is left at its end. Other calls work from their arguments
// alone, apart from the clock, and use formats.cpp for number texts and calendar days.
struct LookedUp {
    std::string name;
    int32_t kind;
};
// Callers hold dataMutex while they use the map.
std::map<int32_t, LookedUp>& lookups() {
    static std::map<int32_t, LookedUp> m;
    return m;
}
// Goes up with each lookup and is not set back by a release or a session's end, so an old id is
// not found rather than naming another format.
int32_t g_nextLookup = 1;
bool g_sessionEndSet = false;   // the routine below is registered for this session

// A lookup still held when its session ends is a module's leak (one a publish would keep for the
// life of a process that publishes again and again): named as a problem of the session, and
// dropped, so no lookup outlives its session.
void dropLeftLookups(void*) {
    std::lock_guard g(dataMutex());
    for (const auto& [id, l] : lookups())
        qelhost::recordProblem("format " + l.name + " looked up (id " + std::to_string(id) +
                               ") and never released (vxFormatRelease)");
    lookups().clear();
    // Lets the first lookup of the next session register the routine again.
    g_sessionEndSet = false;
}

StatusCode putText(const std::string& s, char* buffer, int32_t capacity, int32_t* outLength) {
    // The length is set before the size check, so a caller can pass no buffer, learn the size and
    // call again. No terminator is written or counted.
    if (outLength) *outLength = static_cast<int32_t>(s.size());
    if (!buffer || capacity < static_cast<int32_t>(s.size())) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, s.data(), s.size());
    return VX_OK;
}
}  // namespace

namespace hostsvc {

// --- group 2 ------------------------------------------------------------------------
StatusCode vxPortableIntStore(int64_t value, int32_t bytes, void* out) {
    if (!out || bytes < 1 || bytes > 8) return VX_E_BAD_ARGUMENT;
    auto* p = static_cast<uint8_t*>(out);
    // Fills from the last byte back, so the most significant byte comes first on any host: 258 in
    // 2 bytes gives 01 02. Higher bytes that do not fit are dropped without an error.
    for (int32_t i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value & 0xff);
    return VX_OK;
}
int64_t vxPortableIntLoad(const void* data, int32_t bytes) {
    if (!data || bytes < 1 || bytes > 8) return 0;
    auto* p = static_cast<const uint8_t*>(data);
    uint64_t v = 0;
    for (int32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    // The bytes FF FE load as 0xFFFE and become -2 here. Eight bytes must skip this, since a shift
    // by 64 is undefined.
    if (bytes < 8 && (p[0] & 0x80)) v |= ~0ull << (8 * bytes);   // sign-extend
    return static_cast<int64_t>(v);
}
StatusCode vxPortableUintStore(uint64_t value, int32_t bytes, void* out) {
    // The cast keeps the bits, and storing looks at nothing else.
    return vxPortableIntStore(static_cast<int64_t>(value), bytes, out);
}
// Differs from vxPortableIntLoad in not extending the sign: FF FE gives 65534. Bad arguments give
// 0, just like a stored zero.
uint64_t vxPortableUintLoad(const void* data, int32_t bytes) {
    if (!data || bytes < 1 || bytes > 8) return 0;
    auto* p = static_cast<const uint8_t*>(data);
    uint64_t v = 0;
    for (int32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}
// The portable double: the IEEE bytes, most significant first (missing values keep their bytes).
void vxPortableDoubleStore(double value, void* out8) {
    uint64_t b;
    std::memcpy(&b, &value, 8);
    vxPortableIntStore(static_cast<int64_t>(b), 8, out8);
}
double vxPortableDoubleLoad(const void* data8) {
    uint64_t b = vxPortableUintLoad(data8, 8);
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}
// A numeric field of length L keeps the L most significant bytes of the double, in host order.
StatusCode vxNumericFieldStore(double value, void* field, int32_t length) {
    if (!field || length < 2 || length > 8) return VX_E_BAD_ARGUMENT;
    uint8_t b[8];
    std::memcpy(b, &value, 8);
    // On a little-endian host the sign and exponent are in the last bytes, so the copy starts past
    // the low mantissa bytes it drops. Three bytes hold whole numbers exactly up to 8192; 8193
    // comes back as 8192. They also still hold the byte from which missingText takes its code.
    std::memcpy(field, b + (8 - length), length);
    return VX_OK;
}
double vxNumericFieldLoad(const void* field, int32_t length) {
    // The dropped low bytes come back as zeros, and a bad field or length reads as 0.
    uint8_t b[8] = {};
    if (field && length >= 2 && length <= 8) std::memcpy(b + (8 - length), field, length);
    double v;
    std::memcpy(&v, b, 8);
    return v;
}

// --- group 22 --------------------------------------------------------------------------
StatusCode vxFormatLookup(HostSession* session, const char* name, int32_t length, int32_t kind, int32_t, int32_t* outId) {
    if (!name || !outId) return VX_E_BAD_ARGUMENT;
    // A negative length means a text ended by a null character.
    std::string n = upper(trimBlanks(std::string_view(name, length < 0 ? std::strlen(name) : length)));
    bool character = !n.empty() && n[0] == '$';
    if (!knownFormat(n, character)) return VX_E_NOT_FOUND;
    std::lock_guard g(dataMutex());
    if (!g_sessionEndSet) {
        HostThunk* routine = nullptr;
        // The flag stays false when registering fails, so the next lookup tries again.
        g_sessionEndSet = vxThunkCreate(&dropLeftLookups, nullptr, session, nullptr, &routine) == VX_OK;
    }
    *outId = g_nextLookup++;
    lookups()[*outId] = {n, kind};
    return VX_OK;
}
StatusCode vxFormatApply(int32_t id, const void* value, int32_t valueLength, char* buffer, int32_t width) {
    std::string name;
    {
        std::lock_guard g(dataMutex());
        auto it = lookups().find(id);
        if (it == lookups().end()) return VX_E_BAD_ARGUMENT;
        // A copy, because another thread may release the id once the lock is gone.
        name = it->second.name;
    }
    if (!value || !buffer || width <= 0) return VX_E_BAD_ARGUMENT;
    if (!name.empty() && name[0] == '$') {
        formatChar(name, width, static_cast<const char*>(value), valueLength, buffer);
        return VX_OK;
    }
    // A numeric value must be one whole double; it is copied out below, so value need not be
    // aligned.
    if (valueLength != 8) return VX_E_BAD_ARGUMENT;
    double v;
    std::memcpy(&v, value, 8);
    // Lookups carry no decimals, so an "F" lookup prints 2.7 as 3. The result can be ignored, as
    // vxFormatLookup lets only known names in.
    formatNumber(name, width, 0, v, buffer);
    return VX_OK;
}
StatusCode vxInformatApply(NumberConversion* c, int32_t id) {
    std::string name;
    {
        std::lock_guard g(dataMutex());
        auto it = lookups().find(id);
        if (it == lookups().end()) return VX_E_BAD_ARGUMENT;
        name = it->second.name;
    }
    if (!c || !c->text || !c->target) return VX_E_BAD_ARGUMENT;
    int32_t n = c->length;
    // width can only shorten the text, not reach past length.
    if (c->width > 0 && c->width < n) n = c->width;
    double v;
    // A failed read leaves the target as it was, unlike vxNumberRead, which stores a missing
    // value.
    if (!readNumber(name, std::string_view(c->text, n), c->decimals, v)) return VX_E_BAD_NUMBER;
    *c->target = v;
    return VX_OK;
}
StatusCode vxFormatRelease(int32_t id) {
    std::lock_guard g(dataMutex());
    // erase gives the number of entries removed, so a second release of an id is an error.
    return lookups().erase(id) ? VX_OK : VX_E_BAD_ARGUMENT;
}
StatusCode vxNumberToText(HostSession*, int32_t kind, double value, char* buffer, int32_t width) {
    if (!buffer || width <= 0) return VX_E_BAD_ARGUMENT;
    if (kind != kNumberTextStandard) return VX_E_NOT_SUPPORTED;
    bestText(value, width, buffer);
    return VX_OK;
}
StatusCode vxIntegerPartFormat(double value, char* buffer, int32_t capacity, int32_t* outLength) {
    if (!std::isfinite(value)) return VX_E_BAD_NUMBER;
    char tmp[400];
    // The sign is dropped, so -12.9 gives "12" and -0.5 gives "0"; the caller has to add it.
    int n = std::snprintf(tmp, sizeof tmp, "%.0f", std::trunc(std::fabs(value)));
    return putText(std::string(tmp, n), buffer, capacity, outLength);
}
StatusCode vxFractionFormat(double value, int32_t digits, char* buffer, int32_t capacity, int32_t* outLength) {
    if (!std::isfinite(value)) return VX_E_BAD_NUMBER;
    // Keeps the text within tmp.
    digits = std::clamp(digits, 0, 60);
    double a = std::fabs(value);
    double frac = a - std::trunc(a);   // exact
    char tmp[128];
    int n = std::snprintf(tmp, sizeof tmp, "%.*f", digits, frac);
    std::string s(tmp, n);
    // "0.xxxx": the digits after the point, trailing zeros dropped; a rounding to 1 keeps all nines.
    std::string d = s.size() > 2 ? s.substr(2) : std::string();
    // 0.999 at 2 digits prints as "1.00". The whole part is formatted by another call that cannot
    // take the carry, so the result is "99".
    if (s[0] == '1') d.assign(digits, '9');
    while (!d.empty() && d.back() == '0') d.pop_back();
    return putText(d, buffer, capacity, outLength);
}
StatusCode vxNumberRead(NumberConversion* c) {
    if (!c || !c->text || !c->target) return VX_E_BAD_ARGUMENT;
    int32_t n = c->length;
    if (c->width > 0 && c->width < n) n = c->width;
    double v;
    if (!readNumber("", std::string_view(c->text, n < 0 ? 0 : n), c->decimals, v)) {
        // The target gets the "." missing value even on failure, so it does not keep an old
        // number.
        uint64_t b = missingBits(kMissingDot);
        std::memcpy(c->target, &b, 8);
        return VX_E_BAD_NUMBER;
    }
    *c->target = v;
    return VX_OK;
}
StatusCode vxIntegerRead(const char* text, int32_t length, int32_t, int32_t* outUsed, int32_t* outValue) {
    int64_t v = 0;
    StatusCode st = vxInteger64Read(text, length, 0, outUsed, &v);
    if (st) return st;
    // outUsed has been set by now, even though 3000000000 ends here and outValue stays unset.
    if (v < INT32_MIN || v > INT32_MAX) return VX_E_FIELD_OVERFLOW;
    if (outValue) *outValue = static_cast<int32_t>(v);
    return VX_OK;
}
StatusCode vxInteger64Read(const char* text, int32_t length, int32_t, int32_t* outUsed, int64_t* outValue) {
    if (!text || length < 0) return VX_E_BAD_ARGUMENT;
    std::string t = trimBlanks(std::string_view(text, length));
    if (t.empty()) return VX_E_BAD_NUMBER;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return VX_E_BAD_NUMBER;
    // Wider than the result, so that the next digit can pass the 64-bit range and be noticed
    // instead of wrapping.
    __int128 v = 0;
    for (size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return VX_E_BAD_NUMBER;
        v = v * 10 + (t[k] - '0');
        // Allows one more than INT64_MAX, since the sign comes later and -9223372036854775808 is
        // valid. Testing at each digit keeps v itself from overflowing on long texts.
        if (v > static_cast<__int128>(INT64_MAX) + 1) return VX_E_FIELD_OVERFLOW;
    }
    if (t[0] == '-') v = -v;
    // Refuses that one extra value when it has no minus.
    if (v > INT64_MAX) return VX_E_FIELD_OVERFLOW;
    // Only blanks may surround the number, so success means the whole length was used.
    if (outUsed) *outUsed = length;
    if (outValue) *outValue = static_cast<int64_t>(v);
    return VX_OK;
}
StatusCode vxFormatUnsigned(uint64_t value, char* buffer, int32_t width) {
    if (!buffer || width <= 0) return VX_E_BAD_ARGUMENT;
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(value));
    // On overflow the field is filled with asterisks as well as reported.
    if (n > width) {
        std::memset(buffer, '*', width);
        return VX_E_FIELD_OVERFLOW;
    }
    std::memset(buffer, ' ', width - n);
    std::memcpy(buffer + width - n, tmp, n);
    return VX_OK;
}
StatusCode vxParseUnsigned(const char* text, int32_t length, uint64_t* outValue) {
    int64_t v = 0;
    // Going through the signed reader limits the range to 0 to INT64_MAX.
    if (StatusCode st = vxInteger64Read(text, length, 0, nullptr, &v)) return st;
    if (v < 0) return VX_E_BAD_NUMBER;
    if (outValue) *outValue = static_cast<uint64_t>(v);
    return VX_OK;
}

// --- group 23 ----------------------------------------------------------------------------
StatusCode vxDateTimeNow(double* out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Seconds in UTC; the shift below is 3653 days of 86400 seconds, and the floor cuts to whole
    // milliseconds.
    double unixSeconds = std::chrono::duration<double>(now).count();
    *out = std::floor((unixSeconds + 315619200.0) * 1000.0) / 1000.0;   // 1960-01-01 to 1970-01-01
    return VX_OK;
}
int32_t vxDayNumberFromYmd(int32_t year, int32_t month, int32_t day) {
    // INT32_MIN stands for a month or day out of range, as day numbers before 1960 are negative
    // and -1 is a real day.
    if (month < 1 || month > 12 || day < 1 || day > 31) return INT32_MIN;
    return static_cast<int32_t>(daysFromCivil(year, month, day));
}
StatusCode vxDayNumberToYmd(int32_t dayNumber, int32_t* year, int32_t* month, int32_t* day) {
    // Taken into locals because each of the three pointers may be null.
    int64_t y; unsigned m, d;
    civilFromDays(dayNumber, y, m, d);
    if (year) *year = static_cast<int32_t>(y);
    if (month) *month = static_cast<int32_t>(m);
    if (day) *day = static_cast<int32_t>(d);
    return VX_OK;
}
double vxDayNumberToDate(int32_t dayNumber) { return dayNumber; }
int32_t vxDateToDayNumber(double date) { return static_cast<int32_t>(std::floor(date)); }
double vxDatetimeDatePart(double datetime) { return std::floor(datetime / 86400.0); }
// With floor the time part counts forward from midnight before 1960 too: -1 splits into day -1 and
// 86399 seconds, which vxDatetimeFromParts joins again to -1.
double vxDatetimeTimePart(double datetime) { return datetime - std::floor(datetime / 86400.0) * 86400.0; }
double vxDatetimeFromParts(double date, int32_t hour, int32_t minute, double seconds) {
    // Parts are only added up, so 90 minutes count as an hour and a half.
    return date * 86400.0 + hour * 3600.0 + minute * 60.0 + seconds;
}
// Hours run on past 24: 90000 seconds give 25.
int32_t vxTimeHour(double time) { return static_cast<int32_t>(std::floor(time / 3600.0)); }
int32_t vxTimeMinute(double time) { return static_cast<int32_t>(std::floor(std::fmod(time, 3600.0) / 60.0)); }
// Keeps the fraction: 90.5 gives 30.5.
double vxTimeSecond(double time) { return std::fmod(time, 60.0); }

}  // namespace hostsvc
