// The archive engine's reader on any file: it opens or refuses it, lists, finds and reads
// every member (bytes and text records) or refuses it, without a crash or a leak.
// First byte even: the rest is the whole file. Odd: a sound archive of a deflated and a stored
// member (Zip64 form when bit 1 is set, the data descriptor flag when bit 2 is) patched by the
// rest, read as (offset, byte) triples, so that the damage lands in the records the reader
// parses; when bit 3 is set too, the rest follows the sound archive's end instead (a line, zeros,
// end records of its own).
#include <unistd.h>
#include <string>
#include "common/contract/archive_engine.h"
#include "tests/archive/crafted_zip.h"
#include "tests/fuzz/fuzz_zip.h"

namespace {

ArchiveEngine* engine() {
    static ArchiveEngine* e = [] {
        HostSession* session = fuzzHost().session();   // the session before any module
        HostModule* module = nullptr;
        void* entry = nullptr;
        ArchiveEngine* made = nullptr;
        if (qelhost::loadModuleEntry("ARCENG64", &module, &entry) != 0 ||
            reinterpret_cast<ArchiveEngineEntry>(entry)(&made, session) != 0)
            std::abort();
        return made;
    }();
    return e;
}

std::string patchedArchive(const uint8_t* data, size_t size, bool zip64, bool descriptors, bool after) {
    std::vector<archtest::CraftMember> members(2);
    members[0].name = "a.txt";
    members[0].comment = "__type__=txtfile";
    for (int i = 0; i < 40; ++i) members[0].data += "record " + std::to_string(i) + "\r\n";
    members[1].name = "dir/b.bin";
    members[1].data = std::string(100, 'b');
    members[1].method = 0;
    members[1].centralExtra = std::string("\x45\x51\x03\x00xyz", 7);
    for (auto& m : members) {
        m.zip64 = zip64;
        if (descriptors) m.flags |= 8;   // the directory's sizes hold; the bytes after the data are looked at
    }
    std::string z = archtest::craftZip(members, nullptr, zip64);
    if (after) return z + std::string(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i + 3 <= size; i += 3) z[(data[i] | data[i + 1] << 8) % z.size()] = static_cast<char>(data[i + 2]);
    return z;
}

void readMember(ArchiveEngine* e, ArchiveMember* m, bool text) {
    ArchiveMemberInfo info{};
    if (e->getMemberInfo(m, &info) == 0 && info.nameLength > 0 && info.name[0] == 0x7f) std::abort();   // touch the texts
    char buf[97];
    for (int i = 0; i < 100000; ++i) {
        int64_t n = sizeof buf;
        StatusCode st = text ? e->readText(m, buf, &n, 0) : e->readBytes(m, buf, &n);
        if (st && st != VX_S_LINE_TRUNCATED) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    ArchiveEngine* e = engine();
    std::string bytes = (data[0] & 1) ? patchedArchive(data + 1, size - 1, data[0] & 2, data[0] & 4, data[0] & 8)
                                      : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string path = fuzzzip::fuzzFolder("fuzz_archive_reader") + "/input.qpk";
    if (!fuzzzip::writeWhole(path, bytes)) return 0;
    ArchiveOpenOptions options{};
    options.mode = kArchiveOpenRead;
    char fileref[8] = {};
    ArchiveHandle* a = nullptr;
    if (e->openArchive(e, path.data(), static_cast<int32_t>(path.size()), fileref, fuzzHost().session(), &options, &a) == 0) {
        int count = 0;
        for (ArchiveMember* m = nullptr; e->nextMember(a, &m) == 0 && m && count < 1000; ++count) {
            readMember(e, m, count % 2 == 0);
            e->closeMember(m);
        }
        ArchiveMember* m = nullptr;
        if (e->openMember(a, "a.txt", 5, &m) == 0) {
            readMember(e, m, true);
            e->closeMember(m);
        }
        e->closeArchive(a);
    }
    unlink(path.c_str());
    return 0;
}
