/*
 * Reads archive members through libzip, for compression methods the engine does not decode itself.
 * The first request opens the archive a second time over the file it already has open and keeps
 * that handle in the Archive; later requests reuse it. Each member opened becomes a MemberData
 * that owns its libzip file, and failures are translated to the engine's status codes.
 */
#include "host/arceng/libzip_member.h"
#include <zip.h>
#include <string>
#include "host/arceng/engine_impl.h"
#include "host/arceng/file_source.h"

namespace arceng {
namespace {

// A code not listed here counts as a bad archive.
StatusCode zipStatus(int code) {
    switch (code) {
        case ZIP_ER_NOENT:
        case ZIP_ER_OPEN:
            return VX_E_NOT_FOUND;
        case ZIP_ER_MEMORY:
            return VX_E_NOMEM;
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            return VX_E_IO;
        case ZIP_ER_CRC:
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            return ARC_E_DATA;
        default:
            return ARC_E_BAD_ARCHIVE;
    }
}

class LibzipData final : public MemberData {
public:
    explicit LibzipData(zip_file_t* f) : f_(f) {}
    ~LibzipData() override { zip_fclose(f_); }
    StatusCode read(char* out, int64_t want, int64_t* got) override {
        zip_int64_t n = zip_fread(f_, out, static_cast<zip_uint64_t>(want));
        *got = n > 0 ? n : 0;
        // Zero bytes with status 0 means the end of the data. libzip compares the CRC when it gets
        // there, so a mismatch shows up as a failed read.
        if (n >= 0) return 0;
        zip_error_t* e = zip_file_get_error(f_);
        const int code = e ? zip_error_code_zip(e) : ZIP_ER_INTERNAL;
        why_ = code == ZIP_ER_CRC ? "its CRC-32 does not agree with its directory entry"
                                  : std::string("its compressed data is damaged (") + (e ? zip_error_strerror(e) : "libzip") + ")";
        return zipStatus(code);
    }
    std::string why() const override { return why_; }

private:
    zip_file_t* f_;
    std::string why_;
};

// The archive as libzip sees it, opened once; its entries are the directory's, in its order.
StatusCode openArchive(Archive* a) {
    if (a->za) return 0;
    zip_source_t* source = nullptr;
    if (StatusCode st = openFileSource(*a->file, &source)) return st;
    zip_error_t error;
    zip_error_init(&error);
    a->za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    if (a->za) return 0;
    // libzip takes over the source only when the open succeeds, so here it must be freed, which
    // also deletes its state. a->za stays null and a later call tries again.
    zip_source_free(source);
    return zipStatus(code);
}

}  // namespace

StatusCode libzipReadsMethod(uint16_t method) {
    return zip_compression_method_supported(method, 0) ? 0 : ARC_E_BAD_ARCHIVE;
}

StatusCode libzipMemberData(Archive* a, int64_t index, std::unique_ptr<MemberData>* out) {
    if (StatusCode st = openArchive(a)) return st;
    // The directory's index is used as libzip's, which holds only while both list the entries in
    // the same order.
    zip_file_t* f = zip_fopen_index(a->za, static_cast<zip_uint64_t>(index), 0);
    if (!f) return zipStatus(zip_error_code_zip(zip_get_error(a->za)));
    *out = std::make_unique<LibzipData>(f);
    return 0;
}

void libzipClose(Archive* a) {
    // Discarding closes without writing anything. The pointer is cleared so that a second call
    // does nothing.
    if (a->za) zip_discard(a->za);
    a->za = nullptr;
}

}  // namespace arceng
