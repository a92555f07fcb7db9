// UTF-16 scans and upper-casing for the name/value parser.
#include "common/wide_text.h"
#include "common/module_globals.h"

int64_t pubFindCharW(const char16_t* text, int64_t count, char16_t unit) {
    if (!text) return -1;
    for (int64_t i = 0; i < count; ++i)
        if (text[i] == unit) return i;
    return -1;
}

int64_t pubSkipCharW(const char16_t* text, int64_t count, char16_t unit) {
    if (!text || count <= 0) return -1;
    for (int64_t i = 0; i < count; ++i)
        if (text[i] != unit) return i;
    return -1;
}

int64_t pubFindAnyOfW(const char16_t* text, int64_t count, const char16_t* set, int64_t setCount) {
    if (!text || !set) return -1;
    for (int64_t i = 0; i < count; ++i)
        for (int64_t k = 0; k < setCount; ++k)
            if (text[i] == set[k]) return i;
    return -1;
}

int64_t pubTrimmedLengthW(const char16_t* text, int64_t count) {
    if (!text || count <= 0) return 0;
    while (count > 0 && text[count - 1] == u' ') --count;
    return count;
}

void pubTranslateW(char16_t* text, int64_t count, const char16_t* replacements, const char16_t* matches,
                   int64_t setCount) {
    if (!text || !replacements || !matches) return;
    for (int64_t i = 0; i < count; ++i)
        for (int64_t k = 0; k < setCount; ++k)
            if (text[i] == matches[k]) {
                text[i] = replacements[k];
                break;
            }
}

void pubUpcaseW(char16_t* text, int64_t count) {
    if (!text) return;
    HostKernel* kernel = qelKernel();
    EncodingService* service = kernel ? kernel->encoding : nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const char16_t u = text[i];
        if (u < 128)
            text[i] = (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
        else if (service)
            text[i] = service->mapCase(service, u, 1);
        else
            text[i] = pubUpcaseUnitBuiltin(u);
    }
}
