// Message bodies of another data representation as any queue might hold them: a header converted
// in its three runs and a reference text converted whole answer a status or a body that the one
// header reader then reads within its bounds; nothing leaks.
#include <cstdlib>
#include <string>
#include "msgformat/body_converter.h"
#include "msgget/msgget_records.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzzHost();
    FuzzAllocator a;
    {
        MsgGetInstance inst{};
        inst.allocator = &a;
        const SenderForm forms[] = {{{2, kEncodingLatin1, 0}}, {{2, 0, 0}}, {{1, kEncodingLatin1, 0}}};
        MsgConverter* c = nullptr;
        if (mgConverterCreate(&inst, forms[data[0] % 3], &c) != 0) std::abort();
        const bool nested = data[0] & 0x10;
        std::span<const uint8_t> body(data + 1, size - 1);
        std::string converted;
        if (mgConvertHeader(c, &a, body, nested, converted) == 0) {
            qmsg::PackageHeader h;
            (void)qmsg::readHeader({reinterpret_cast<const uint8_t*>(converted.data()), converted.size()}, nested, h);
        }
        std::string text;
        (void)mgConvertText(c, &a, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), text);
        ConvBuffer buf(&a);
        std::span<const uint8_t> first = body;
        (void)mgConvertBody(c, mgconv::kTextFirst, first, buf);
        mgConverterFree(&a, c);
    }
    a.expectEmpty();
    return 0;
}
