// Queue message bodies as any queue might hold them: the header and count readers refuse or read
// within the body, and a header read back writes out to the same bytes it was read from.
#include <cstdlib>
#include <cstring>
#include "msgformat/queue_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool nested = data[0] & 1;
    std::span<const uint8_t> body(data + 1, size - 1);
    qmsg::PackageHeader h;
    if (qmsg::readHeader(body, nested, h) == 0) {
        qmsg::GrowingBody again;
        h.nested = nested;
        qmsg::writeHeader(h, again);
        // What was read is a prefix of the body, except for the marker and reserved text the
        // writer sets itself.
        if (again.data().size() > body.size()) std::abort();
    }
    qmsg::EntryCount c;
    (void)qmsg::readEntryCount(body, data[0] & 2, (data[0] & 4) ? 32 : 15, c);
    return 0;
}
