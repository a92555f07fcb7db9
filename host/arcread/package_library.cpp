// ARC64QPK: a library over the data sets of a package archive. Assigning the libref reads
// every data set image of the package (or of a nested package, NESTED="prefix") through
// ARCENG64 and makes each a data set of a directory of its own under the work directory;
// clearing the libref removes that directory. Options: NESTED="prefix" (nested package
// member paths joined with ':'), ENCODING=UTF8 (names and character values are counted UTF-8).
#include "host/arcread/package_library.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>
#include "archive/archive_engine.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/data/data_state.h"
#include "host/data/dataset_api.h"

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

// Reads a data set image held in memory; every read is bounds-checked.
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
    double number() {
        std::string_view s = take(8);
        return ok_ ? hostsvc::vxPortableDoubleLoad(s.data()) : 0.0;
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

// One data set image made into spec; false when the image is damaged.
bool decodeImage(std::string_view bytes, bool utf8, int32_t sessionEncoding, qd::DataSetSpec& spec) {
    ImageReader r(bytes);
    if (r.i32() != static_cast<int32_t>(kDataSetWireType) || r.i32() != 1) return false;
    int32_t headLength = r.i32();
    if (!r.ok() || headLength < 12 || static_cast<size_t>(headLength) > bytes.size()) return false;
    Head h;
    ImageReader narrow = r;
    if (!readHead(narrow, static_cast<size_t>(headLength), false, h) &&
        !readHead(r, static_cast<size_t>(headLength), true, h))
        return false;
    if (h.variables < 0 || h.observations < 0) return false;
    r.seek(static_cast<size_t>(headLength));
    if (r.i32() != 2) return false;
    int32_t sectionLength = r.i32();
    if (!r.ok() || sectionLength < 0) return false;
    size_t start = r.pos(), end = start + static_cast<size_t>(sectionLength);
    ImageReader plain = r;
    if (readVariables(plain, end, h.variables, false, spec.variables)) {
        r = plain;
    } else if (!readVariables(r, end, h.variables, true, spec.variables)) {
        return false;
    }
    int32_t tag = r.i32();
    if (tag == 6) {                             // extended attributes: not part of this view
        int32_t n = r.i32();
        if (n < 0) return false;
        r.take(static_cast<size_t>(n));
        tag = r.i32();
    }
    if (!r.ok() || tag != 3) return false;
    spec.label = h.label;
    spec.typeText = h.typeText.substr(0, 8);
    if (toSession(spec.label, sessionEncoding)) return false;
    for (auto& v : spec.variables)
        if (toSession(v.label, sessionEncoding)) return false;
    // Each observation takes at least one byte per variable of non-zero length: a count the
    // member cannot hold is damage, not a reason to reserve memory.
    for (int64_t o = 0; o < h.observations; ++o) {
        qd::Row row;
        row.reserve(spec.variables.size());
        for (const auto& v : spec.variables) {
            if (v.length == 0) {
                row.emplace_back(v.type == kVarNumeric ? qd::Value(qd::missingValue('.')) : qd::Value(std::string()));
                continue;
            }
            if (v.type == kVarNumeric) {
                row.emplace_back(r.number());
                continue;
            }
            std::string value;
            if (utf8) {
                int32_t n = r.i32();
                if (n < 0) return false;
                value = std::string(r.take(static_cast<size_t>(n)));
                if (!(v.flags & kVarFlagRaw) && toSession(value, sessionEncoding)) return false;
            } else {
                value = std::string(r.take(static_cast<size_t>(v.length)));
            }
            if (value.size() > static_cast<size_t>(v.length)) value.resize(static_cast<size_t>(v.length));
            row.emplace_back(std::move(value));
        }
        if (!r.ok()) return false;
        spec.rows.push_back(std::move(row));
    }
    return r.ok();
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

StatusCode readMember(ArchiveEngine* engine, ArchiveMember* member, std::string& out) {
    char buffer[65536];
    for (;;) {
        int64_t got = sizeof buffer;
        StatusCode st = engine->readBytes(member, buffer, &got);
        if (statusIs(st, VX_S_END_OF_DATA) || (st == VX_OK && got == 0)) return VX_OK;
        if (st != VX_OK) return st;
        out.append(buffer, static_cast<size_t>(got));
    }
}

std::string newDirectory() {
    HostRuntime* rt = currentRuntime();
    std::string base = rt ? rt->workDir() : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/arc64qpk-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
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

}  // namespace

StatusCode openPackageLibrary(HostSession* session, std::string_view path, HostScanner* options, std::string& directory) {
    if (path.empty()) return VX_E_BAD_ARGUMENT;
    LibraryOptions o;
    if (StatusCode st = parseOptions(options, o)) return st;
    EngineHandle h;
    if (StatusCode st = openPackage(session, path, o, h)) return st;
    std::string dir = newDirectory();
    if (dir.empty()) return VX_E_IO;
    StatusCode st = VX_OK;
    {
        BuildLibrary lib(dir);
        if (lib.name.empty()) st = VX_E_IO;
        HostRuntime* rt = currentRuntime();
        int32_t sessionEncoding = rt ? rt->config().sessionEncoding : kEncodingUtf8;
        std::vector<std::string> made;
        while (st == VX_OK) {
            ArchiveMember* member = nullptr;
            StatusCode next = h.engine->nextMember(h.archives.back(), &member);
            if (statusIs(next, VX_S_END_OF_DATA) || (next == VX_OK && !member)) break;
            if (next != VX_OK) {
                st = next;
                break;
            }
            ArchiveMemberInfo info{};
            st = h.engine->getMemberInfo(member, &info);
            if (st == VX_OK && isImageMember(info)) {
                std::string name = dataSetName(std::string_view(info.name, static_cast<size_t>(info.nameLength)),
                                               info.extensionLength);
                std::string bytes;
                qd::DataSetSpec spec;
                if (!qd::validName(name) || std::find(made.begin(), made.end(), name) != made.end()) {
                    // a name the library cannot hold, or a second image of one name: left out
                } else if ((st = readMember(h.engine, member, bytes)) == VX_OK) {
                    if (!decodeImage(bytes, o.utf8, sessionEncoding, spec)) st = ARC_E_DATA;   // a damaged image: no library
                    else if ((st = qd::createDataSet(lib.name, name, spec)) == VX_OK) made.push_back(name);
                }
            }
            h.engine->closeMember(member);
        }
    }
    if (st != VX_OK) {
        releasePackageLibrary(dir);
        return st;
    }
    directory = dir;
    return VX_OK;
}

void releasePackageLibrary(const std::string& directory) {
    // Only directories this engine made are removed.
    std::filesystem::path p(directory);
    if (p.filename().string().rfind("arc64qpk-", 0) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

namespace {
struct Registration {
    Registration() { data::registerLibraryEngine("ARC64QPK", &openPackageLibrary, &releasePackageLibrary); }
} g_registration;
}  // namespace

}  // namespace qelhost::arcread
