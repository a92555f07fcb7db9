// Portable number forms, the current date-time and conversion to UTF-8.
#include "pkgio/portable_values.h"
#include "common/host_services.h"
#include "common/module_globals.h"

// Passes number and clock requests to the host and appends session text as UTF-8. The conversion
// writes straight into the caller's string, which is grown first and then trimmed to the bytes
// written, or back to its old length on failure.
void pkgPortableDouble(double value, uint8_t* out8) { vxPortableDoubleStore(value, out8); }

double pkgNow() {
    double now = 0;
    vxDateTimeNow(&now);
    return now;
}

StatusCode pkgAppendUtf8(std::string& out, const char* text, int64_t length) {
    if (length <= 0) return 0;
    int32_t from = qelSessionEncoding();
    if (from == kEncodingUtf8) {
        out.append(text, static_cast<size_t>(length));
        return 0;
    }
    size_t start = out.size();
    // Four bytes for each input byte plus a small reserve, so a second pass is needed only if the
    // host asks for more.
    int64_t capacity = length * 4 + 4;
    for (int attempt = 0; attempt < 3; ++attempt) {
        out.resize(start + static_cast<size_t>(capacity));
        int64_t written = 0;
        StatusCode st = vxTranscode(from, kEncodingUtf8, text, length, out.data() + start, capacity, &written);
        // Retrying makes sense only when the host reports a larger need; otherwise the status goes
        // back to the caller.
        if (statusIs(st, VX_E_BUFFER_SMALL) && written > capacity) {
            capacity = written;
            continue;
        }
        if (st != 0 && !statusIs(st, VX_S_TRANSCODE_LOSSY)) {
            out.resize(start);
            return st;
        }
        out.resize(start + static_cast<size_t>(written));
        return 0;
    }
    out.resize(start);
    return VX_E_BUFFER_SMALL;
}
