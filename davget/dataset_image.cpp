// Data set images stored as resources: the GET body is spooled into an unnamed temporary
// file as it streams in, then walked by zipget's image reader from there.
#include <cstdio>
#include <memory>
#include "common/host_services.h"
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/dataset_image.h"
#include "pkgio/dataset_image_reader.h"
#include "pkgio/entry_versions.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using SpoolFile = std::unique_ptr<std::FILE, FileCloser>;

struct SpoolSink {
    BodySink head;                 // first: the record handed to the GET
    StatusCode kept = 0;
    std::FILE* file = nullptr;
};

StatusCode consumeSpool(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto& s = *reinterpret_cast<SpoolSink*>(self);
    if (length <= 0) return 0;
    if (std::fwrite(data, 1, static_cast<size_t>(length), s.file) != static_cast<size_t>(length)) {
        s.kept = VX_E_IO;
        return PUB_E_HTTP_BODY;
    }
    return 0;
}

StatusCode readSpool(void* source, void* buffer, int64_t* length) {
    size_t got = std::fread(buffer, 1, static_cast<size_t>(*length), static_cast<std::FILE*>(source));
    if (got == 0) return std::ferror(static_cast<std::FILE*>(source)) ? VX_E_IO : VX_S_END_OF_DATA;
    *length = static_cast<int64_t>(got);
    return VX_OK;
}

}  // namespace

StatusCode davgetLoadDataSetImage(DavgetInstance* inst, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                  const char* name) {
    DavEntry* e = webEntry(entry);
    if (!entryVersionRead(EntryForm::DataSetImage, entry->version)) return PUB_E_ENTRY_VERSION;
    if (!e->url) return VX_E_NOT_FOUND;
    SpoolFile file(std::tmpfile());
    if (!file) return VX_E_IO;
    SpoolSink sink;
    sink.head.consume = consumeSpool;
    sink.file = file.get();
    DavGetHttp http(inst, webPackage(entry->package));
    StatusCode st = http.get(std::string_view(e->url, static_cast<size_t>(e->urlLength)), &sink.head, &sink.kept);
    if (st) return st;
    if (std::fflush(file.get()) != 0) return VX_E_IO;
    long size = std::ftell(file.get());
    if (size < 0) return VX_E_IO;
    std::rewind(file.get());
    // From entry version 31 on an image's texts are UTF-8; older ones are Latin-1.
    int32_t encoding = entry->version >= kVersionUtf8Values ? kEncodingUtf8 : kEncodingLatin1;
    ImageLoadRequest request{webRootSession(), entry, e->observations, encoding, libref8, nameLength, name};
    MemberStream in(readSpool, file.get(), size);
    return pkgLoadDataSetImage(request, in);
}
