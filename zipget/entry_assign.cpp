// Entry filerefs (access method ARCZ64AM on one archive member) and package librefs
// (library engine ARC64QPK over the package's data sets).
#include <cstring>
#include <string>
#include "common/module_globals.h"
#include "common/text_helpers.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/status.h"

namespace {

// Gives callers a fileref for one archive entry or a libref for a whole package. Both turn the
// package's properties into option text on a host scanner, a nested package adding its name prefix
// and a UTF-8 package its encoding, and pass the archive path to the host with those options. A
// fileref is assigned anew on each call, while the libref is kept in the package and handed out
// again.
constexpr char kMemberMethod[9] = "ARCZ64AM";
constexpr char kLibraryEngine[9] = "ARC64QPK";
constexpr char kBlanks[9] = "        ";

// A text in double quotes, inner double quotes doubled so it stays one option value.
std::string quoted(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // The parts are joined with nothing between them: a"b becomes "a""b", and a nested member
    // becomes "prefix:name".
    std::string out = "\"";
    for (std::string_view part : {a, b, c})
        for (char ch : part) {
            out += ch;
            if (ch == '"') out += '"';
        }
    out += '"';
    return out;
}

struct ScannerHolder {
    HostScanner* scanner = nullptr;
    ~ScannerHolder() {
        if (scanner) {
            // The holder takes a hold of its own because a HoldGuard declared after it in a method
            // is already gone when this destructor runs.
            HoldGuard hold;
            vxScannerFree(scanner);
        }
    }
};

// The callers pass the value, the equals sign and the option name in that order. The first piece
// refused ends the adding, and both callers report that as VX_E_NOMEM.
StatusCode addPieces(HostScanner* s, std::initializer_list<std::string_view> pieces) {
    for (std::string_view p : pieces) {
        StatusCode st = vxScanTextAdd(s, p.data(), static_cast<int32_t>(p.size()));
        if (st != VX_OK) return st;
    }
    return VX_OK;
}

}  // namespace

StatusCode zipgetAssignEntryFileref(void* instance, HostSession* session, PackageEntry* entry, char* outFileref8) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* pkg = packageOf(entry);
    if (!inst || !pkg || !outFileref8) return VX_E_NULL_OBJECT;
    std::string path = pkg->parent ? quoted({pkg->namePrefix, static_cast<size_t>(pkg->namePrefixLength)}, ":",
                                            {entry->name, static_cast<size_t>(entry->nameLength)})
                                   : quoted({entry->name, static_cast<size_t>(entry->nameLength)});
    ScannerHolder holder;
    holder.scanner = vxScannerCreate(session, 1);
    if (!holder.scanner || vxScannerInit(holder.scanner) != VX_OK) return VX_E_NOMEM;
    StatusCode st = addPieces(holder.scanner, {path, "=", "MEMBER"});
    if (st == VX_OK && pkg->textEncoding == kEncodingUtf8) st = addPieces(holder.scanner, {"UTF8", "=", "ENCODING"});
    if (st != VX_OK) return VX_E_NOMEM;

    FileOptionList* options = nullptr;
    int32_t code = vxScanNext(holder.scanner, kScanFirst);
    while (st == VX_OK && code != kScanEnd && code != kScanStatementEnd) {
        // The parser says in used how many tokens it took, and the scanner is moved on by that
        // many before the next round. When it took none the loop has to end, or it would stay on
        // the same token.
        int32_t used = 0;
        st = vxExtFileOptionsParse(kBlanks, session, kMemberMethod, 4, holder.scanner, &used, &options);
        if (st != VX_OK) break;
        if (used <= 0) break;
        for (int32_t i = 0; i < used && code != kScanEnd; ++i) code = vxScanNext(holder.scanner, kScanNextToken);
    }
    if (st == VX_OK) {
        // Blanks go in as the name, so the caller gets whatever fileref the assignment leaves in
        // these eight bytes.
        std::memcpy(outFileref8, kBlanks, 8);
        st = vxExtFilerefAssign(outFileref8, session, kMemberMethod, pkg->archivePath, pkg->archivePathLength,
                                options);
    }
    // Reached after a failed parse too, so options gathered before the failure are released.
    vxFileOptionsFree(options);
    return st;
}

