// The first data messages msgget reads (file, CSV, reference and archive entries), the counted
// lines of text files, library member heads and chunks, HTML set layouts, viewer heads and the
// descriptor and section records of a binary data set, as any queue might hold them: every field
// read lies inside the body, and a layout that is accepted has message ranges that add up.
#include <climits>
#include <cstdlib>
#include "msgformat/dataset_sections.h"
#include "msgformat/entry_bodies.h"
#include "msgformat/piece_bodies.h"

namespace {

template <typename Inside>
void piecesOf(std::span<const uint8_t> body, uint8_t flags, Inside inside) {
    qmsg::BodyReader m(body);
    qmsg::MemberHead head;
    if (qmsg::readMemberHead(m, head)) {
        inside(head.name);
        std::string_view chunk;
        bool done = false;
        while (qmsg::nextChunk(m, chunk, done)) inside(chunk);
    }
    qmsg::HtmlLayout layout;
    if (qmsg::readHtmlLayout(body, (flags & 2) ? qmsg::kLayoutTextsFrom : 1, layout) == 0) {
        int64_t sum = 0;
        auto record = [&](const qmsg::PieceRecord& p) {
            if (p.messages < 0) std::abort();
            sum += p.messages;
            inside(p.name);
            inside(p.url);
            inside(p.encoding);
            inside(p.third);
        };
        for (const auto& p : layout.bodies) record(p);
        for (const auto& p : layout.singles) record(p);
        for (const auto& p : layout.framesets) record(p);
        if (sum != layout.pieceMessages || sum >= INT32_MAX) std::abort();
    }
    qmsg::BodyReader v(body);
    qmsg::ViewerHead viewer;
    if (qmsg::readViewerHead(v, viewer)) {
        inside(viewer.name);
        inside(viewer.encoding);
        if (viewer.kind != 1 && viewer.kind != 2) std::abort();
    }
}

}  // namespace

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
    piecesOf(body, data[0], inside);
    const int32_t version = 28 + data[0] % 7;
    qmsg::DataSetHead head;
    bool formatOk = true;
    if (qmsg::readDataSetHead(body, version, head, formatOk)) {
        for (auto t : {head.name, head.label, head.typeText, head.compression, head.sortText}) inside(t);
        if (head.keyCount < 0 || head.observations < 0) std::abort();
    }
    // The same bytes as each kind of section record, one after another to the end.
    for (int kind = 0; kind < 3; ++kind) {
        qmsg::BodyReader s(body);
        for (;;) {
            if (kind == 0) {
                qmsg::VariableRecord v;
                if (!qmsg::readVariableRecord(s, version, v)) break;
                for (auto t : {v.name, v.format, v.informat, v.label}) inside(t);
                if (v.length < 1 || v.length > 32767) std::abort();
            } else if (kind == 1) {
                qmsg::IndexRecord x;
                if (!qmsg::readIndexRecord(s, x)) break;
                inside(x.name);
                for (auto t : x.variables) inside(t);
            } else {
                qmsg::ConstraintRecord c;
                if (!qmsg::readConstraintRecord(s, version, c)) break;
                for (auto t : {c.name, c.refName, c.refMember, c.expression, c.message}) inside(t);
                for (auto t : c.variables) inside(t);
            }
        }
    }
    return 0;
}
