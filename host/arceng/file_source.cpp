#include "host/arceng/file_source.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace arceng {
namespace {

constexpr size_t kWindow = 256 * 1024;

constexpr zip_int64_t bit(zip_source_cmd_t cmd) { return ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd); }
constexpr zip_int64_t kSupported = bit(ZIP_SOURCE_OPEN) | bit(ZIP_SOURCE_READ) | bit(ZIP_SOURCE_CLOSE) |
                                   bit(ZIP_SOURCE_STAT) | bit(ZIP_SOURCE_ERROR) | bit(ZIP_SOURCE_FREE) |
                                   bit(ZIP_SOURCE_SEEK) | bit(ZIP_SOURCE_TELL) | bit(ZIP_SOURCE_SUPPORTS) |
                                   bit(ZIP_SOURCE_ACCEPT_EMPTY);

struct FileSource {
    int fd = -1;
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;
    std::vector<char> window;
    zip_uint64_t windowStart = 0;   // file offset of window[0]
    zip_error_t error{};
};

// Serves from the window, refilling it with one pread when the offset leaves it.
zip_int64_t readAt(FileSource& s, char* out, zip_uint64_t length) {
    zip_uint64_t done = 0;
    while (done < length && s.offset < s.size) {
        if (s.offset < s.windowStart || s.offset >= s.windowStart + s.window.size()) {
            // No larger than what the file still holds: a small archive does not zero 256 KiB.
            size_t want = static_cast<size_t>(std::min<zip_uint64_t>(kWindow, s.size - s.offset));
            s.window.resize(want);
            ssize_t n;
            do n = ::pread(s.fd, s.window.data(), want, static_cast<off_t>(s.offset));
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                s.window.clear();
                if (n == 0) break;   // the file got shorter than it was
                zip_error_set(&s.error, ZIP_ER_READ, errno);
                return -1;
            }
            s.window.resize(static_cast<size_t>(n));
            s.windowStart = s.offset;
        }
        size_t at = static_cast<size_t>(s.offset - s.windowStart);
        size_t take = static_cast<size_t>(std::min<zip_uint64_t>(length - done, s.window.size() - at));
        std::memcpy(out + done, s.window.data() + at, take);
        done += take;
        s.offset += take;
    }
    return static_cast<zip_int64_t>(done);
}

zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return readAt(*s, static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SEEK: {
            zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->size, data, length, &s->error);
            if (to < 0) return -1;
            s->offset = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s->offset);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, length);
        case ZIP_SOURCE_FREE:
            ::close(s->fd);
            zip_error_fini(&s->error);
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

zip_source_t* openFileSource(const std::string& path, int* cause) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        *cause = errno;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {   // a folder, a pipe or a device is no archive
        *cause = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return nullptr;
    }
    auto* s = new FileSource();
    s->fd = fd;
    s->size = static_cast<zip_uint64_t>(info.st_size);
    zip_error_init(&s->error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(callback, s, &err);
    zip_error_fini(&err);
    if (!src) {
        ::close(fd);
        delete s;
        *cause = ENOMEM;
    }
    return src;
}

}  // namespace arceng
