// Package open and data set image reading: any archive opens or fails cleanly, every entry
// of it is retrieved or refused cleanly, and all records are freed with their exact sizes.
// First byte even: the rest is a whole archive. Odd: the rest is a data set image, stored as
// the one member of an archive whose property text takes its observation count and entry
// version from the next two bytes.
#include <unistd.h>
#include <zlib.h>
#include <cstring>
#include <string>
#include "tests/fuzz/fuzz_host.h"
#include "zipget/zipget_records.h"

namespace {

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// One stored member with a comment, in a minimal zip archive.
std::string storedZip(const std::string& name, const std::string& comment, const std::string& data) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    uint32_t central = static_cast<uint32_t>(out.size());
    put32(out, 0x02014b50);
    put16(out, 20);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    put16(out, static_cast<uint32_t>(comment.size()));
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, 0);
    out += name;
    out += comment;
    uint32_t centralSize = static_cast<uint32_t>(out.size()) - central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, centralSize);
    put32(out, central);
    put16(out, 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    qelhost::HostRuntime& host = fuzzHost();
    static const std::string dir = [&] {
        std::string d = host.workDir() + "/fuzz_zipget";
        std::string cmd = "mkdir -p '" + d + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return d;
    }();
    std::string archive;
    if ((data[0] & 1) == 0) {
        archive.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        int nobs = data[1] % 8;
        int version = 30 + data[2] % 5;
        std::string comment = "__type__=dataset __version__=" + std::to_string(version) +
                              " __nobs__=" + std::to_string(nobs);
        archive = storedZip("fuzz.qad", comment, std::string(reinterpret_cast<const char*>(data + 3), size - 3));
    }
    std::string path = dir + "/input.qpk";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(archive.data(), 1, archive.size(), f);
        std::fclose(f);
    } else {
        return 0;
    }

    FuzzAllocator allocator;
    RetrieveOps ops{};
    if (zipgetInstantiate(&allocator, &ops, nullptr, nullptr) != VX_OK) std::abort();
    void* loc = nullptr;
    PackageHandle* p = nullptr;
    if (ops.openLocation(ops.instance, &loc, path.data(), static_cast<int32_t>(path.size())) != VX_OK) std::abort();
    StatusCode st = ops.openPackage(ops.instance, loc, nullptr, &p);
    if (statusFailed(st) && p) std::abort();
    if (p) {
        int32_t count = 0;
        for (PackageEntry* e = p->entries; e; e = e->next) {
            ++count;
            if (e->kind == ENTRY_DATASET) {
                ops.retrieveDataSet(ops.instance, e, "WORK    ", 6, "FUZZDS");
            } else if (e->kind == ENTRY_REFERENCE) {
                uint32_t kind = 0;
                char* text = nullptr;
                if (ops.retrieveReference(ops.instance, e, &kind, &text) == VX_OK && text)
                    allocator.free(&allocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
            } else if (e->kind >= ENTRY_MDDB && e->kind <= ENTRY_VIEW) {
                ops.retrieveMember(ops.instance, e, "WORK    ", 6, "FUZZMB");
            } else if (e->kind == ENTRY_CATALOG) {
                ops.retrieveCatalog(ops.instance, e, "WORK    ", 6, "FUZZCT");
            } else if (e->kind == ENTRY_PACKAGE) {
                PackageHandle* nested = nullptr;
                ops.openNestedPackage(ops.instance, e, &nested);
            }
        }
        if (count != p->entryCount) std::abort();
        ops.closePackage(ops.instance, p, nullptr, nullptr);
    }
    ops.terminate(ops.instance);
    allocator.expectEmpty();
    unlink(path.c_str());
    return 0;
}
