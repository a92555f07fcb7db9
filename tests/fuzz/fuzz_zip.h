// Archives for the zipget fuzz targets: a minimal zip of one stored member written from the
// fuzzer's bytes, and one walk that opens a package and retrieves each of its entries.
#pragma once
#include <unistd.h>
#include <zlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "tests/fuzz/fuzz_host.h"
#include "zipget/zipget_records.h"

namespace fuzzzip {

// Builds small archives byte by byte, low byte first, and drives zipget over any archive file from
// instantiation to termination. A target gets its folder, writes the archive there with writeWhole
// and passes the path to openAndRetrieveAll. That walk accepts refusals of damaged content but
// aborts on broken promises: a handle beside a failed open, a wrong entry count or memory not
// given back.
inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04.
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// One stored member with a comment and, when given, a central extra field (id, data).
inline std::string storedZip(const std::string& name, const std::string& comment, const std::string& data,
                             uint16_t extraId = 0, const std::string& extra = {}) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Stays empty when the id is 0, even if extra holds data. Otherwise it is the id, the data's
    // length and the data, so 5 bytes of data make a field of 9.
    std::string extraField;
    if (extraId != 0) {
        put16(extraField, extraId);
        put16(extraField, static_cast<uint32_t>(extra.size()));
        extraField += extra;
    }
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // The compressed and the plain size are the same, because a stored member's bytes are written
    // as they are.
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(name.size()));
    // The local header announces no extra field. The one built above goes into the central record
    // alone, where its length and the comment's are given.
    put16(out, 0);
    out += name;
    out += data;
    // Taken before the central record is appended, so it is that record's offset: 30 header bytes,
    // an 8-byte name and 100 bytes of data give 138.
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
    put16(out, static_cast<uint32_t>(extraField.size()));
    put16(out, static_cast<uint32_t>(comment.size()));
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    // The member's local header stands at offset 0, the very start of the archive.
    put32(out, 0);
    out += name;
    out += extraField;
    out += comment;
    // Must be measured before the end record is added. An 8-byte name, no extra field and a
    // 20-byte comment give 46 + 8 + 20 = 74.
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

// A folder of the work directory for this target's files.
inline const std::string& fuzzFolder(const char* name) {
    // Made once per process: the first call's name settles the folder, and later calls get the
    // same one whatever name they pass.
    static const std::string dir = [name] {
        std::string d = fuzzHost().workDir() + "/" + name;
        if (std::system(("mkdir -p '" + d + "'").c_str()) != 0) std::abort();
        return d;
    }();
    return dir;
}

inline bool writeWhole(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close stands first so that it happens even after a short write, and so that an error in
    // flushing the buffer also counts as failure.
    return std::fclose(f) == 0 && ok;
}

// Opens the archive at path with zipget, retrieves or refuses every entry, closes, and checks
// that every record went back to the allocator with its exact size.
inline void openAndRetrieveAll(const std::string& path) {
    FuzzAllocator allocator;
    RetrieveOps ops{};
    if (zipgetInstantiate(&allocator, &ops, nullptr, nullptr) != VX_OK) std::abort();
    void* loc = nullptr;
    PackageHandle* p = nullptr;
    // Opening the location has to succeed whatever the archive holds. Bad content may be refused
    // from openPackage on.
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
                // The text came from the allocator passed at instantiation, so the caller frees
                // it, terminator included.
                if (ops.retrieveReference(ops.instance, e, &kind, &text) == VX_OK && text)
                    allocator.free(&allocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
            } else if (e->kind >= ENTRY_MDDB && e->kind <= ENTRY_VIEW) {
                ops.retrieveMember(ops.instance, e, "WORK    ", 6, "FUZZMB");
            } else if (e->kind == ENTRY_CATALOG) {
                ops.retrieveCatalog(ops.instance, e, "WORK    ", 6, "FUZZCT");
            } else if (e->kind == ENTRY_PACKAGE) {
                PackageHandle* nested = nullptr;
                // The nested handle is neither walked nor closed here. Its records have to be back
                // by the time the allocator is checked, after the parent's close and terminate.
                ops.openNestedPackage(ops.instance, e, &nested);
            }
        }
        // The list and the stored count must agree even for a damaged archive.
        if (count != p->entryCount) std::abort();
        ops.closePackage(ops.instance, p, nullptr, nullptr);
    }
    ops.terminate(ops.instance);
    // Comes last, since the instance itself may hold memory until terminate.
    allocator.expectEmpty();
}

}  // namespace fuzzzip
