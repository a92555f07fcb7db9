/*
 * Presents an open archive file to libzip as a read-only, seekable source. libzip drives it
 * through one callback, which keeps its own offset and turns each read into a positioned read of
 * the file. The state is created here, passes to libzip once the source exists, and is deleted
 * when libzip sends the free command.
 */
#include "host/arceng/file_source.h"
#include <algorithm>
#include <memory>
#include "host/arceng/archive_file.h"

namespace arceng {
namespace {

constexpr zip_int64_t bit(zip_source_cmd_t cmd) { return ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd); }
// libzip learns from this mask what it may ask for. It holds no write commands, so the source
// cannot be used to change the archive.
constexpr zip_int64_t kSupported = bit(ZIP_SOURCE_OPEN) | bit(ZIP_SOURCE_READ) | bit(ZIP_SOURCE_CLOSE) |
                                   bit(ZIP_SOURCE_STAT) | bit(ZIP_SOURCE_ERROR) | bit(ZIP_SOURCE_FREE) |
                                   bit(ZIP_SOURCE_SEEK) | bit(ZIP_SOURCE_TELL) | bit(ZIP_SOURCE_SUPPORTS) |
                                   bit(ZIP_SOURCE_ACCEPT_EMPTY);

// The file is borrowed: freeing the source leaves it open.
struct FileSource {
    explicit FileSource(ArchiveFile& f) : file(f) {}
    ArchiveFile& file;
    zip_uint64_t offset = 0;
    zip_error_t error{};
};

// What is left of `length` bytes at the offset, through the file's read-ahead window.
zip_int64_t readAt(FileSource& s, char* out, zip_uint64_t length) {
    // The inner min keeps the unsigned subtraction from wrapping. In a file of 100 bytes, 50 asked
    // for at offset 90 gives 10, and at offset 120 gives 0, which libzip takes as the end.
    zip_uint64_t n = std::min(length, s.file.size() - std::min(s.offset, s.file.size()));
    int cause = 0;
    if (n && s.file.read(s.offset, out, static_cast<size_t>(n), &cause) != 0) {
        zip_error_set(&s.error, ZIP_ER_READ, cause);
        return -1;
    }
    s.offset += n;
    return static_cast<zip_int64_t>(n);
}

zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return readAt(*s, static_cast<char*>(data), length);
        // Nothing to close, as the descriptor belongs to the ArchiveFile.
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->file.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SEEK: {
            // libzip's helper decodes the seek request, checks the result against the file's size
            // and fills in the error when it is out of range.
            zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->file.size(), data, length, &s->error);
            if (to < 0) return -1;
            s->offset = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s->offset);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&s->error);
            // The state is gone after this command.
            delete s;
            return 0;
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;   // an empty file is no archive (libzip would take it as a new, empty one)
        case ZIP_SOURCE_SUPPORTS:
            return kSupported;
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

StatusCode openFileSource(ArchiveFile& file, zip_source_t** out) {
    auto s = std::make_unique<FileSource>(file);
    zip_error_init(&s->error);
    zip_error_t err;
    zip_error_init(&err);
    *out = zip_source_function_create(callback, s.get(), &err);
    zip_error_fini(&err);
    // On failure the unique_ptr still owns the state and frees it.
    if (!*out) return VX_E_NOMEM;
    s.release();   // the source frees it
    return 0;
}

}  // namespace arceng
