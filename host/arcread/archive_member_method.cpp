// ARCZ64AM: reading one archive member (nested archives included) as a host file.
#include "host/arcread/archive_member_method.h"
#include <cstring>
#include <memory>
#include <vector>
#include "common/contract/archive_engine.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/files/fileref_engines.h"

namespace qelhost::arcread {

namespace {

// Opens one member of an archive, if need be through several nested archives, and presents it as a
// read-only HostFile. openArchiveMember parses the options, obtains the engine, then opens members
// and nested archives in turn and records each handle in a MemberFile. Reads go from the file's
// read slot to the last member recorded, and releaseArchiveMember closes the whole chain. A static
// object at the end registers the method with the fileref layer.
constexpr uint64_t kMagic = 0x415243325a36344dull;

// A member file: the archives opened down to the member, outermost first.
struct MemberFile : HostFile {
    // Checked together with the read slot by isArchiveMemberFile, and zeroed just before the file
    // is deleted.
    uint64_t magic = kMagic;
    ArchiveEngine* engine = nullptr;
    // The last entry is the archive in which the next part of the member path is looked up.
    std::vector<ArchiveHandle*> archives;
    std::vector<ArchiveMember*> members;   // the nested-archive members, then the target
};

StatusCode engineOf(ArchiveEngine** out) {
    HostModule* module = nullptr;
    void* entry = nullptr;
    StatusCode st = loadModuleEntry("ARCENG64", &module, &entry);
    if (st != VX_OK) return st;
    return reinterpret_cast<ArchiveEngineEntry>(entry)(out, nullptr);
}

// The length passed to the engine works both ways: it goes in as the capacity and comes back as
// the bytes delivered. On any status but VX_OK the caller is told 0 bytes.
StatusCode readMember(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength) {
    auto* f = static_cast<MemberFile*>(self);
    int64_t got = capacity;
    StatusCode st = f->engine->readBytes(f->members.back(), buffer, &got);
    if (outLength) *outLength = st == VX_OK ? static_cast<int32_t>(got) : 0;
    // A successful read of nothing becomes an explicit end status, so a reader can stop on the
    // status alone.
    if (st == VX_OK && got == 0) return VX_S_END_OF_DATA;
    return st;
}

StatusCode writeRefused(HostFile*, const void*, int32_t) { return VX_E_NOT_SUPPORTED; }

// Also serves a chain opened only in part, since the vectors hold just what was opened. Handles
// close in reverse order of opening, and the engine is released last because each close goes
// through it.
void closeAll(MemberFile* f) {
    for (size_t i = f->members.size(); i-- > 0;) f->engine->closeMember(f->members[i]);
    for (size_t i = f->archives.size(); i-- > 0;) f->engine->closeArchive(f->archives[i]);
    f->members.clear();
    f->archives.clear();
    if (f->engine) f->engine->release(f->engine);
    f->engine = nullptr;
}

}  // namespace

// Names are compared exactly, in upper case, which is how the option scanner delivers them. An
// unknown name fails the whole list, and a repeated MEMBER replaces the earlier one.
StatusCode parseMemberOptions(const FileOptionList* options, MemberOptions& out) {
    bool haveMember = false;
    for (const FileOption* o = hostsvc::vxFileOptionsFirst(options); o; o = o->next) {
        std::string_view name(o->name, static_cast<size_t>(o->nameLength));
        std::string_view value(o->value ? o->value : "", o->value ? static_cast<size_t>(o->valueLength) : 0);
        if (name == "MEMBER") {
            out.member.assign(value);
            haveMember = true;
        } else if (name == "ENCODING") {
            // Any other value leaves the flag off and is not an error.
            out.utf8 = value == "UTF8" || value == "utf8" || value == "UTF-8";
        } else {
            return VX_E_BAD_ARGUMENT;
        }
    }
    return haveMember && !out.member.empty() ? VX_OK : VX_E_BAD_ARGUMENT;
}

// Archive "/a/p.arc" with member "in.arc:x.txt" gives "/a/p.arc:in.arc:x.txt".
std::string memberPhysicalName(std::string_view archivePath, const MemberOptions& options) {
    std::string name(archivePath);
    name += ':';
    name += options.member;
    return name;
}

StatusCode openArchiveMember(HostSession* session, const char* path, int32_t pathLength, const FileOptionList* options,
                             const FileOpenBlock*, HostFile** out) {
    if (!out || !path || pathLength <= 0) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    MemberOptions mo;
    StatusCode st = parseMemberOptions(options, mo);
    if (st != VX_OK) return st;
    auto f = std::make_unique<MemberFile>();
    f->read = readMember;
    f->write = writeRefused;
    f->reserved2 = reinterpret_cast<void*>(&releaseArchiveMember);
    f->recordLength = 8092;
    f->dataForm = 2;
    // Nothing has been opened yet, so a failure here needs no closeAll.
    if ((st = engineOf(&f->engine)) != VX_OK) return st;
    ArchiveOpenOptions open{};
    open.mode = kArchiveOpenRead;
    ArchiveHandle* archive = nullptr;
    char fileref[8] = {};
    st = f->engine->openArchive(f->engine, path, pathLength, fileref, session, &open, &archive);
    if (st != VX_OK) {
        // MemberFile has no destructor that closes handles, so each failure after this point must
        // call closeAll before the unique_ptr frees the object.
        closeAll(f.get());
        return st;
    }
    f->archives.push_back(archive);
    if (mo.utf8) f->engine->setTextEncoding(archive, kEncodingUtf8);
    // Nested packages: every part before the last names a package member of the one before.
    std::string_view rest = mo.member;
    // For "a:b:x", a is opened in the outer archive and b in the archive inside a. Then x, found
    // in the archive inside b, has no colon after it and ends the loop as the target, last in
    // members.
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        ArchiveMember* member = nullptr;
        st = f->engine->openMember(f->archives.back(), part.data(), static_cast<int32_t>(part.size()), &member);
        if (st != VX_OK) break;
        // Recorded before the nested open, so that closeAll also closes this member if that open
        // fails.
        f->members.push_back(member);
        if (colon == std::string_view::npos) break;
        ArchiveHandle* nested = nullptr;
        st = f->engine->openNestedArchive(member, session, &nested);
        if (st != VX_OK) break;
        f->archives.push_back(nested);
        if (mo.utf8) f->engine->setTextEncoding(nested, kEncodingUtf8);
        rest.remove_prefix(colon + 1);
    }
    if (st != VX_OK) {
        closeAll(f.get());
        return st;
    }
    *out = f.release();
    return VX_OK;
}

// The read slot is compared first: only a file made here carries readMember, so the cast and the
// look at magic happen only on a MemberFile.
bool isArchiveMemberFile(const HostFile* file) {
    return file && file->read == readMember && static_cast<const MemberFile*>(file)->magic == kMagic;
}

void releaseArchiveMember(HostFile* file) {
    if (!isArchiveMemberFile(file)) return;
    auto* f = static_cast<MemberFile*>(file);
    closeAll(f);
    f->magic = 0;
    delete f;
}

namespace {
// If the options do not parse, the name is the archive path alone.
std::string physicalNameOf(std::string_view path, const FileOptionList* options) {
    MemberOptions mo;
    return parseMemberOptions(options, mo) == VX_OK ? memberPhysicalName(path, mo) : std::string(path);
}
// Registered with the fileref layer, which opens filerefs of engine ARCZ64AM through it.
struct Registration {
    Registration() { data::registerHostAccessMethod("ARCZ64AM", &openArchiveMember, &physicalNameOf); }
} g_registration;
}  // namespace

}  // namespace qelhost::arcread