StatusCode zipgetAssignPackageLibref(void* instance, HostSession* session, PackageEntry* entry, char* outLibref8) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* pkg = packageOf(entry);
    if (!pkg) return VX_E_NULL_OBJECT;
    if (!inst || !outLibref8) return VX_E_BAD_ARGUMENT;
    // A package has one libref: once assigned, later calls get the same eight characters and no
    // second library is made.
    if (pkg->libref[0] && pkg->librefAssigned) {
        std::memcpy(outLibref8, pkg->libref, 8);
        return VX_OK;
    }
    HostKernel* kernel = qelKernel();
    HostExtension* ext = nullptr;
    if (!kernel || kernel->loadExtension(kernel, kZlibExtensionName, 7, nullptr, &ext) != VX_OK || !ext)
        return VX_E_NOMEM;
    auto* zlib = reinterpret_cast<ZlibExtension*>(ext);
    ScannerHolder holder;
    StatusCode st = VX_OK;
    // A package that is neither nested nor UTF-8 needs no options, and the assignment then gets a
    // null scanner.
    if (pkg->parent || pkg->textEncoding == kEncodingUtf8) {
        holder.scanner = vxScannerCreate(session, 1);
        if (!holder.scanner || vxScannerInit(holder.scanner) != VX_OK) st = VX_E_NOMEM;
        if (st == VX_OK && pkg->parent)
            st = addPieces(holder.scanner,
                           {quoted({pkg->namePrefix, static_cast<size_t>(pkg->namePrefixLength)}), "=", "NESTED"});
        if (st == VX_OK && pkg->textEncoding == kEncodingUtf8)
            st = addPieces(holder.scanner, {"UTF8", "=", "ENCODING"});
        if (st != VX_OK) st = VX_E_NOMEM;
    }
    HostControlBlock* control = qelControl();
    // The libref is checked and assigned in the root task's session; the caller's session serves
    // only the scanner.
    HostSession* rootSession = vxTaskSession(control->rootTask);
    char libref[8];
    uint32_t crc = zlib->crc32(zlib, 0, nullptr, 0);
    for (int tries = 0; st == VX_OK; ++tries) {
        uint8_t id[16];
        StatusCode u = vxUuidCreate(id);
        if (statusFailed(u)) {
            st = u;
            break;
        }
        // The checksum runs on from the try before, so each new id is mixed with all the earlier
        // ones.
        crc = zlib->crc32(zlib, crc, id, 16);
        char hex[9] = {};
        vxHexFormat(crc, 4, 8, 0, hex);
        std::memcpy(libref, hex, 8);
        // A libref cannot start with a digit, so the first hex digit gives way to a letter:
        // 12345678 becomes L2345678, leaving seven digits to tell names apart.
        libref[0] = 'L';
        // A failed check is the good case here: the name is not in use and can be taken. A check
        // that succeeds leads to another try, and the search gives up after 1002 names.
        if (statusFailed(vxLibrefCheck(rootSession, libref, control->rootTask))) break;
        if (tries > 1000) st = VX_E_EXISTS;
    }
    if (st == VX_OK) {
        std::memcpy(pkg->libref, libref, 8);
        st = vxLibrefAssign(rootSession, pkg->libref, kLibraryEngine, pkg->archivePath, pkg->archivePathLength, 4096,
                            holder.scanner);
        if (st == VX_OK) {
            pkg->librefAssigned = 1;
            std::memcpy(outLibref8, pkg->libref, 8);
        } else {
            // Not assigned: nothing to hand out and nothing to clear at release.
            std::memset(pkg->libref, 0, 8);
        }
    }
    // Every path after the extension was loaded comes through here, so its reference is given back
    // on failure too.
    HoldGuard hold;
    zlib->release(zlib);
    return st;
}
