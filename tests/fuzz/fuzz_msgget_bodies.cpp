// The first data messages msgget reads (file, CSV, reference and archive entries) and the counted
// lines of text files, as any queue might hold them: every field read lies inside the body.
#include <cstdlib>
#include "msgqueue/msgget_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> body(data + 1, size - 1);
    const auto* end = body.data() + body.size();
    auto inside = [&](std::string_view v) {
        if (!v.empty() && (reinterpret_cast<const uint8_t*>(v.data()) < body.data() ||
                           reinterpret_cast<const uint8_t*>(v.data() + v.size()) > end))
            std::abort();
    };
    qmsg::BodyReader r(body);
    qmsg::FileHead f;
    if (qmsg::readFileHead(r, data[0] & 1, f)) {
        inside(f.name);
        std::string_view line;
        bool done = false;
        while (qmsg::nextLine(r, line, done)) inside(line);
    }
    qmsg::ReferenceHead ref;
    if (qmsg::readReferenceHead(body, data[0] >> 4, ref)) {
        inside(ref.part);
        if (ref.part.size() > static_cast<size_t>(ref.declared)) std::abort();
    }
    qmsg::ArchiveHead a;
    if (qmsg::readArchiveHead(body, a)) {
        inside(a.name);
        inside(a.bytes);
    }
    return 0;
}
