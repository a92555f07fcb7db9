// Stored and deflated members, checked against the directory's CRC and size at their end. A
// small deflated member is decoded whole in one call (libdeflate); any other, and a small one
// that does not decode to its declared size, streams through zlib's raw inflate, which tells
// where a fault lies. A deflate stream cut short ends the data there; the checks then report it.
#include "host/arceng/member_data.h"
#include <libdeflate.h>
#include <zlib.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "host/arceng/archive_file.h"
#include "host/arceng/zip_directory.h"
#include "host/arceng/zip_records.h"

namespace arceng {
namespace {

// Input of at least this size is read past the file's read-ahead window, straight into place.
constexpr uint64_t kInputMax = 256 * 1024;
constexpr int64_t kCallMax = int64_t{1} << 30;   // zlib counts in 32 bits
// A member this small both ways is decoded whole: no stream state to set up for each member.
constexpr uint64_t kWholeMax = 256 * 1024;

// One decompressor per thread serves every small member in turn.
libdeflate_decompressor* wholeDecompressor() {
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    return d.get();
}

class NativeData final : public MemberData {
public:
    NativeData(ArchiveFile& file, const DirEntry& e, uint64_t dataAt)
        : file_(file), next_(dataAt), left_(e.compressedSize), crc_(e.crc), size_(e.size),
          deflated_(e.method == kMethodDeflated) {}
    ~NativeData() override {
        if (zsInit_) inflateEnd(&zs_);
    }

    StatusCode read(char* out, int64_t want, int64_t* got) override {
        *got = 0;
        if (failed_) return failed_;
        want = std::min(want, kCallMax);
        StatusCode st = !deflated_ ? copySome(out, want, got)
                        : whole_ || (!tried_ && inflateWhole(out, want, got)) ? serveWhole(out, want, got)
                                                                               : inflateSome(out, want, got);
        if (st) return failed_ = st;
        if (*got > 0) {
            running_ = libdeflate_crc32(static_cast<uint32_t>(running_), out, static_cast<size_t>(*got));
            produced_ += static_cast<uint64_t>(*got);
        } else if (want > 0 && (running_ != crc_ || produced_ != size_)) {
            why_ = endFault();
            return failed_ = ARC_E_DATA;
        }
        return 0;
    }

    std::string why() const override { return why_; }

private:
    // Why the data that ended does not agree with the directory entry.
    std::string endFault() const {
        const std::string declared = std::to_string(size_) + " bytes its directory entry declares";
        if (produced_ > size_) return "its data goes on past the " + declared;
        if (produced_ < size_ && cut_)
            return "its deflate stream is cut short: its compressed bytes end after " + std::to_string(produced_) +
                   " bytes of data, of the " + declared;
        if (produced_ < size_) return "its data ends after " + std::to_string(produced_) + " bytes, short of the " + declared;
        char text[96];
        std::snprintf(text, sizeof text, "its CRC-32 is %08lx, but its directory entry gives %08x", running_,
                      static_cast<unsigned>(crc_));
        return text;
    }

    StatusCode copySome(char* out, int64_t want, int64_t* got) {
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(want), left_);
        if (n == 0) return 0;
        if (StatusCode st = file_.read(next_, out, static_cast<size_t>(n))) return st;
        next_ += n;
        left_ -= n;
        *got = static_cast<int64_t>(n);
        return 0;
    }

    // Decodes a small member whole: into `out` when it takes all of it (*got then says so), else
    // into a buffer of its own. False, with nothing read or handed out, for a member too large or
    // one whose bytes do not decode to its declared size: the stream then tells why.
    bool inflateWhole(char* out, int64_t want, int64_t* got) {
        tried_ = true;
        libdeflate_decompressor* d = wholeDecompressor();
        if (!d || size_ == 0 || size_ > kWholeMax || left_ > kWholeMax) return false;
        in_.resize(static_cast<size_t>(left_));
        if (file_.read(next_, in_.data(), in_.size()) != 0) return false;
        const bool direct = static_cast<uint64_t>(want) >= size_;
        if (!direct) decoded_.resize(static_cast<size_t>(size_));
        char* to = direct ? out : decoded_.data();
        size_t n = 0;
        if (libdeflate_deflate_decompress(d, in_.data(), in_.size(), to, static_cast<size_t>(size_), &n) !=
                LIBDEFLATE_SUCCESS ||
            n != size_)
            return false;
        next_ += left_;
        left_ = 0;
        whole_ = true;
        if (direct) *got = static_cast<int64_t>(n);
        return true;
    }

    // The rest of a member decoded whole (nothing once it was decoded straight into the caller's
    // buffer, which *got still shows on that call).
    StatusCode serveWhole(char* out, int64_t want, int64_t* got) {
        if (*got > 0) return 0;
        const size_t n = std::min<size_t>(static_cast<size_t>(want), decoded_.size() - given_);
        std::copy_n(decoded_.data() + given_, n, out);
        given_ += n;
        *got = static_cast<int64_t>(n);
        return 0;
    }

    StatusCode fillInput() {
        if (in_.empty()) in_.resize(static_cast<size_t>(std::clamp<uint64_t>(left_, 1, kInputMax)));
        size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), left_));
        if (StatusCode st = file_.read(next_, in_.data(), n)) return st;
        next_ += n;
        left_ -= n;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
        return 0;
    }

    StatusCode inflateSome(char* out, int64_t want, int64_t* got) {
        if (!zsInit_) {
            if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return VX_E_NOMEM;
            zsInit_ = true;
        }
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = static_cast<uInt>(want);
        while (zs_.avail_out > 0 && !streamEnd_) {
            if (zs_.avail_in == 0 && left_ > 0)
                if (StatusCode st = fillInput()) return st;
            int r = inflate(&zs_, Z_NO_FLUSH);
            if (r == Z_STREAM_END || (r == Z_BUF_ERROR && zs_.avail_in == 0 && left_ == 0)) {
                streamEnd_ = true;   // the stream's end, or the end of its bytes
                cut_ = r != Z_STREAM_END;
            } else if (r == Z_MEM_ERROR) {
                return VX_E_NOMEM;
            } else if (r != Z_OK) {
                why_ = "its deflate stream is damaged after " +
                       std::to_string(produced_ + static_cast<uint64_t>(want) - zs_.avail_out) + " bytes of data (" +
                       (zs_.msg ? zs_.msg : "zlib error " + std::to_string(r)) + ")";
                return ARC_E_DATA;
            }
        }
        *got = want - static_cast<int64_t>(zs_.avail_out);
        return 0;
    }

    ArchiveFile& file_;
    uint64_t next_;        // file offset of the next compressed byte
    uint64_t left_;        // compressed bytes not read yet
    const uint32_t crc_;
    const uint64_t size_;
    const bool deflated_;
    z_stream zs_{};
    bool zsInit_ = false;
    bool streamEnd_ = false;
    bool cut_ = false;     // the compressed bytes ended before the stream did
    bool tried_ = false;   // decoding whole was tried
    bool whole_ = false;   // the member was decoded whole
    std::vector<char> decoded_;   // what was decoded whole, when the caller took less
    size_t given_ = 0;            // of the bytes decoded whole, those handed out
    std::vector<unsigned char> in_;
    uLong running_ = 0;    // CRC of the bytes handed out
    uint64_t produced_ = 0;
    StatusCode failed_ = 0;
    std::string why_;
};

}  // namespace

std::unique_ptr<MemberData> nativeMemberData(ArchiveFile& file, const DirEntry& e, uint64_t dataAt) {
    return std::make_unique<NativeData>(file, e, dataAt);
}

}  // namespace arceng
