// Package headers as a store file may hold them (anyone can write the file): `queue clean` reads
// the entry ids a header names without reading past the body, in either byte order, top-level or
// nested, and names no more entries than the body can hold.
#include <cstdlib>
#include <string_view>
#include "host/queue/store_clean.h"

using namespace qelqueue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool nested = data[0] & 1;
    Representation r;
    r.byteOrder = data[0] >> 1 & 3;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::set<std::string> ids;
    if (store::headerEntryIds(body, nested, r, ids))
        for (const std::string& id : ids)
            if (id.size() != 16) std::abort();
    // Every entry named takes 47 bytes of the body at least.
    if (ids.size() > body.size() / 47) std::abort();
    return 0;
}
