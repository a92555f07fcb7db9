// Queue URLs: any text parses or fails cleanly, the out record is null on failure, every text of
// a parsed record is NUL-terminated, and freeing returns exactly what was allocated.
#include <cstdlib>
#include "msgformat/queue_url.h"
#include "tests/fuzz/fuzz_host.h"

namespace {
void checkText(const char* t, int32_t n) {
    if (n < 0 || (!t && n != 0) || (t && t[n] != '\0')) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size > 4096) return 0;
    FuzzAllocator allocator;
    ParsedUrl* r = reinterpret_cast<ParsedUrl*>(1);
    StatusCode st = queueUrlParse(&allocator, reinterpret_cast<const char*>(data), static_cast<int32_t>(size), &r);
    if (st) {
        if (r) std::abort();
    } else {
        switch (r->kind) {
            case kUrlFtp: checkText(r->ftp.path.text, r->ftp.path.length); checkText(r->ftp.host.text, r->ftp.host.length); break;
            case kUrlHttp: checkText(r->http.path.text, r->http.path.length); checkText(r->http.query.text, r->http.query.length); break;
            case kUrlLdap:
                for (int32_t k = 0; k < r->ldap.extensionCount; ++k) checkText(ldapExtension(r, k)->type, ldapExtension(r, k)->typeLength);
                break;
            case kUrlFile: checkText(r->file.path.text, r->file.path.length); break;
            default: checkText(r->queuePath.text, r->queuePath.length);
        }
        queueUrlFree(r);
    }
    allocator.expectEmpty();
    return 0;
}
