// Wrapped zipget readers of archive resources.
#include "webio/forward_reader.h"
#include <new>
#include "common/host_services.h"

namespace {

constexpr uint32_t kForwardTag = 0x46574452;     // "FWDR"

// A reader of zipget's on an archive resource, with zipget's instance to call it with.
struct ForwardReader {
    // Must stay the first field: webIsForwardReader reads it through a cast before the reader's
    // kind is known.
    uint32_t tag = kForwardTag;
    void* zipInstance = nullptr;
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
};

}  // namespace

// The reader must not be null, and other kinds passed here must also begin with a readable 32-bit
// value that differs from the tag.
bool webIsForwardReader(void* reader) { return static_cast<ForwardReader*>(reader)->tag == kForwardTag; }

// Passes the call on with zipget's own instance and reader in place of the wrapper. Only for a
// reader that webIsForwardReader accepts and that came from webForwardEntryReader, as the viewer
// path may leave readPiece unset.
StatusCode webForwardReadPiece(PackageEntry* entry, int32_t selector, int32_t index, void* reader,
                                  int32_t* outLength, const void** outData) {
    auto* f = static_cast<ForwardReader*>(reader);
    return f->zipOps.readPiece(f->zipInstance, entry, selector, index, f->zipReader, outLength, outData);
}

// The counterpart for readers from webForwardViewer.
StatusCode webForwardReadViewer(PackageEntry* entry, void* reader, int32_t* outLength, const void** outData) {
    auto* f = static_cast<ForwardReader*>(reader);
    return f->zipOps.readViewer(f->zipInstance, entry, f->zipReader, outLength, outData);
}

// The wrapper is deleted even when zipget's close fails, so the reader must not be used again
// whatever the status. Without a close routine the status is 0.
StatusCode webForwardClose(void* reader) {
    auto* f = static_cast<ForwardReader*>(reader);
    StatusCode st = f->zipOps.close ? f->zipOps.close(f->zipReader) : 0;
    delete f;
    return st;
}

namespace {

// Wraps zipget's reader (closing it when that fails) and hands out the transport's routines.
StatusCode wrapZipReader(void* zipInstance, void* zipReader, const EntryReaderOps& zipOps, const WebOwnReadFns& own,
                         bool viewer, EntryReaderOps* ops, void** outReader) {
    auto* f = new (std::nothrow) ForwardReader;
    if (!f) {
        // The caller never gets to see zipget's reader, so it has to be closed here or it would
        // stay open.
        if (zipOps.close) zipOps.close(zipReader);
        return VX_E_NOMEM;
    }
    f->zipInstance = zipInstance;
    // Copied by value, because the caller's table is a local that ends with its call.
    f->zipOps = zipOps;
    f->zipReader = zipReader;
    // Only the routine that fits the reader is set; the other slot in *ops keeps what it had. The
    // transport's routines then receive the wrapper as their reader and can pass it to the
    // webForward functions.
    if (viewer) ops->readViewer = own.readViewer;
    else ops->readPiece = own.readPiece;
    ops->close = own.close;
    *outReader = f;
    return 0;
}

}  // namespace

// The transport's routines are handed out only after zipget has opened its reader; if that fails,
// *ops and *outReader stay untouched.
StatusCode webForwardEntryReader(RetrieveOps& zip, PackageEntry* entry, const WebOwnReadFns& own,
                                 EntryReaderOps* ops, void** outReader) {
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
    if (StatusCode st = zip.openEntryReader(zip.instance, entry, &zipOps, &zipReader)) return st;
    return wrapZipReader(zip.instance, zipReader, zipOps, own, false, ops, outReader);
}

StatusCode webForwardViewer(RetrieveOps& zip, PackageEntry* entry, int32_t targetLength, const char* target,
                            int32_t targetKind, const WebOwnReadFns& own, EntryReaderOps* ops, void** outReader) {
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
    StatusCode st = zip.retrieveViewer(zip.instance, entry, &zipOps, targetLength, target, targetKind, &zipReader);
    // Zipget can succeed without giving a reader. There is nothing to wrap then, and its status is
    // the whole result.
    if (st || !zipReader || !ops || !outReader) return st;
    return wrapZipReader(zip.instance, zipReader, zipOps, own, true, ops, outReader);
}
