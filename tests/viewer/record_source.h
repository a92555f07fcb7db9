// A host access method for the viewer tests: a template held in memory and read back in
// records whose lengths the test chooses, so that every tag can be made to cross a record
// boundary. Text files read one line per record.
#pragma once
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "common/host_services.h"

namespace viewertest {

struct Template {
    std::string text;
    std::vector<int32_t> pieces;   // binary: record lengths, repeated; empty: one record
    int32_t readsAfterEnd = 0;     // reads the engine asked for after the end was answered
};

inline std::map<std::string, Template>& templates() {
    static std::map<std::string, Template> t;
    return t;
}

struct PieceFile : HostFile {
    Template* source;
    std::vector<std::string> records;
    size_t next = 0;
    bool ended = false;
};

inline StatusCode readPiece(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength) {
    auto* f = static_cast<PieceFile*>(self);
    *outLength = 0;
    if (f->next >= f->records.size()) {
        if (f->ended) ++f->source->readsAfterEnd;
        f->ended = true;
        return VX_S_END_OF_DATA;
    }
    std::string& r = f->records[f->next];
    int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(r.size()));
    std::memcpy(buffer, r.data(), static_cast<size_t>(n));
    *outLength = n;
    if (n < static_cast<int32_t>(r.size())) r.erase(0, static_cast<size_t>(n));
    else ++f->next;
    return 0;
}

inline void releasePiece(HostFile* self) { delete static_cast<PieceFile*>(self); }

inline StatusCode openPiece(HostSession*, const char* path, int32_t pathLength, const FileOptionList*,
                            const FileOpenBlock* block, HostFile** out) {
    auto it = templates().find(std::string(path, static_cast<size_t>(pathLength)));
    if (it == templates().end()) return VX_E_NOT_FOUND;
    auto* f = new PieceFile();
    std::memset(static_cast<HostFile*>(f), 0, sizeof(HostFile));
    f->read = &readPiece;
    f->reserved2 = reinterpret_cast<void*>(&releasePiece);
    f->source = &it->second;
    const Template& t = it->second;
    int32_t longest = 1;
    if (block->dataForm == kFileFormText) {
        size_t start = 0;
        while (start < t.text.size()) {
            size_t nl = t.text.find('\n', start);
            if (nl == std::string::npos) nl = t.text.size();
            f->records.push_back(t.text.substr(start, nl - start));
            start = nl + 1;
        }
    } else if (t.pieces.empty()) {
        if (!t.text.empty()) f->records.push_back(t.text);
    } else {
        size_t at = 0, k = 0;
        while (at < t.text.size()) {
            size_t n = static_cast<size_t>(std::max(1, t.pieces[k++ % t.pieces.size()]));
            f->records.push_back(t.text.substr(at, n));
            at += n;
        }
    }
    for (const auto& r : f->records) longest = std::max<int32_t>(longest, static_cast<int32_t>(r.size()));
    f->recordLength = longest;
    f->dataForm = block->dataForm;
    *out = f;
    return 0;
}

constexpr char kMethod[] = "VWRECS  ";

inline void registerMethod() {
    // the host's registry lives with its session: register in each one
    vxAccessMethodRegister(kMethod, reinterpret_cast<void*>(&openPiece), nullptr, nullptr);
}

// Assigns a fileref to a stored template and returns its 8 characters.
inline std::string assignTemplate(HostSession* session, const std::string& name, const std::string& text,
                                  std::vector<int32_t> pieces = {}) {
    registerMethod();
    templates()[name] = Template{text, std::move(pieces), 0};
    char fileref[8];
    std::memset(fileref, ' ', 8);
    StatusCode s = vxExtFilerefAssign(fileref, session, kMethod, name.data(), static_cast<int32_t>(name.size()), nullptr);
    if (s) return std::string();
    return std::string(fileref, 8);
}

}  // namespace viewertest
