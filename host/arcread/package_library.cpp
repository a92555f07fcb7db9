// ARC64QPK: a library over the data sets of a package archive. Assigning the libref checks
// the archive (and the nested package NESTED="prefix" names) through ARCENG64; the first use
// of the library reads every data set image of that package and makes each a data set of a
// directory of its own under the work directory, streaming the observations in batches.
// Clearing the libref removes the directory. Options: NESTED="prefix" (nested package member
// paths joined with ':'), ENCODING=UTF8 (names and character values are counted UTF-8).
#include "host/arcread/package_library.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <vector>
#include "common/contract/archive_engine.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"
#include "host/datasets/dataset_api.h"
#include "host/files/file_calls.h"

namespace qelhost::arcread {

namespace {

namespace qd = qelhost::data;

constexpr uint32_t kDataSetWireType = 4;

struct EngineHandle {
    ArchiveEngine* engine = nullptr;
    std::vector<ArchiveHandle*> archives;   // outermost first
    std::vector<ArchiveMember*> members;    // the nested-package members
    ~EngineHandle() {
        if (!engine) return;
        for (size_t i = members.size(); i-- > 0;) engine->closeMember(members[i]);
        for (size_t i = archives.size(); i-- > 0;) engine->closeArchive(archives[i]);
        engine->release(engine);
    }
};

// Reads the head or the variable section of an image, held in memory; every read is bounds-checked.
class ImageReader {
public:
    explicit ImageReader(std::string_view bytes) : b_(bytes) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    void seek(size_t p) {
        if (p > b_.size()) ok_ = false;
        else pos_ = p;
    }
    std::string_view take(size_t n) {
        if (!ok_ || n > b_.size() - pos_) {
            ok_ = false;
            return {};
        }
        std::string_view r = b_.substr(pos_, n);
        pos_ += n;
        return r;
    }
    uint64_t be(size_t n) {
        std::string_view s = take(n);
        uint64_t v = 0;
        for (char c : s) v = (v << 8) | static_cast<uint8_t>(c);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(be(4))); }
    int16_t i16() { return static_cast<int16_t>(static_cast<uint16_t>(be(2))); }
    uint8_t byte() { return static_cast<uint8_t>(be(1)); }
    // int32 m and m bytes; a trailing NUL (counted texts) is dropped.
    std::string text() {
        int32_t m = i32();
        if (m < 0) {
            ok_ = false;
            return {};
        }
        std::string t(take(static_cast<size_t>(m)));
        if (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    }

private:
    std::string_view b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

std::string trimmed(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    return std::string(s.substr(0, e));
}

struct Head {
    std::string label, typeText;
    int64_t observations = 0;
    int32_t variables = 0;
    int32_t attributeTotal = 0;
};

// The head ends where its length field says; the two layouts differ by the width of the
// observation count and the attribute fields at the end (16 bytes in all).
bool readHead(ImageReader& r, size_t headLength, bool wide, Head& h) {
    r.seek(12);
    r.take(8);                                  // library: the libref names the target
    r.text();                                   // member name: the member's own name is used
    h.typeText = trimmed(r.take(8));
    h.label = r.text();
    h.observations = wide ? static_cast<int64_t>(r.be(8)) : r.i32();
    h.variables = r.i32();
    r.i32();                                    // observation length
    r.i32();                                    // size bound
    r.text();                                   // header text
    r.text();                                   // compression
    r.byte();                                   // form
    r.i32();                                    // word
    r.take(24);                                 // three pairs
    r.i32();                                    // sort key count
    r.text();                                   // sort text
    r.i16();                                    // sort word
    r.i32();                                    // index count
    r.i32();                                    // constraint flag
    if (wide) {
        h.attributeTotal = r.i32();
        r.be(8);
    }
    return r.ok() && r.pos() == headLength;
}

bool readVariables(ImageReader& r, size_t end, int32_t count, bool withFlags, std::vector<qd::VariableSpec>& out) {
    out.clear();
    for (int32_t i = 0; i < count && r.ok(); ++i) {
        qd::VariableSpec v;
        v.name = r.text();
        v.format = r.text();
        v.informat = r.text();
        v.label = r.text();
        v.type = r.byte() == kVarNumeric ? kVarNumeric : kVarCharacter;
        v.length = r.i32();
        v.formatWidth = r.i16();
        v.formatDecimals = r.i16();
        v.informatWidth = r.i16();
        v.informatDecimals = r.i16();
        r.byte();                               // sort position
        if (withFlags) v.flags = static_cast<uint32_t>(r.i32()) & kVarFlagRaw;
        if (v.length < 0 || v.length > 32767 || !qd::validName(v.name)) return false;
        out.push_back(std::move(v));
    }
    return r.ok() && r.pos() == end;
}

StatusCode toSession(std::string& text, int32_t sessionEncoding) {
    if (sessionEncoding == kEncodingUtf8 || text.empty()) return VX_OK;
    std::string out;
    if (StatusCode st = transcode(kEncodingUtf8, sessionEncoding, text, out)) return st;
    text = std::move(out);
    return VX_OK;
}

// The bytes of a member as they are needed; what was taken is dropped as the buffer refills.
// A view from take() stays valid until the next take.
class MemberStream {
public:
    MemberStream(ArchiveEngine* engine, ArchiveMember* member) : engine_(engine), member_(member) {}
    // The read's own status, or ARC_E_DATA when the member ended too early.
    StatusCode failure() const { return st_ != VX_OK ? st_ : ARC_E_DATA; }
    bool take(size_t n, std::string_view& out) {
        while (buf_.size() - at_ < n) {
            if (st_ != VX_OK || eof_) return false;
            if (at_ > 0) {
                buf_.erase(0, at_);
                at_ = 0;
            }
            size_t old = buf_.size();
            buf_.resize(old + kChunk);
            int64_t got = kChunk;
            StatusCode rd = engine_->readBytes(member_, buf_.data() + old, &got);
            if (statusIs(rd, VX_S_END_OF_DATA) || (rd == VX_OK && got <= 0)) {
                eof_ = true;
                got = 0;
            } else if (rd != VX_OK) {
                st_ = rd;
                got = 0;
            }
            buf_.resize(old + static_cast<size_t>(got));
        }
        out = std::string_view(buf_).substr(at_, n);
        at_ += n;
        return true;
    }
    bool i32(int32_t& v) {
        std::string_view s;
        if (!take(4, s)) return false;
        uint32_t u = 0;
        for (char c : s) u = (u << 8) | static_cast<uint8_t>(c);
        v = static_cast<int32_t>(u);
        return true;
    }

private:
    static constexpr size_t kChunk = 65536;
    ArchiveEngine* engine_;
    ArchiveMember* member_;
    std::string buf_;
    size_t at_ = 0;
    bool eof_ = false;
    StatusCode st_ = VX_OK;
};

constexpr size_t kRowBatch = 4096;

StatusCode readObservations(MemberStream& in, int64_t count, bool utf8, int32_t sessionEncoding,
                            const std::vector<qd::VariableSpec>& variables, const std::string& libref,
                            const std::string& name) {
    std::vector<qd::Row> batch;
    batch.reserve(kRowBatch);
    std::string_view v;
    for (int64_t o = 0; o < count; ++o) {
        qd::Row row;
        row.reserve(variables.size());
        for (const auto& var : variables) {
            if (var.length == 0) {
                row.emplace_back(var.type == kVarNumeric ? qd::Value(qd::missingValue('.')) : qd::Value(std::string()));
                continue;
            }
            if (var.type == kVarNumeric) {
                if (!in.take(8, v)) return in.failure();
                row.emplace_back(hostsvc::vxPortableDoubleLoad(v.data()));
                continue;
            }
            std::string value;
            if (utf8) {
                int32_t n = 0;
                if (!in.i32(n)) return in.failure();
                // UTF-8 of a field takes at most 4 bytes a character: more is damage.
                if (n < 0 || n > 4 * var.length + 16) return ARC_E_DATA;
                if (!in.take(static_cast<size_t>(n), v)) return in.failure();
                value.assign(v);
                if (!(var.flags & kVarFlagRaw) && toSession(value, sessionEncoding)) return ARC_E_DATA;
            } else {
                if (!in.take(static_cast<size_t>(var.length), v)) return in.failure();
                value.assign(v);
            }
            if (value.size() > static_cast<size_t>(var.length)) value.resize(static_cast<size_t>(var.length));
            row.emplace_back(std::move(value));
        }
        batch.push_back(std::move(row));
        if (batch.size() == kRowBatch) {
            if (StatusCode st = qd::appendRows(libref, name, batch)) return st;
            batch.clear();
        }
    }
    return batch.empty() ? VX_OK : qd::appendRows(libref, name, batch);
}

// Makes the data set `name` of the library from the image the stream reads. Damage gives
// ARC_E_DATA (or the read's status) and leaves no data set.
StatusCode loadImage(MemberStream& in, bool utf8, int32_t sessionEncoding, const std::string& libref,
                     const std::string& name) {
    int32_t wire = 0, format = 0, headLength = 0;
    if (!in.i32(wire) || !in.i32(format) || !in.i32(headLength)) return in.failure();
    if (wire != static_cast<int32_t>(kDataSetWireType) || format != 1 || headLength < 12) return ARC_E_DATA;
    std::string_view v;
    if (!in.take(static_cast<size_t>(headLength) - 12, v)) return in.failure();
    std::string headBytes = std::string(12, '\0') + std::string(v);
    Head h;
    ImageReader narrow(headBytes), wide(headBytes);
    if (!readHead(narrow, headBytes.size(), false, h) && !readHead(wide, headBytes.size(), true, h)) return ARC_E_DATA;
    if (h.variables < 0 || h.observations < 0) return ARC_E_DATA;

    int32_t tag = 0, sectionLength = 0;
    if (!in.i32(tag) || !in.i32(sectionLength)) return in.failure();
    if (tag != 2 || sectionLength < 0) return ARC_E_DATA;
    if (!in.take(static_cast<size_t>(sectionLength), v)) return in.failure();
    std::string varBytes(v);
    qd::DataSetSpec spec;
    ImageReader plain(varBytes), flagged(varBytes);
    if (!readVariables(plain, varBytes.size(), h.variables, false, spec.variables) &&
        !readVariables(flagged, varBytes.size(), h.variables, true, spec.variables))
        return ARC_E_DATA;
    if (!in.i32(tag)) return in.failure();
    if (tag == 6) {   // extended attributes: not part of this view
        int32_t n = 0;
        if (!in.i32(n)) return in.failure();
        if (n < 0) return ARC_E_DATA;
        if (!in.take(static_cast<size_t>(n), v) || !in.i32(tag)) return in.failure();
    }
    if (tag != 3) return ARC_E_DATA;
    spec.label = h.label;
    spec.typeText = h.typeText.substr(0, 8);
    if (toSession(spec.label, sessionEncoding)) return ARC_E_DATA;
    for (auto& var : spec.variables)
        if (toSession(var.label, sessionEncoding)) return ARC_E_DATA;
    if (StatusCode st = qd::createDataSet(libref, name, spec)) return st;
    StatusCode st = readObservations(in, h.observations, utf8, sessionEncoding, spec.variables, libref, name);
    if (st != VX_OK) qd::deleteDataSet(libref, name);
    return st;
}

// The data set name of a member: its stem without a "#ddd" ending, cut to 32 characters.
std::string dataSetName(std::string_view member, int32_t extensionLength) {
    size_t slash = member.find_last_of('/');
    if (slash != std::string_view::npos) member.remove_prefix(slash + 1);
    if (extensionLength > 0 && static_cast<size_t>(extensionLength) <= member.size())
        member.remove_suffix(static_cast<size_t>(extensionLength));
    std::string name(member.substr(0, 32));
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t n = name.size();
    if (n >= 5 && name[n - 4] == '#' && digit(name[n - 3]) && digit(name[n - 2]) && digit(name[n - 1]))
        name.resize(n - 4);
    return qd::upper(name);
}

bool isImageMember(const ArchiveMemberInfo& info) {
    if (info.extensionLength != 4 || info.nameLength < 4) return false;
    std::string ext(info.name + info.nameLength - 4, 4);
    return qd::upper(ext) == ".QAD";
}

struct LibraryOptions {
    std::string nested;
    bool utf8 = false;
};

StatusCode parseOptions(HostScanner* scanner, LibraryOptions& out) {
    if (!scanner) return VX_OK;
    FileOptionList* list = nullptr;
    StatusCode st = VX_OK;
    int32_t code = hostsvc::vxScanNext(scanner, kScanFirst);
    while (code != kScanEnd && code != kScanStatementEnd) {
        int32_t used = 0;
        st = hostsvc::vxFileOptionsParse("        ", "ARC64QPK", 4, scanner, &used, &list);
        if (st != VX_OK || used <= 0) break;
        for (int32_t i = 0; i < used && code != kScanEnd; ++i) code = hostsvc::vxScanNext(scanner, kScanNextToken);
    }
    if (st == VX_OK && code == kScanError) st = VX_E_BAD_ARGUMENT;
    for (const FileOption* o = hostsvc::vxFileOptionsFirst(list); st == VX_OK && o; o = o->next) {
        std::string_view name(o->name, static_cast<size_t>(o->nameLength));
        std::string_view value(o->value ? o->value : "", o->value ? static_cast<size_t>(o->valueLength) : 0);
        if (name == "NESTED" && !value.empty()) out.nested.assign(value);
        else if (name == "ENCODING") out.utf8 = qd::upper(value) == "UTF8" || qd::upper(value) == "UTF-8";
        else st = VX_E_BAD_ARGUMENT;
    }
    hostsvc::vxFileOptionsFree(list);
    return st;
}

StatusCode openPackage(HostSession* session, std::string_view path, const LibraryOptions& o, EngineHandle& h) {
    HostModule* module = nullptr;
    void* entry = nullptr;
    if (StatusCode st = loadModuleEntry("ARCENG64", &module, &entry)) return st;
    if (StatusCode st = reinterpret_cast<ArchiveEngineEntry>(entry)(&h.engine, nullptr)) return st;
    ArchiveOpenOptions open{};
    open.mode = kArchiveOpenRead;
    ArchiveHandle* archive = nullptr;
    char fileref[8] = {};
    StatusCode st = h.engine->openArchive(h.engine, path.data(), static_cast<int32_t>(path.size()), fileref, session,
                                          &open, &archive);
    if (st != VX_OK) return st;
    h.archives.push_back(archive);
    if (o.utf8) h.engine->setTextEncoding(archive, kEncodingUtf8);
    std::string_view rest = o.nested;
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        ArchiveMember* member = nullptr;
        if ((st = h.engine->openMember(h.archives.back(), part.data(), static_cast<int32_t>(part.size()), &member)))
            return st;
        h.members.push_back(member);
        ArchiveHandle* nested = nullptr;
        if ((st = h.engine->openNestedArchive(member, session, &nested))) return st;
        h.archives.push_back(nested);
        if (o.utf8) h.engine->setTextEncoding(nested, kEncodingUtf8);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return VX_OK;
}

std::string newDirectory() {
    std::string base;
    if (workFolder(base) != 0) return {};
    std::string pattern = base + "/arc64qpk-XXXXXX";
    if (!os::mkdtemp(pattern.data())) return {};
    return pattern;
}

// A private libref to the directory while the data sets are made (the caller's is assigned
// only when everything is there).
struct BuildLibrary {
    std::string name;
    explicit BuildLibrary(const std::string& dir) {
        static std::atomic<int> counter{0};
        char b[16];
        std::snprintf(b, sizeof b, "_AQ%05d", ++counter % 100000);
        name = b;
        if (qd::assignLibrary(name, dir) != VX_OK) name.clear();
    }
    ~BuildLibrary() {
        if (!name.empty()) qd::clearLibrary(name);
    }
};

struct PendingLibrary {
    std::string path;
    LibraryOptions options;
};
std::mutex& pendingMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, PendingLibrary>& pendingLibraries() {   // by directory
    static std::map<std::string, PendingLibrary> m;
    return m;
}

}  // namespace

StatusCode openPackageLibrary(HostSession* session, std::string_view path, HostScanner* options, std::string& directory) {
    if (path.empty()) return VX_E_BAD_ARGUMENT;
    LibraryOptions o;
    if (StatusCode st = parseOptions(options, o)) return st;
    {
        // The archive and the nested package must be there now; their data sets are read on
        // the library's first use.
        EngineHandle h;
        if (StatusCode st = openPackage(session, path, o, h)) return st;
    }
    std::string dir = newDirectory();
    if (dir.empty()) return VX_E_IO;
    std::lock_guard g(pendingMutex());
    pendingLibraries()[dir] = PendingLibrary{std::string(path), o};
    directory = dir;
    return VX_OK;
}

StatusCode fillPackageLibrary(const std::string& directory) {
    PendingLibrary p;
    {
        std::lock_guard g(pendingMutex());
        auto it = pendingLibraries().find(directory);
        if (it == pendingLibraries().end()) return VX_OK;
        p = it->second;
    }
    HostRuntime* rt = currentRuntime();
    EngineHandle h;
    if (StatusCode st = openPackage(rt ? rt->session() : nullptr, p.path, p.options, h)) return st;
    BuildLibrary lib(directory);
    if (lib.name.empty()) return VX_E_IO;
    int32_t sessionEncoding = rt ? rt->config().sessionEncoding : kEncodingUtf8;
    std::vector<std::string> made;
    StatusCode st = VX_OK;
    while (st == VX_OK) {
        ArchiveMember* member = nullptr;
        StatusCode next = h.engine->nextMember(h.archives.back(), &member);
        if (statusIs(next, VX_S_END_OF_DATA) || (next == VX_OK && !member)) break;
        if (next != VX_OK) return next;
        ArchiveMemberInfo info{};
        st = h.engine->getMemberInfo(member, &info);
        if (st == VX_OK && isImageMember(info)) {
            std::string name =
                dataSetName(std::string_view(info.name, static_cast<size_t>(info.nameLength)), info.extensionLength);
            // A name the library cannot hold, or a second image of one name, is left out.
            if (qd::validName(name) && std::find(made.begin(), made.end(), name) == made.end()) {
                MemberStream in(h.engine, member);
                st = loadImage(in, p.options.utf8, sessionEncoding, lib.name, name);
                if (st == VX_OK) made.push_back(name);
            }
        }
        h.engine->closeMember(member);
    }
    return st;
}

void releasePackageLibrary(const std::string& directory) {
    {
        std::lock_guard g(pendingMutex());
        pendingLibraries().erase(directory);
    }
    // Only directories this engine made are removed.
    std::filesystem::path p(directory);
    if (p.filename().string().rfind("arc64qpk-", 0) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

namespace {
struct Registration {
    Registration() { data::registerLibraryEngine("ARC64QPK", &openPackageLibrary, &releasePackageLibrary, &fillPackageLibrary); }
} g_registration;
}  // namespace

}  // namespace qelhost::arcread
