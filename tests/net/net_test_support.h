// Helpers of the network tests: extensions loaded through the kernel, a journal that keeps
// its lines, and simple producers and sinks.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "common/host_objects.h"
#include "common/host_service_types.h"
#include "common/services/net_types.h"
#include "host/core/host.h"
#include "tests/support/host_fixture.h"
#include "tests/support/request_desc.h"
#include "tests/support/shell_run.h"

namespace nettest {

// Calls through the kernel's own function pointer, with the length in char16_t units and no
// terminator counted. The cast to T is unchecked, so T must be the interface that the named
// extension implements. A failed load is only recorded by EXPECT_EQ and the function still
// returns, so a caller that goes on has to check the pointer itself.
template <class T>
T* loadExtension(HostControlBlock* control, const char16_t* name) {
    HostExtension* ext = nullptr;
    size_t units = std::char_traits<char16_t>::length(name);
    StatusCode st = control->kernel->loadExtension(control->kernel, name, static_cast<int64_t>(units), nullptr, &ext);
    EXPECT_EQ(st, 0u);
    return reinterpret_cast<T*>(ext);
}

// A journal that keeps every line it is given, formatted with the host's catalog.
struct LineJournal : Journal {
    std::vector<std::string> lines;
    StatusCode last = 0;
    LineJournal() {
        // The callbacks capture nothing and find their state through self, which must therefore
        // point at a LineJournal. Each line becomes text at once, so the insertions need not
        // outlive the call. A negative count is taken as 0; cast straight to size_t it would
        // become a huge span.
        log = [](Journal* self, int32_t, StatusCode status, const Insertion* ins, int32_t count) -> StatusCode {
            auto* j = static_cast<LineJournal*>(self);
            j->lines.push_back(qelhost::formatMessage(status, std::span(ins, static_cast<size_t>(count > 0 ? count : 0))));
            j->last = status;
            return 0;
        };
        lastStatus = [](Journal* self, StatusCode* out) -> StatusCode {
            *out = static_cast<LineJournal*>(self)->last;
            return 0;
        };
        // The test owns the journal as a local or a fixture member, so a release must not delete
        // it.
        release = [](Journal*) {};
        stamp = kJournalStamp;
        reserved = 0;
    }
    // Lines pile up until the journal is destroyed, so a search here also finds those of earlier
    // calls in the same test.
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

// Hands out a string in blocks of `piece` bytes, once; never rewinds.
struct StringProducer : BodyProducer {
    std::string data;
    // A piece must be above 0: with 0 the offset would never advance and the end would never be
    // reported.
    size_t piece = 1000, offset = 0;
    int calls = 0, callsAfterEnd = 0;
    bool ended = false;
    StatusCode failWith = 0;       // answer this after the first block
    explicit StringProducer(std::string d, size_t p = 1000) : data(std::move(d)), piece(p) {
        produce = [](BodyProducer* self, const void** out, int64_t* length) -> StatusCode {
            auto* p = static_cast<StringProducer*>(self);
            ++p->calls;
            if (p->ended) { ++p->callsAfterEnd; return PUB_CB_END_OF_DATA; }
            // The offset test lets the first block out before the failure. With empty data no
            // block goes, so the end is answered even when failWith is set.
            if (p->failWith && p->offset > 0) return p->failWith;
            if (p->offset >= p->data.size()) { p->ended = true; return PUB_CB_END_OF_DATA; }
            // The last block is cut to what is left: 10000 bytes in pieces of 4096 go as 4096,
            // 4096 and 1808, and a fourth call reports the end. The block points into data, which
            // must stay unchanged while the receiver uses it.
            size_t n = std::min(p->piece, p->data.size() - p->offset);
            *out = p->data.data() + p->offset;
            *length = static_cast<int64_t>(n);
            p->offset += n;
            return 0;
        };
    }
};

struct StringSink : BodySink {
    std::string data;
    int finals = 0, pieces = 0;
    StatusCode failWith = 0;
    StringSink() {
        consume = [](BodySink* self, const void* d, int64_t length, uint8_t final) -> StatusCode {
            auto* s = static_cast<StringSink*>(self);
            // The final call only counts: its bytes are ignored, and it succeeds even when
            // failWith is set.
            if (final) { ++s->finals; return 0; }
            if (s->failWith) return s->failWith;
            ++s->pieces;
            s->data.append(static_cast<const char*>(d), static_cast<size_t>(length));
            return 0;
        };
    }
};

// A linear congruential generator modulo 2^32: the same n and seed give the same bytes, so a
// transfer can be compared with its source. Bits 16 to 23 are taken because the lowest bits of
// such a generator repeat after short periods.
inline std::string patternBytes(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A SOAP call to url with action and an optional login; the texts must outlive the call.
inline SoapCallDesc soapCall(const std::string& url, const std::string& action, const std::string& user = {},
                             const std::string& password = {}) {
    SoapCallDesc call{};
    call.url = url.c_str();
    call.urlLength = static_cast<int64_t>(url.size());
    call.soapAction = action.c_str();
    call.soapActionLength = static_cast<int64_t>(action.size());
    // An empty login becomes null with length 0. This also keeps the default arguments from
    // leaving a pointer to a temporary that ends with the calling expression.
    call.user = user.empty() ? nullptr : user.c_str();
    call.userLength = static_cast<int64_t>(user.size());
    call.password = password.empty() ? nullptr : password.c_str();
    call.passwordLength = static_cast<int64_t>(password.size());
    return call;
}

using shelltest::writeFile;

// A file that cannot be opened gives the marker text, while an empty file gives an empty string,
// so the two stay distinct in a failure message.
inline std::string readFileOrMissing(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// A document whose root is the DAV: element NAME under PREFIX.
inline XmlDocumentDesc davDocumentDesc(const char* prefix, const char* name) {
    // The descriptor borrows prefix and name, so both must stay valid as long as it is used.
    // Lengths leave out the terminator, as the 4 for "DAV:" does.
    XmlDocumentDesc d{};
    d.encoding = kEncodingUtf8;
    d.one = 1;
    d.rootPrefix = prefix;
    d.rootPrefixLength = static_cast<int64_t>(std::strlen(prefix));
    d.rootNamespace = "DAV:";
    d.rootNamespaceLength = 4;
    d.rootName = name;
    d.rootNameLength = static_cast<int64_t>(std::strlen(name));
    return d;
}

}  // namespace nettest
