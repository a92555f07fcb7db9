// Stored and deflated members over zlib's raw inflate, checked against the directory's CRC and
// size at their end. A deflate stream cut short ends the data there; the checks then report it.
#include "host/arceng/member_data.h"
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
        StatusCode st = deflated_ ? inflateSome(out, want, got) : copySome(out, want, got);
        if (st) return failed_ = st;
        if (*got > 0) {
            running_ = crc32(running_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(*got));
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
