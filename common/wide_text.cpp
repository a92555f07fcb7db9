// UTF-16 upper-casing for the name/value parser.
#include "common/wide_text.h"
#include "common/module_globals.h"

void pubUpcaseW(char16_t* text, int64_t count) {
    if (!text) return;
    HostKernel* kernel = qelKernel();
    EncodingService* service = kernel ? kernel->encoding : nullptr;
    // Units are mapped one by one and in place, so the count stays the same and surrogate pairs
    // are not joined.
    for (int64_t i = 0; i < count; ++i) {
        const char16_t u = text[i];
        // ASCII skips the service: 'a' (97) becomes 65.
        if (u < 128)
            text[i] = (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
        else if (service)
            text[i] = service->mapCase(service, u, 1);
        else
            text[i] = pubUpcaseUnitBuiltin(u);
    }
}
