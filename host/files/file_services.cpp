// Filerefs and files: the DISK and TEMP engines, text and binary records, paths, directory
// listings and the work directory.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>
#include <set>
#include <unordered_map>
#include "host/arcread/file_options.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"
#include "host/files/file_calls.h"
#include "host/files/fileref_api.h"
#include "host/files/fileref_engines.h"
#include "host/ftp/ftp_engine.h"
#include "common/fileref_name.h"

namespace qelhost::data {
namespace {

// An engine number is what assign settles on, what a fileref and an open file carry, and what the
// info calls report as engine. It starts at 1 because assign uses 0 for a name it does not know.
constexpr int32_t kEngineDisk = 1;
constexpr int32_t kEngineTemp = 2;
constexpr int32_t kEngineMethod = 3;   // a registered access method
constexpr int32_t kEngineFtp = 4;
constexpr int32_t kDefaultBinaryRecord = 8092;
constexpr int32_t kDefaultTextRecord = 32767;

// A fileref's path. The members of one archive each get a fileref on the same archive path, so
// a path equal to the one assigned last shares its text instead of keeping a copy per member.
class SharedPath {
public:
    // Until a path is assigned, text_ is null and each accessor falls back to the empty string of
    // none(), so readers need no null check.
    SharedPath() = default;
    SharedPath& operator=(std::string_view path) {
        // The remembered text is one for the whole process, so it has a lock of its own: assign
        // sets a path both before and after it takes dataMutex(). Nothing in here takes
        // dataMutex(), which keeps the order of the two locks one way.
        static std::mutex lastMutex;
        // Held weakly, so a path's text goes when its last fileref does. Only the latest text is
        // remembered: assigning A, A, B, A gives the first two one text, while the last A gets a
        // new copy.
        static std::weak_ptr<const std::string> last;
        std::lock_guard g(lastMutex);
        if (auto shared = last.lock(); shared && *shared == path) {
            text_ = std::move(shared);
        } else {
            text_ = std::make_shared<const std::string>(path);
            last = text_;
        }
        return *this;
    }
    const std::string& str() const { return text_ ? *text_ : none(); }
    operator const std::string&() const { return str(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }
    // Compares the texts, not the pointers: equal paths can hold separate copies when another path
    // was assigned between them.
    bool operator==(const SharedPath& o) const { return str() == o.str(); }

private:
    // str() hands out a reference, so the empty text has to outlive the call; a temporary would
    // dangle.
    static const std::string& none() {
        static const std::string nothing;
        return nothing;
    }
    std::shared_ptr<const std::string> text_;
};

// A record is filled by assign and mostly copied out under dataMutex(). Copies stay cheap for the
// path, since they share its text; options and physical are copied in full.
struct Fileref {
    SharedPath path;         // DISK/TEMP: the file; access methods and FTP: as given
    std::string options;                                // access methods: our own copy, packed
    std::string physical;                               // the physical name item
    std::shared_ptr<const qelftp::FtpFileref> ftp;      // FTP: what the engine kept
    const std::string* engineName = nullptr;            // access methods: one text per method name
    // Kept as an offset, not as a second string: for "/a/b.txt" it is 3 and the name is the tail
    // "b.txt", which ends at the same NUL as the whole path.
    uint32_t nameAt = 0;     // where the file name begins in the physical name
    int32_t engine = kEngineDisk;
    bool temporary = false;                             // DISK with TEMPFILE: the file goes with the fileref
    bool physicalLater = false;                         // access methods: named when first asked
};
static_assert(sizeof(Fileref) <= 120, "one is kept for every member of an open archive");
// Filerefs by name. A name is at most 8 characters, so it is kept as one number: an open
// archive keeps a fileref for every member, and a text key would add its own record to each.
class FilerefTable {
    using Map = std::unordered_map<uint64_t, Fileref>;

public:
    using iterator = Map::iterator;
    // A name that cannot be a key is simply not found, so lookups with bad names need no check
    // beforehand.
    iterator find(std::string_view name) {
        uint64_t key = 0;
        return keyOf(name, key) ? map_.find(key) : map_.end();
    }
    iterator end() { return map_.end(); }
    size_t count(std::string_view name) { return find(name) != end() ? 1 : 0; }
    size_t size() const { return map_.size(); }
    void erase(iterator it) { map_.erase(it); }
    // False for a name no fileref can have.
    bool insert_or_assign(std::string_view name, Fileref&& r) {
        uint64_t key = 0;
        if (!keyOf(name, key)) return false;
        map_.insert_or_assign(key, std::move(r));
        return true;
    }

private:
    // A name that no fileref can have (empty, too long, holding a NUL) has no key.
    static bool keyOf(std::string_view name, uint64_t& key) {
        if (name.empty() || name.size() > 8 || name.find('\0') != std::string_view::npos) return false;
        // The unused bytes must be zero, so that "AB" gives the same number each time. As names
        // with a NUL are refused, a short name can never equal a longer one padded with zeros.
        key = 0;
        std::memcpy(&key, name.data(), name.size());
        return true;
    }
    // The nodes of an unordered_map keep their address when others are added. The info calls rely
    // on this when they hand out pointers into a record, which hold until that record is
    // reassigned or erased.
    Map map_;
};
// The table has no lock inside. Its users hold dataMutex() for as long as they use an iterator or
// a reference into it.
FilerefTable& filerefs() {
    static FilerefTable m;
    return m;
}

struct HostMethod {
    AccessMethodOpenFn open = nullptr;
    PhysicalNameFn physicalName = nullptr;
};
std::map<std::string, HostMethod>& hostMethods() {
    static std::map<std::string, HostMethod> m;
    return m;
}

// Files opened through an access method or the FTP engine: they are not ours to look inside,
// so they are known by address.
struct ForeignFile {
    std::string fileref;
    int32_t engine = kEngineMethod;
    std::string physical;
    std::shared_ptr<const FileOptionList> options;   // what the method was opened with, kept while open
};
std::map<HostFile*, ForeignFile>& foreignFiles() {
    static std::map<HostFile*, ForeignFile> m;
    return m;
}
// Copies the entry while the lock is held, so the caller can go on using it after the entry is
// erased, as closeFile does.
bool foreignFile(HostFile* f, ForeignFile* out = nullptr) {
    std::lock_guard g(dataMutex());
    auto it = foreignFiles().find(f);
    if (it == foreignFiles().end()) return false;
    if (out) *out = it->second;
    return true;
}

// The method's open routine: one registered with vxAccessMethodRegister, else the host's own.
bool findMethod(const std::string& engine, AccessMethodOpenFn& open, PhysicalNameFn& physicalName) {
    open = nullptr;
    physicalName = nullptr;
    std::lock_guard g(dataMutex());
    auto h = hostMethods().find(engine);
    // The naming routine is the host's own even when a registered open routine wins below, so one
    // method name can take its two routines from different places.
    if (h != hostMethods().end()) physicalName = h->second.physicalName;
    if (const AccessMethod* m = findAccessMethod(engine); m && m->openRoutine) {
        // The routine is registered as an untyped pointer, so it must really have the signature of
        // AccessMethodOpenFn; nothing can check that here.
        open = reinterpret_cast<AccessMethodOpenFn>(m->openRoutine);
        return true;
    }
    if (h != hostMethods().end()) open = h->second.open;
    return open != nullptr;
}
// Generated fileref names: "#LN" and a counter in five base-36 digits, so a name never grows
// past the field's 8 characters; the counter wraps, and a name still in use is passed over.
constexpr uint32_t kGeneratedNames = 36u * 36 * 36 * 36 * 36;
// Changed only by generatedName, which assign calls while it holds dataMutex(), so it needs no
// atomic.
uint32_t g_generated = 0;

std::string generatedName() {
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Runs from 1 to kGeneratedNames - 1 and then back to 1, so 0 is never used and "#LN00000" is
    // never given out.
    g_generated = g_generated + 1 < kGeneratedNames ? g_generated + 1 : 1;
    std::string name = "#LN00000";
    // Fills the digits from the right over the zeros already there: 35 gives "#LN0000Z" and 36
    // gives "#LN00010". The counter stays below 36 to the fifth, so at most positions 7 down to 3
    // are written and the "#LN" is never touched.
    for (uint32_t n = g_generated, at = 7; n; n /= 36, --at) name[at] = kDigits[n % 36];
    return name;
}

// The one copy of a method's name that its filerefs share (names are few; they stay).
const std::string& methodName(const std::string& name) {
    static std::set<std::string> names;
    std::lock_guard g(dataMutex());
    // A set never moves its elements, so the address stays good for Fileref::engineName as long as
    // nothing is removed from the set.
    return *names.insert(name).first;
}

std::string refName(const char* field8) { return fieldName(field8); }
// A null field counts as blank too: assign then makes up a name but has nowhere to write it back.
bool blankField(const char* field8) { return !field8 || !filerefSet(field8); }

constexpr size_t kFileBuffer = 1 << 20;
constexpr size_t kPage = 4096;

// The block and its size travel together, because setvbuf must be told the true size and a reused
// block may be larger than was asked for.
struct StreamBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

// The stream buffer of the last file this thread closed, kept for the next open: many small
// files then take no large block each.
thread_local StreamBuffer t_spareBuffer;

// A file read whole in one go needs no more than its size: a small file takes no large block.
size_t streamBufferSize(int64_t readSize) {
    if (readSize < 0) return kFileBuffer;
    // Rounds up to whole pages, and always to more than the file holds: 0 bytes give 4096, 4096
    // give 8192, 5000 give 8192. From just under 1 MiB on, the result stays at kFileBuffer.
    return std::min(kFileBuffer, (static_cast<size_t>(readSize) / kPage + 1) * kPage);
}

StreamBuffer takeStreamBuffer(size_t size) {
    // The spare is moved out and the slot left empty, so two files open on one thread never share
    // a block. A spare that is too small stays where it is.
    if (t_spareBuffer.bytes && t_spareBuffer.size >= size) return std::exchange(t_spareBuffer, {});
    return {std::make_unique_for_overwrite<char[]>(size), size};
}

void keepStreamBuffer(StreamBuffer buffer) {
    // Only a larger block replaces the spare, so after one large file the thread keeps up to 1
    // MiB. A smaller block is freed when the parameter goes.
    if (buffer.size > t_spareBuffer.size) t_spareBuffer = std::move(buffer);
}

// The host's side of an open DISK or TEMP file. Callers see only the HostFile base, whose read and
// write pointers lead to fileRead and fileWrite. It keeps its own path, so errors and info calls
// still work after the fileref is cleared or reassigned.
struct FileImpl : HostFile {
    uint64_t magic = 0x5145484f53544649ull;
    FILE* fp = nullptr;
    StreamBuffer buffer;   // stdio's own is 4 KiB: one system call per record
    bool text = false;
    bool writing = false;
    std::string fileref;
    std::string path;
    int32_t engine = kEngineDisk;
    int32_t recordForm = 0;
};
StatusCode fileRead(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength);
// Only files this layer made are looked inside; access-method and FTP files are known by address.
FileImpl* asFile(HostFile* f) {
    // The read pointer is compared first because it lies in the base that every HostFile has.
    // magic exists only in a FileImpl, so it may be read only once the pointer has shown that this
    // is one.
    if (!f || f->read != &fileRead) return nullptr;
    auto* r = static_cast<FileImpl*>(f);
    return r->magic == 0x5145484f53544649ull ? r : nullptr;
}

StatusCode fileRead(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength) {
    FileImpl* f = static_cast<FileImpl*>(self);
    if (!f || !buffer || capacity < 0) return f ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    if (outLength) *outLength = 0;
    if (f->writing) return VX_E_NOT_SUPPORTED;
    auto* out = static_cast<char*>(buffer);
    if (!f->text) {
        // Binary data has no record marks: a call returns what is there, up to the capacity. A
        // file of 10 bytes read with capacity 8 gives 8, then 2, then the end status.
        size_t n = std::fread(out, 1, static_cast<size_t>(capacity), f->fp);
        if (n == 0) return std::ferror(f->fp) ? VX_E_IO : VX_S_END_OF_DATA;
        if (outLength) *outLength = static_cast<int32_t>(n);
        return VX_OK;
    }
    // One line per record; a line longer than the capacity is cut and the rest skipped.
    int c = std::fgetc(f->fp);
    // The end counts only when no character came first. A last line without a newline is still a
    // record, and a newline at the very end of the file does not start another, empty one.
    if (c == EOF) return std::ferror(f->fp) ? VX_E_IO : VX_S_END_OF_DATA;
    int32_t n = 0;
    bool cut = false;
    while (c != EOF && c != '\n') {
        if (n < capacity) out[n++] = static_cast<char>(c);
        else cut = true;
        // Reading goes on after the record is full, so the next call starts at the next line and
        // not in the middle of this one.
        c = std::fgetc(f->fp);
    }
    // Drops the CR of a CR LF line end, so "ab\r\n" gives length 2. In a cut line the last stored
    // byte is data from the middle, so a CR there is kept.
    if (n > 0 && out[n - 1] == '\r' && !cut) --n;
    if (outLength) *outLength = n;
    return cut ? VX_S_LINE_TRUNCATED : VX_OK;
}

StatusCode fileWrite(HostFile* self, const void* data, int32_t length) {
    FileImpl* f = static_cast<FileImpl*>(self);
    if (!f || (!data && length) || length < 0) return f ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    if (!f->writing) return VX_E_NOT_SUPPORTED;
    // A failed write names the file and why (a full disk says so).
    if (length && os::fwrite(data, 1, static_cast<size_t>(length), f->fp) != static_cast<size_t>(length))
        return fileFailure(VX_E_IO, f->path, errno);
    // In text form the newline is added here, so callers pass the line without it; a length of 0
    // writes an empty line.
    if (f->text && std::fputc('\n', f->fp) == EOF) return fileFailure(VX_E_IO, f->path, errno);
    return VX_OK;
}

// Hands out a copy, so callers can do slow work such as opening or listing files without holding
// dataMutex(). A change they make to the copy does not reach the table.
StatusCode lookup(const char* fileref8, Fileref& out) {
    std::lock_guard g(dataMutex());
    auto it = filerefs().find(refName(fileref8));
    if (it == filerefs().end()) return VX_E_NO_FILEREF;
    out = it->second;
    return VX_OK;
}

// Where the last part of a path begins (the end when it ends in a slash): the file name item.
size_t fileNameAt(std::string_view path) {
    // "/a/b" gives 3, "b" gives 0, and "/a/" gives 3, its own length, so the name is then empty.
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}
std::string fileNameOf(std::string_view path) { return std::string(path.substr(fileNameAt(path))); }
// The physical name of a record; an access method names it the first time it is asked.
const std::string& physicalOf(Fileref& r) {
    if (!r.physicalLater) return r.physical;
    AccessMethodOpenFn open = nullptr;
    PhysicalNameFn physicalName = nullptr;
    // foreignInfo and openForeign call this with dataMutex() held, and findMethod locks it again,
    // so the mutex must be one its owner can lock twice.
    findMethod(*r.engineName, open, physicalName);
    if (physicalName) {
        // The packed options are turned back into a list for this one call; the local pointer
        // keeps the list alive while the method reads it.
        std::shared_ptr<const FileOptionList> options = unpackFileOptions(r.options);
        r.physical = physicalName(r.path.str(), options.get());
    }
    // Without a naming routine, or when it returns an empty text, the assigned path serves as the
    // name. Clearing physicalLater afterwards makes this a one-time cost for each record.
    if (r.physical.empty()) r.physical = r.path;
    r.nameAt = static_cast<uint32_t>(fileNameAt(r.physical));
    r.physicalLater = false;
    return r.physical;
}

// The file name of a record: the end of its physical name, NUL-terminated with it.
std::string_view fileNameOf(const Fileref& r) { return std::string_view(r.physical).substr(r.nameAt); }

bool hasOption(const FileOptionList* options, std::string_view name) {
    // Names are compared by their stated length and with case, so the option must be spelled
    // exactly as the caller passes it here.
    for (const FileOption* o = hostsvc::vxFileOptionsFirst(options); o; o = o->next)
        if (std::string_view(o->name, static_cast<size_t>(o->nameLength)) == name) return true;
    return false;
}

// The record is built in full first, and the table changes only at the end. A call that fails on
// its engine, path, options or name therefore leaves an earlier fileref of that name, and its
// file, as they were.
StatusCode assign(char* fileref8, std::string_view engineName, std::string_view path,
                  const FileOptionList* options = nullptr) {
    std::string engine = upper(trimBlanks(engineName));
    // The built-in names are tried first, so a method registered as DISK, TEMP or FTP is never
    // reached. Blank means DISK, and 0 sends the name on to findMethod.
    int32_t kind = engine.empty() || engine == "DISK" ? kEngineDisk
                   : engine == "TEMP"                 ? kEngineTemp
                   : engine == "FTP"                  ? kEngineFtp
                                                      : 0;
    AccessMethodOpenFn methodOpen = nullptr;
    PhysicalNameFn physicalName = nullptr;
    if (!kind && findMethod(engine, methodOpen, physicalName)) kind = kEngineMethod;
    if (!kind) return VX_E_NOT_SUPPORTED;
    Fileref r;
    r.engine = kind;
    if (kind == kEngineFtp) {
        // The engine copies the options it needs now: the caller frees the list (password too).
        auto ftp = std::make_shared<qelftp::FtpFileref>();
        if (StatusCode st = qelftp::assignFileref(options, path, *ftp)) return st;
        r.path = std::string(path);
        r.physical = r.path;
        r.ftp = std::move(ftp);
    } else if (kind == kEngineMethod) {
        if (path.empty()) return VX_E_BAD_ARGUMENT;
        r.engineName = &methodName(engine);
        r.path = std::string(path);
        // Packed into a copy of our own, because the list belongs to the caller while the fileref
        // may be opened much later.
        r.options = packFileOptions(options);
        r.physicalLater = true;   // a package of many members assigns many and asks for few names
    }
    std::lock_guard g(dataMutex());
    std::string name;
    if (blankField(fileref8)) {
        // There are kGeneratedNames - 1 names to give out. Refusing here leaves at least one free
        // whatever the table holds, so the loop below must end.
        if (filerefs().size() + 1 >= kGeneratedNames) return VX_E_NOMEM;
        do name = generatedName();
        while (filerefs().count(name));
        // A blank field is also an output: the caller learns the generated name from it and passes
        // the same field to later calls.
        if (fileref8) padField(fileref8, 8, name);
    } else {
        name = refName(fileref8);
        if (name.empty() || name.size() > 8) return VX_E_BAD_NAME;
    }
    if (kind == kEngineTemp) {
        std::string work;
        if (StatusCode st = workFolder(work)) return st;
        // The file is named after the fileref, in lower case and with a leading "#" turned into
        // "_": OUT gives "out.tmp" and #LN0000A gives "_ln0000a.tmp". This is why it has to wait
        // until the name is settled.
        r.path = work + "/" + lower(name[0] == '#' ? "_" + name.substr(1) : name) + ".tmp";
    } else if (kind == kEngineDisk) {
        if (path.empty()) return VX_E_BAD_ARGUMENT;
        r.path = std::string(path);
        r.temporary = hasOption(options, "TEMPFILE");
    }
    // Methods are left out, because physicalOf fills in both fields when someone first asks for
    // the name.
    if (!r.physicalLater) {
        if (r.physical.empty()) r.physical = r.path;
        r.nameAt = static_cast<uint32_t>(fileNameAt(r.physical));
    }
    auto old = filerefs().find(name);
    // Taking over a name ends the old fileref, so a file that was to go with it goes now. A TEMP
    // file is removed even if the new one has the same path, so it starts afresh; a TEMPFILE one
    // is kept when the path is unchanged, since the new fileref still names it.
    if (old != filerefs().end() &&
        (old->second.engine == kEngineTemp || (old->second.temporary && old->second.path != r.path))) {
        // A failure to remove is ignored: the file may never have been created, and that must not
        // stop the new assignment.
        std::error_code ec;
        os::remove(old->second.path.str(), ec);
    }
    return filerefs().insert_or_assign(name, std::move(r)) ? VX_OK : VX_E_BAD_NAME;
}

// Opens through the FTP engine or a method, and enters the result in foreignFiles(). That entry is
// how closeFile and info later tell the file from one of ours.
StatusCode openForeign(HostFile** out, HostSession* session, const std::string& name, const Fileref& r,
                       const FileOpenBlock* block) {
    StatusCode st;
    std::shared_ptr<const FileOptionList> options;
    if (r.engine == kEngineFtp) {
        // With RCMD the command runs at open and no file comes back.
        st = qelftp::openFileref(*r.ftp, block, out);
    } else {
        AccessMethodOpenFn methodOpen = nullptr;
        PhysicalNameFn physicalName = nullptr;
        if (!findMethod(*r.engineName, methodOpen, physicalName)) return VX_E_NOT_SUPPORTED;
        options = unpackFileOptions(r.options);
        st = methodOpen(session, r.path.data(), static_cast<int32_t>(r.path.size()), options.get(), block, out);
    }
    // A method may have set *out before it failed. Its own release routine, carried in reserved2,
    // must free the file, since only the method knows how it was made.
    if (statusFailed(st) && *out) {
        // a failed open hands nothing out
        if (r.engine == kEngineFtp) qelftp::closeFile(*out);
        else if ((*out)->reserved2) reinterpret_cast<HostFileReleaseFn>((*out)->reserved2)(*out);
        *out = nullptr;
    }
    // A success without a file is possible, and then there is nothing to enter.
    if (*out) {
        std::lock_guard g(dataMutex());
        // physicalOf writes into the record it is given, so it works on a copy of the const one;
        // the record in the table still gets its name when it is first asked. The options move
        // into the entry because the method may go on reading them while the file is open.
        Fileref named = r;
        foreignFiles()[*out] = ForeignFile{name, r.engine, physicalOf(named), std::move(options)};
    }
    return st;
}

// The file's path and engine, without copying the rest of the record; a foreign fileref is
// copied whole into *foreign for its engine.
StatusCode lookupLocal(const std::string& name, std::string& path, int32_t& engine, Fileref& foreign) {
    std::lock_guard g(dataMutex());
    auto it = filerefs().find(name);
    if (it == filerefs().end()) return VX_E_NO_FILEREF;
    engine = it->second.engine;
    // Only one of path and foreign is filled, depending on engine, so the caller must look at
    // engine before using either.
    if (engine == kEngineMethod || engine == kEngineFtp)
        foreign = it->second;
    else
        path = it->second.path;
    return VX_OK;
}

// Opens the file for the access the mode asks; a folder is refused. Writing needs no check
// of its own: the system refuses to open a folder for writing. *size is a file's size when
// it is opened for reading, else -1.
FILE* openStream(const std::string& path, int access, StatusCode* st, int64_t* size) {
    // Access 2 empties an existing file at once, and anything other than 1 or 2 appends. open has
    // already refused 0, so only 3 comes to the last case.
    const char* how = access == 1 ? "rb" : access == 2 ? "wb" : "ab";
    FILE* fp = os::fopen(path.c_str(), how);
    // Saved at once, because fstat and fclose below can change errno.
    int err = errno;
    struct stat sb{};
    // On Linux fopen with "rb" succeeds on a folder and only the first read fails, so the check is
    // made here while the path can still be named in the message.
    if (fp && access == 1 && ::fstat(fileno(fp), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        std::fclose(fp);
        fp = nullptr;
        err = EISDIR;
    }
    *size = fp && access == 1 && S_ISREG(sb.st_mode) ? static_cast<int64_t>(sb.st_size) : -1;
    // EISDIR comes from the check above for reading and from the system for writing, so both get
    // the same message and status.
    if (!fp)
        *st = err == EISDIR ? fileFailureWhy(VX_E_BAD_ARGUMENT, path, "it is a folder, not a file")
                            : fileFailure(err == ENOENT         ? VX_E_NOT_FOUND
                                          : err == ENAMETOOLONG ? VX_E_NAME_TOO_LONG
                                                                : VX_E_IO,
                                          path, err);
    return fp;
}

StatusCode open(HostFile** out, const char* fileref8, const FileOpenBlock* block, HostSession* session = nullptr) {
    if (!out || !block) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    std::string name = refName(fileref8), path;
    int32_t engine = kEngineDisk;
    Fileref foreign;
    if (StatusCode st = lookupLocal(name, path, engine, foreign)) return st;
    if (engine == kEngineMethod || engine == kEngineFtp) return openForeign(out, session, name, foreign, block);
    // The low two bits are the access: 1 read, 2 write, 3 append. Other bits of the mode are not
    // looked at for local files.
    int access = block->mode & 3;
    if (access == 0) return VX_E_BAD_ARGUMENT;
    StatusCode failed = VX_OK;
    int64_t size = -1;
    FILE* fp = openStream(path, access, &failed, &size);
    if (!fp) return failed;
    // From here on nothing returns early, so the stream just opened always ends up in the FileImpl
    // that closeFile will close.
    auto f = std::make_unique<FileImpl>();
    // This pointer is also the mark by which asFile knows the file as ours, so it must stay
    // exactly fileRead.
    f->read = fileRead;
    f->write = fileWrite;
    f->fp = fp;
    f->buffer = takeStreamBuffer(streamBufferSize(size));
    // setvbuf must come before the first read or write on the stream, and the block must outlive
    // the stream, which is why FileImpl owns it.
    setvbuf(fp, f->buffer.bytes.get(), _IOFBF, f->buffer.size);
    f->text = block->dataForm == kFileFormText;
    f->writing = access != 1;
    f->fileref = std::move(name);
    f->path = std::move(path);
    f->engine = engine;
    f->recordForm = block->recordForm;
    f->dataForm = f->text ? kFileFormText : kFileFormBinary;
    // The sign is dropped in 64 bits, since the smallest int32_t has no positive form: -80 gives
    // 80, and -2147483648 gives 2147483648, which is then cut to 2147483647. A length of 0 takes
    // the default for text or binary.
    int64_t rl = block->recordLength < 0 ? -static_cast<int64_t>(block->recordLength) : block->recordLength;
    rl = std::min<int64_t>(rl, INT32_MAX);
    f->recordLength = rl > 0 ? rl : f->text ? kDefaultTextRecord : kDefaultBinaryRecord;
    *out = f.release();
    return VX_OK;
}

StatusCode closeFile(HostFile* file) {
    ForeignFile ff;
    // Asked before asFile, which would return null for these files and so report them as bad
    // objects.
    if (file && foreignFile(file, &ff)) {
        {
            std::lock_guard g(dataMutex());
            // The entry goes before the file does: once the file is freed, a new one may get the
            // same address and must not be found under the old entry. The copy in ff keeps the
            // options alive until the release routine has run.
            foreignFiles().erase(file);
        }
        // An FTP file uploads what was written now; the status is the upload's.
        if (ff.engine == kEngineFtp) return qelftp::closeFile(file);
        if (file->reserved2) reinterpret_cast<HostFileReleaseFn>(file->reserved2)(file);
        return VX_OK;
    }
    FileImpl* f = asFile(file);
    if (!f) return VX_E_BAD_OBJECT;
    // For a written file the close is the last write, so a full disk may show only here. The
    // caller has to look at this status even when each write went well.
    const int closed = f->writing ? os::fcloseWritten(f->fp) : std::fclose(f->fp);
    StatusCode st = closed == 0 ? VX_OK : fileFailure(VX_E_IO, f->path, errno);
    f->magic = 0;
    // Only after the stream is closed, because stdio uses the block up to then. It becomes the
    // spare of the closing thread, which need not be the one that opened the file.
    keepStreamBuffer(std::move(f->buffer));
    delete f;
    return st;
}

// Answers for a method or FTP file by its open handle (ff set), by its fileref alone (ff null), or
// by a handle whose fileref is gone, when the name noted at open is used.
StatusCode foreignInfo(HostFile* file, const ForeignFile* ff, const char* fileref8, int32_t item, void* out) {
    std::string name = ff ? ff->fileref : refName(fileref8);
    // Held to the end, so that the record cannot be erased while its texts are being read and
    // handed out.
    std::lock_guard g(dataMutex());
    auto it = filerefs().find(name);
    Fileref* r = it != filerefs().end() ? &it->second : nullptr;
    if (!r && !ff) return VX_E_NO_FILEREF;
    // Done on the record in the table, not on a copy, so the name is worked out once and its text
    // stays in place for the pointers given to the caller.
    if (r) physicalOf(*r);
    // Texts handed out live with the fileref record (or, once it is cleared, until the next call).
    static thread_local std::string physicalText, nameText;
    physicalText = r ? r->physical : ff->physical;
    nameText = fileNameOf(physicalText);
    const std::string& physical = r ? r->physical : physicalText;
    std::string_view fileName = r ? fileNameOf(*r) : std::string_view(nameText);
    switch (item) {
    case kFileInfoPath: {
        auto* t = static_cast<FileInfoText*>(out);
        t->text = physical.c_str();
        t->length = static_cast<int32_t>(physical.size());
        return VX_OK;
    }
    case kFileInfoRecordLength:
        if (!file) return VX_S_NOT_AVAILABLE;
        *static_cast<int32_t*>(out) = file->recordLength;
        return VX_OK;
    case kFileInfoDisk:
    case kFileInfoResource:
        return VX_S_NOT_AVAILABLE;
    case kFileInfoGeneral: {
        auto* x = static_cast<ExtFileInfo*>(out);
        std::memset(x, 0, sizeof *x);
        x->path = {physical.c_str(), static_cast<int32_t>(physical.size()), 0};
        x->fileName = {fileName.data(), static_cast<int32_t>(fileName.size()), 0};
        x->recordLength = file ? file->recordLength : 0;
        x->engine = ff ? ff->engine : r->engine;
        return VX_OK;
    }
    }
    return VX_E_NOT_SUPPORTED;
}

StatusCode info(HostFile* file, const char* fileref8, int32_t item, void* out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    ForeignFile ff;
    // Has to come first: these files are not FileImpl objects, so the code below would refuse
    // them.
    if (file && foreignFile(file, &ff)) return foreignInfo(file, &ff, fileref8, item, out);
    if (!file) {
        Fileref r;
        if (StatusCode st = lookup(fileref8, r)) return st;
        if (r.engine == kEngineMethod || r.engine == kEngineFtp) return foreignInfo(nullptr, nullptr, fileref8, item, out);
    }
    FileImpl* f = file ? asFile(file) : nullptr;
    if (file && !f) return VX_E_BAD_OBJECT;
    if (item == kFileInfoRecordLength) {   // asked once per file opened: no path work
        if (!f) return VX_S_NOT_AVAILABLE;
        *static_cast<int32_t*>(out) = f->recordLength;
        return VX_OK;
    }
    Fileref r;
    if (f) {
        // An open file answers with the path it was opened on, even if its fileref has since been
        // cleared or now names another file.
        r.path = f->path;
        r.engine = f->engine;
    } else if (StatusCode st = lookup(fileref8, r)) {
        return st;
    }
    // Texts handed out live with the fileref record.
    static thread_local std::string pathText, nameText;
    pathText = r.path;
    nameText = fileNameOf(r.path.str());
    switch (item) {
    case kFileInfoPath: {
        auto* t = static_cast<FileInfoText*>(out);
        {
            std::lock_guard g(dataMutex());
            auto it = filerefs().find(f ? f->fileref : refName(fileref8));
            // The pointer goes into the table's record when there is one, not into the local copy
            // r, which is gone on return. Without a record it points to this thread's text, which
            // the next such call overwrites.
            t->text = it != filerefs().end() ? it->second.path.c_str() : pathText.c_str();
        }
        t->length = static_cast<int32_t>(r.path.size());
        return VX_OK;
    }
    case kFileInfoRecordLength:
        if (!f) return VX_S_NOT_AVAILABLE;
        *static_cast<int32_t*>(out) = f->recordLength;
        return VX_OK;
    case kFileInfoDisk:
    case kFileInfoGeneral:
    case kFileInfoResource: {
        // A TEMP file answers the general item only; the other two are for DISK.
        if (item != kFileInfoGeneral && r.engine != kEngineDisk) return VX_S_NOT_AVAILABLE;
        auto* x = static_cast<ExtFileInfo*>(out);
        std::memset(x, 0, sizeof *x);
        {
            std::lock_guard g(dataMutex());
            auto it = filerefs().find(f ? f->fileref : refName(fileref8));
            if (it != filerefs().end()) {
                x->path = {it->second.path.c_str(), static_cast<int32_t>(it->second.path.size()), 0};
                std::string_view name = fileNameOf(it->second);
                x->fileName = {name.data(), static_cast<int32_t>(name.size()), 0};
            }
        }
        // Bytes still in the stream buffer are not in the file yet, so without this the size of a
        // file being written would come out too small.
        if (f) std::fflush(f->fp);
        struct stat sb{};
        // A file that is not there is no error: size and modified stay at the zeros set by memset
        // and the call still returns VX_OK.
        if (::stat(r.path.c_str(), &sb) == 0) {
            x->size = sb.st_size;
            x->modified = static_cast<double>(sb.st_mtime) + 315619200.0;
        }
        x->recordLength = f ? f->recordLength : 0;
        x->recordForm = f ? f->recordForm : 0;
        x->engine = r.engine;
        return VX_OK;
    }
    }
    return VX_E_NOT_SUPPORTED;
}

// Does two jobs. With removeFile it deletes the file and keeps the fileref, which can then be
// opened for writing again; without it, it drops the fileref, and deletes the file only if that
// was TEMP or temporary.
StatusCode clear(const char* fileref8, bool removeFile) {
    std::lock_guard g(dataMutex());
    auto it = filerefs().find(refName(fileref8));
    if (it == filerefs().end()) return VX_E_NO_FILEREF;
    bool local = it->second.engine == kEngineDisk || it->second.engine == kEngineTemp;
    if (removeFile && !local) return VX_E_NOT_SUPPORTED;   // nothing of ours to delete there
    if (removeFile || it->second.engine == kEngineTemp || it->second.temporary) {
        std::error_code ec;
        // The result is ignored, so clearing works even if the file was never written.
        os::remove(it->second.path.str(), ec);
    }
    // This ends the texts that the info calls handed out from the record.
    if (!removeFile) filerefs().erase(it);
    return VX_OK;
}

StatusCode split(const char* path, int32_t length, char* name, int32_t nameCap, int32_t* nameLen, char* dir,
                 int32_t dirCap, int32_t* dirLen) {
    if (!path || length < 0) return VX_E_BAD_ARGUMENT;
    std::string_view p(path, length);
    size_t slash = p.find_last_of('/');
    std::string_view n = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The slash is left off the folder unless it is all there is: "/tmp/a" gives "/tmp", "/a"
    // gives "/", and "a" gives an empty folder.
    std::string_view d = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash);
    // A path that ends in a slash has no name part; the caller gets this status and none of the
    // outputs is touched.
    if (n.empty()) return VX_S_NOT_AVAILABLE;
    // The lengths are set before the room is checked, so a caller that gets VX_E_BUFFER_SMALL
    // knows what to allocate. Passing null for a buffer asks for its length alone.
    if (nameLen) *nameLen = static_cast<int32_t>(n.size());
    if (dirLen) *dirLen = static_cast<int32_t>(d.size());
    if ((name && nameCap < static_cast<int32_t>(n.size())) || (dir && dirCap < static_cast<int32_t>(d.size())))
        return VX_E_BUFFER_SMALL;
    if (name) std::memcpy(name, n.data(), n.size());
    if (dir && !d.empty()) std::memcpy(dir, d.data(), d.size());   // no folder: d.data() may be null
    return VX_OK;
}

// What a HostDir pointer really points to: the names are read when the folder is opened and then
// given out one by one from next. Files made or removed in between do not show.
struct DirImpl {
    uint64_t magic = 0x51454449524c5354ull;
    StatusCode endStatus = VX_S_END_OF_LIST;
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
};
DirImpl* asDir(HostDir* d) {
    auto* r = reinterpret_cast<DirImpl*>(d);
    return r && r->magic == 0x51454449524c5354ull ? r : nullptr;
}
StatusCode openDir(HostDir** out, const std::string& path) {
    if (!out) return VX_E_BAD_ARGUMENT;
    std::error_code ec;
    // is_directory gives false without an error for something that exists but is not a folder, so
    // ENOTDIR is put in as the reason.
    if (!std::filesystem::is_directory(path, ec)) return fileFailure(VX_E_NOT_FOUND, path, ec ? ec.value() : ENOTDIR);
    auto* d = new DirImpl();
    d->path = path;
    for (auto& e : std::filesystem::directory_iterator(path, ec)) d->names.push_back(e.path().filename().string());
    // The directory iterator gives the names in no set order; sorting makes listings come out the
    // same each time.
    std::sort(d->names.begin(), d->names.end());
    *out = reinterpret_cast<HostDir*>(d);
    return VX_OK;
}
std::string extensionOf(const char* memberType8) {
    // A blank type adds nothing, PKGSTORE has an extension of its own, and any other type is used
    // in lower case: DATA gives ".data".
    std::string t = fieldName(memberType8);
    if (t.empty()) return {};
    if (t == "PKGSTORE") return ".qpk";
    return "." + lower(t);
}

}  // namespace

// The calls inside the host take plain text in either case, while assign wants a padded field of
// 8, so the name is put in that form first.
StatusCode assignFileref(std::string_view fileref, std::string_view path, std::string_view engine) {
    char field[8];
    padField(field, 8, upper(fileref));
    return assign(field, engine, path);
}
void registerHostAccessMethod(std::string_view name, AccessMethodOpenFn open, PhysicalNameFn physicalName) {
    std::lock_guard g(dataMutex());
    // Stored in the form assign looks up, upper case without blanks around it; registering a name
    // again replaces both routines.
    hostMethods()[upper(trimBlanks(name))] = HostMethod{open, physicalName};
}
StatusCode clearFileref(std::string_view fileref) {
    char field[8];
    padField(field, 8, upper(fileref));
    return clear(field, false);
}
std::string filerefPath(std::string_view fileref) {
    char field[8];
    padField(field, 8, upper(fileref));
    Fileref r;
    // An unknown fileref gives an empty text, so callers need not handle a status.
    return lookup(field, r) ? std::string() : r.path;
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

StatusCode vxFilerefAssign(char* fileref8, const char* engine8, const char* path, int32_t pathLength,
                           FileOptionList* options) {
    // The engine field may be full, with no NUL after it, so the length is limited to 8. A missing
    // path becomes an empty one: TEMP takes no notice of it, DISK and methods refuse it, and FTP
    // passes it to its engine.
    return assign(fileref8, engine8 ? std::string_view(engine8, strnlen(engine8, 8)) : std::string_view(),
                  path && pathLength > 0 ? std::string_view(path, pathLength) : std::string_view(), options);
}
StatusCode vxFilerefClear(const char* fileref8, HostSession*) { return clear(fileref8, false); }
StatusCode vxFilerefDelete(const char* fileref8, HostSession*) { return clear(fileref8, true); }
StatusCode vxFilerefProbe(const char* fileref8, HostSession* session) {
    Fileref r;
    if (StatusCode st = lookup(fileref8, r)) return st;
    // Says only that the fileref is assigned; the server is not asked.
    if (r.engine == kEngineFtp) return VX_OK;
    if (r.engine == kEngineMethod) {
        // There when the method can open it.
        FileOpenBlock block{};
        block.mode = kFileOpenRead;
        block.dataForm = kFileFormBinary;
        HostFile* f = nullptr;
        StatusCode st = open(&f, fileref8, &block, session);
        // The probe must not leave the file open, nor its entry in foreignFiles().
        if (f) closeFile(f);
        return st;
    }
    std::error_code ec;
    // A folder counts as there, though opening it as a file would be refused.
    return std::filesystem::exists(r.path.str(), ec) ? VX_OK : VX_E_NOT_FOUND;
}
StatusCode vxFileOpen(HostFile** out, const char* fileref8, HostSession* session, const FileOpenBlock* block) {
    return open(out, fileref8, block, session);
}
StatusCode vxFileRead(HostFile* file, void* buffer, int32_t capacity, int32_t* outLength) {
    // Calls through the file's own pointer, so one entry point serves local, method and FTP files
    // alike.
    return file ? file->read(file, buffer, capacity, outLength) : VX_E_BAD_OBJECT;
}
StatusCode vxFileWrite(HostFile* file, const void* data, int32_t length) {
    return file ? file->write(file, data, length) : VX_E_BAD_OBJECT;
}
StatusCode vxFileClose(HostFile* file) { return closeFile(file); }
StatusCode vxFileInfoGet(HostFile* file, const char* fileref8, HostSession*, int32_t item, int32_t, void* out) {
    return info(file, fileref8, item, out);
}
StatusCode vxFileDeleteByPath(const char* path, int32_t length, HostSession*) {
    if (!path || length <= 0) return VX_E_BAD_ARGUMENT;
    std::error_code ec;
    return qelhost::os::remove(std::string(path, length), ec) ? VX_OK : VX_E_NOT_FOUND;
}
StatusCode vxPathSplit(const char* path, int32_t length, char* name, int32_t nameCapacity, int32_t* outNameLength,
                       char* dir, int32_t dirCapacity, int32_t* outDirLength) {
    return split(path, length, name, nameCapacity, outNameLength, dir, dirCapacity, outDirLength);
}
StatusCode vxExtPathSplit(const char* path, int32_t length, char* name, int32_t nameCapacity, int32_t* outNameLength,
                          char* dir, int32_t dirCapacity, int32_t* outDirLength) {
    return split(path, length, name, nameCapacity, outNameLength, dir, dirCapacity, outDirLength);
}
StatusCode vxPathBuild(char* buffer, int32_t capacity, int32_t* outLength, const char* name, int32_t nameLength,
                       const char* memberType8, const char* dir, int32_t dirLength) {
    // The result is folder, slash, name and extension: folder "/data", name "sales" and type
    // PKGSTORE give "/data/sales.qpk". Without a folder the work folder is used.
    if (!buffer || !name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    std::string p;
    if (dir && dirLength > 0) p.assign(dir, static_cast<size_t>(dirLength));
    else if (StatusCode st = qelhost::workFolder(p)) return st;
    // A slash is added only where it is missing, so "/data" and "/data/" give the same path.
    if (!p.empty() && p.back() != '/') p += '/';
    p.append(name, nameLength);
    p += extensionOf(memberType8);
    // Set before the check for room, so a caller can retry with enough. The text is copied without
    // a NUL, so this length is the only mark of its end.
    if (outLength) *outLength = static_cast<int32_t>(p.size());
    if (capacity < static_cast<int32_t>(p.size())) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, p.data(), p.size());
    return VX_OK;
}
StatusCode vxExtFilerefAssign(char* fileref8, HostSession*, const char* engine8, const char* path, int32_t pathLength,
                              FileOptionList* options) {
    return vxFilerefAssign(fileref8, engine8, path, pathLength, options);
}
StatusCode vxExtFilerefClear(const char* fileref8, HostSession*) { return clear(fileref8, false); }
StatusCode vxExtFilerefDelete(const char* fileref8, HostSession*) { return clear(fileref8, true); }
StatusCode vxExtFileOpen(HostFile** out, const char* fileref8, HostSession* session, const FileOpenBlock* block) {
    return open(out, fileref8, block, session);
}
StatusCode vxExtFileClose(HostFile* file) { return closeFile(file); }
StatusCode vxExtFileInfoGet(HostFile* file, const char* fileref8, HostSession*, int32_t item, int32_t, void* out) {
    return info(file, fileref8, item, out);
}
StatusCode vxDirOpen(HostDir** out, const char* path, int32_t length) {
    if (!path || length <= 0) return VX_E_BAD_ARGUMENT;
    return openDir(out, std::string(path, length));
}
StatusCode vxDirMemberExists(HostDir* dir, const char* name, int32_t length, const char* memberType8) {
    DirImpl* d = asDir(dir);
    if (!d) return VX_E_BAD_OBJECT;
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::string want = std::string(name, length) + extensionOf(memberType8);
    // Looks through the names read at open, so a member added since is not found until the folder
    // is opened again.
    for (auto& n : d->names)
        if (equalNoCase(n, want)) return VX_OK;
    return VX_E_NOT_FOUND;
}
StatusCode vxDirClose(HostDir* dir) {
    DirImpl* d = asDir(dir);
    if (!d) return VX_E_BAD_OBJECT;
    d->magic = 0;
    delete d;
    return VX_OK;
}
StatusCode vxExtDirOpen(HostDir** out, const char* fileref8, HostSession*) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    Fileref r;
    if (StatusCode st = lookup(fileref8, r)) return st;
    // An access method has only an open and a naming routine here, nothing that could list its
    // members.
    if (r.engine == kEngineMethod) return VX_E_NOT_SUPPORTED;
    if (r.engine == kEngineFtp) {
        // The listing is taken now (the login checked with it); names then come one by one.
        std::vector<std::string> names;
        if (StatusCode st = qelftp::listFileref(*r.ftp, names)) return st;
        // The names are kept in the order the engine gave them; only openDir sorts.
        auto* d = new DirImpl();
        d->path = r.path;
        d->names = std::move(names);
        d->endStatus = VX_S_END_OF_LIST;
        *out = reinterpret_cast<HostDir*>(d);
        return VX_OK;
    }
    return openDir(out, r.path);
}
StatusCode vxExtDirRead(HostDir* dir, char* name, int32_t capacity, int32_t* outLength) {
    DirImpl* d = asDir(dir);
    if (!d) return VX_E_BAD_OBJECT;
    // Stays at the end once there, so further calls return the same status.
    if (d->next >= d->names.size()) return d->endStatus;
    const std::string& n = d->names[d->next];
    if (outLength) *outLength = static_cast<int32_t>(n.size());
    // Returns before next moves, so the same name comes again when the caller returns with a
    // larger buffer; a null name asks for the length alone.
    if (!name || capacity < static_cast<int32_t>(n.size())) return VX_E_BUFFER_SMALL;
    std::memcpy(name, n.data(), n.size());
    d->next++;
    return VX_OK;
}
StatusCode vxExtDirClose(HostDir* dir) { return vxDirClose(dir); }
StatusCode vxWorkDirGet(char* buffer, int32_t capacity, int32_t* outLength) {
    std::string w;
    if (StatusCode st = qelhost::workFolder(w)) return st;
    if (outLength) *outLength = static_cast<int32_t>(w.size());
    // A null buffer gets this status too, with the length already set, so a first call can ask how
    // much room is needed.
    if (!buffer || capacity < static_cast<int32_t>(w.size())) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, w.data(), w.size());
    return VX_OK;
}

}  // namespace hostsvc
