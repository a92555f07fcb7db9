// Wrapped zipget readers.
#include "pkgio/forward_reader.h"
#include <new>
#include "common/host_services.h"

namespace {

// A reader of zipget's, with zipget's instance to call it with.
struct ForwardReader {
    // Kept as a bare pointer that closeReader does not release, so zipget's instance has to
    // outlive every wrapper made with it.
    void* zipInstance = nullptr;
    // A copy, because the table zipget filled is a local of the function that opened the reader
    // and is gone once that returns.
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
};

// The unnamed first argument is the instance of the calling transport. It is ignored, since
// zipget's reader has to be called with the instance stored in the wrapper.
StatusCode readPiece(void*, PackageEntry* entry, int32_t selector, int32_t index, void* reader, int32_t* outLength,
                     const void** outData) {
    auto* f = static_cast<ForwardReader*>(reader);
    return f->zipOps.readPiece(f->zipInstance, entry, selector, index, f->zipReader, outLength, outData);
}

StatusCode readViewer(void*, PackageEntry* entry, void* reader, int32_t* outLength, const void** outData) {
    auto* f = static_cast<ForwardReader*>(reader);
    return f->zipOps.readViewer(f->zipInstance, entry, f->zipReader, outLength, outData);
}

StatusCode closeReader(void* reader) {
    auto* f = static_cast<ForwardReader*>(reader);
    // The wrapper is deleted even when zipget's close fails, so the reader must not be used or
    // closed again whatever status comes back.
    StatusCode st = f->zipOps.close ? f->zipOps.close(f->zipReader) : 0;
    delete f;
    return st;
}

// Wraps zipget's reader (closing it when that fails) and hands out the wrapper's routines.
StatusCode wrapZipReader(void* zipInstance, void* zipReader, const EntryReaderOps& zipOps, bool viewer,
                         EntryReaderOps* ops, void** outReader) {
    auto* f = new (std::nothrow) ForwardReader;
    if (!f) {
        if (zipOps.close) zipOps.close(zipReader);
        return VX_E_NOMEM;
    }
    f->zipInstance = zipInstance;
    f->zipOps = zipOps;
    f->zipReader = zipReader;
    // Just the one read routine that fits the reader is set; the other slot of ops keeps what the
    // caller had in it.
    if (viewer) ops->readViewer = readViewer;
    else ops->readPiece = readPiece;
    ops->close = closeReader;
    *outReader = f;
    return 0;
}

}  // namespace

StatusCode pkgForwardEntryReader(RetrieveOps& zip, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
    if (StatusCode st = zip.openEntryReader(zip.instance, entry, &zipOps, &zipReader)) return st;
    return wrapZipReader(zip.instance, zipReader, zipOps, false, ops, outReader);
}

StatusCode pkgForwardViewer(RetrieveOps& zip, PackageEntry* entry, int32_t targetLength, const char* target,
                            int32_t targetKind, EntryReaderOps* ops, void** outReader) {
    EntryReaderOps zipOps{};
    void* zipReader = nullptr;
    StatusCode st = zip.retrieveViewer(zip.instance, entry, &zipOps, targetLength, target, targetKind, &zipReader);
    // Status 0 with a null reader means there is nothing to wrap, as when the viewer went straight
    // to the target. ops and outReader are then left untouched.
    if (st || !zipReader || !ops || !outReader) return st;
    return wrapZipReader(zip.instance, zipReader, zipOps, true, ops, outReader);
}
