// Fileref option texts turned into the host's option lists, token by token through its
// scanner: the temporary package file's "TEMPFILE" and the FTP engine's options.
#include "archive/arc_internal.h"
#include "common/services/retrieve_types.h"

using namespace arcimpl;

StatusCode arcScanFileOptions(HostSession* session, const char* text, int32_t length, const FileOptionParser& parse,
                              FileOptionList** out) {
    *out = nullptr;
    if (!text || length <= 0) return 0;
    HostScanner* scanner = vxScannerCreate(session, 0);
    if (!scanner) return VX_E_NOMEM;
    StatusCode st = vxScannerInit(scanner);
    if (!st) st = vxScanTextAdd(scanner, text, length);
    int32_t code = st ? kScanEnd : vxScanNext(scanner, kScanFirst);
    while (!st && code != kScanEnd && code != kScanStatementEnd) {
        int32_t used = 0;
        st = parse(scanner, &used, out);
        if (!st && used <= 0) st = VX_E_BAD_ARGUMENT;   // an option the parser did not take
        for (int32_t i = 0; !st && i < used; ++i) code = vxScanNext(scanner, kScanNextToken);
    }
    vxScannerFree(scanner);
    if (st && *out) {
        vxFileOptionsFree(*out);
        *out = nullptr;
    }
    return st;
}

StatusCode arcParseFileOptions(HostSession* session, const char* text, int32_t length, FileOptionList** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    return arcScanFileOptions(session, text, length,
                              [](HostScanner* scanner, int32_t* used, FileOptionList** list) {
                                  return vxFileOptionsParse(kBlank8, kBlank8, 1, scanner, used, list);
                              },
                              out);
}
