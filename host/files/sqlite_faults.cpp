// The file-fault layer under SQLite (the queue store, data sets and members), in the test build:
// a VFS over the default one, made the default when QEL_FILE_FAULT is set. Its xOpen, xWrite,
// xSync, xTruncate and xDelete are counted with the host's own calls and fail as they do; every
// other method is the default VFS's own.
#ifdef QEL_FILE_FAULTS
#include <dlfcn.h>
#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include "host/files/file_calls.h"

namespace qelhost::os {
namespace {

// Puts a thin VFS in front of SQLite's default one so that chosen file operations can be made to
// fail. faultSqliteCalls finds the default VFS, keeps it in g_base, completes g_vfs and registers
// it as the new default. From then on vfsOpen lays out each file as a FaultFile followed by the
// base VFS's own file and installs kMethods. The counted operations ask failsNow first and return
// an SQLite error without touching the real file when it says so; the others pass straight
// through. Registration has to come before a database is opened, since a connection picks its VFS
// at open.
sqlite3_vfs* g_base = nullptr;

// Our file, the default VFS's file right after it.
struct FaultFile {
    // Must stay the first member: SQLite hands back a sqlite3_file pointer, and ours() casts it to
    // the whole struct.
    sqlite3_file base;
    const char* path;   // SQLite keeps the name until xClose
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// With 64-bit pointers the struct is two pointers, so the real file starts at offset 16.
static_assert(sizeof(FaultFile) % 8 == 0, "the default VFS's file follows it, aligned");

FaultFile* ours(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return ours(f)->real(); }
// Valid only after the base open has set its methods; vfsOpen installs kMethods in that case
// alone.
const sqlite3_io_methods* io(sqlite3_file* f) { return real(f)->pMethods; }

int fileClose(sqlite3_file* f) { return io(f)->xClose(real(f)); }
int fileRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return io(f)->xRead(real(f), p, n, at); }
int fileWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    // A failed write stores nothing and reads as a full disk, which sqlDbStatus turns into ENOSPC.
    return failsNow(FileCall::write, ours(f)->path) ? SQLITE_FULL : io(f)->xWrite(real(f), p, n, at);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return failsNow(FileCall::truncate, ours(f)->path) ? SQLITE_IOERR_TRUNCATE : io(f)->xTruncate(real(f), size);
}
int fileSync(sqlite3_file* f, int flags) {
    // An extended code keeps the primary one in its low byte: SQLITE_IOERR_FSYNC is 1034, and 1034
    // & 0xff is 10, SQLITE_IOERR.
    return failsNow(FileCall::fsync, ours(f)->path) ? SQLITE_IOERR_FSYNC : io(f)->xSync(real(f), flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return io(f)->xFileSize(real(f), size); }
int fileLock(sqlite3_file* f, int level) { return io(f)->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return io(f)->xUnlock(real(f), level); }
int fileReserved(sqlite3_file* f, int* out) { return io(f)->xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return io(f)->xFileControl(real(f), op, arg); }
int fileSector(sqlite3_file* f) { return io(f)->xSectorSize(real(f)); }
int fileDevice(sqlite3_file* f) { return io(f)->xDeviceCharacteristics(real(f)); }
// WAL's shared memory and memory-mapped reads write no file: they are the default VFS's.
int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    // kMethods declares version 3 whatever the base file offers, so methods added later are called
    // only if the base file's own version has them.
    return io(f)->iVersion >= 2 ? io(f)->xShmMap(real(f), page, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return io(f)->iVersion >= 2 ? io(f)->xShmLock(real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void shmBarrier(sqlite3_file* f) {
    if (io(f)->iVersion >= 2) io(f)->xShmBarrier(real(f));
}
int shmUnmap(sqlite3_file* f, int remove) { return io(f)->iVersion >= 2 ? io(f)->xShmUnmap(real(f), remove) : SQLITE_OK; }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    *out = nullptr;
    // SQLITE_OK with a null pointer tells SQLite that nothing is mapped, and it falls back to
    // xRead.
    return io(f)->iVersion >= 3 ? io(f)->xFetch(real(f), at, n, out) : SQLITE_OK;
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return io(f)->iVersion >= 3 ? io(f)->xUnfetch(real(f), at, p) : SQLITE_OK;
}

// Filled by position, so the order must follow sqlite3_io_methods exactly.
const sqlite3_io_methods kMethods = {3,          fileClose, fileRead,  fileWrite,  fileTruncate, fileSync,
                                     fileSize,   fileLock,  fileUnlock, fileReserved, fileControl, fileSector,
                                     fileDevice, shmMap,    shmLock,   shmBarrier, shmUnmap,     fetch,
                                     unfetch};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    FaultFile* file = ours(f);
    // Cleared first, so that an open refused below leaves SQLite nothing to close.
    file->base.pMethods = nullptr;
    // SQLite passes a null name for temporary files; failsNow then gets a fixed text instead.
    file->path = name ? name : "(temporary)";
    if (failsNow(FileCall::open, file->path)) return SQLITE_CANTOPEN;
    const int rc = g_base->xOpen(g_base, name, file->real(), flags, outFlags);
    // SQLite closes a file whose open failed only when its methods are set.
    if (file->real()->pMethods) file->base.pMethods = &kMethods;
    return rc;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncFolder) {
    return failsNow(FileCall::unlink, name) ? SQLITE_IOERR_DELETE : g_base->xDelete(g_base, name, syncFolder);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int vfsFullPath(sqlite3_vfs*, const char* name, int n, char* out) { return g_base->xFullPathname(g_base, name, n, out); }
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void vfsDlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*vfsDlSym(sqlite3_vfs*, void* lib, const char* name))(void) { return g_base->xDlSym(g_base, lib, name); }
void vfsDlClose(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int vfsSleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int vfsTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int vfsLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int vfsTime64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

// The two zeros, szOsFile and mxPathname, are filled in before registration. Version 2 ends at
// xCurrentTimeInt64, so the three system-call slots after it stay null.
sqlite3_vfs g_vfs = {2,          0,           0,         nullptr,    "qelfault",  nullptr,       vfsOpen,
                     vfsDelete,  vfsAccess,   vfsFullPath, vfsDlOpen, vfsDlError, vfsDlSym,      vfsDlClose,
                     vfsRandomness, vfsSleep, vfsTime,   vfsLastError, vfsTime64, nullptr,       nullptr,
                     nullptr};

}  // namespace

void faultSqliteCalls(void* sqliteLibrary) {
    const char* value = std::getenv("QEL_FILE_FAULT");
    if (!value || !*value) return;
    // Looked up through the given handle, so the VFS is registered in that very copy of SQLite.
    auto find = reinterpret_cast<sqlite3_vfs* (*)(const char*)>(dlsym(sqliteLibrary, "sqlite3_vfs_find"));
    auto add = reinterpret_cast<int (*)(sqlite3_vfs*, int)>(dlsym(sqliteLibrary, "sqlite3_vfs_register"));
    g_base = find && add ? find(nullptr) : nullptr;
    // vfsTime64 calls xCurrentTimeInt64 unchecked, and that method exists only from version 2 on.
    if (!g_base || g_base->iVersion < 2) {
        std::fprintf(stderr, "qelhost: QEL_FILE_FAULT: SQLite's default VFS cannot be wrapped\n");
        std::abort();
    }
    // SQLite allocates this many bytes per file: with a 16-byte FaultFile and a base file of 120
    // bytes, 136.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    add(&g_vfs, 1);
}

}  // namespace qelhost::os

#endif
