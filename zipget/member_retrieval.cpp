// Library member entries (MDDB, DMDB, FDB, views) written back into a library record by record.
#include <cstring>
#include "common/module_globals.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/status.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

// Recreates an archived library member in a target library by replaying its stored image. The
// image starts with two big-endian words, a type code and the stored name length, followed by the
// name, a fixed attribute block and counted chunks. zipgetRetrieveMember builds the open request
// from the attributes and hands each chunk to vxMemberWrite, with one buffer serving all the
// reads. zipgetTargetName settles the output name beforehand, so a bad name fails before the
// archive member is opened.
constexpr int32_t kBufferSize = 4112;
// Attribute word at 0, header flag at 4, three 8-byte pairs from 6, engine name at 30 and fourteen
// words from 46: 46 + 14 * 4 = 102.
constexpr int32_t kAttributeBlock = 102;

// Names are blank-padded to the 8 bytes copied into the open request; nullptr doubles as the test
// for an unsupported type code.
const char* memberType(int32_t wire) {
    switch (wire) {
        case 7: return "MDDB    ";
        case 8: return "DMDB    ";
        case 9: return "FDB     ";
        case 10: return "VIEW    ";
        default: return nullptr;
    }
}

}  // namespace

// A caller's name wins; without one the entry's own name is used minus its extension, so 10
// characters with a 5-character extension leave 5. The result points into the chosen text,
// uncopied. Its limit of 32 matches the blanks laid down for the name in the open request.
StatusCode zipgetTargetName(PackageEntry* entry, const char* name, int32_t nameLength, const char** out,
                            int32_t* outLength) {
    *out = name;
    *outLength = nameLength;
    if (nameLength <= 0 || !name) {
        *out = entry->name;
        *outLength = entry->nameLength - asArchiveEntry(entry)->extensionLength;
    }
    if (*outLength <= 0) return VX_E_BAD_NAME;
    if (*outLength > 32) return PUB_E_NAME_TOO_LONG;
    return VX_OK;
}

StatusCode zipgetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* pkg = packageOf(entry);
    if (!inst || !pkg || !libref8) return VX_E_NULL_OBJECT;
    if (!entryVersionRead(EntryForm::LibraryMember, entry->version)) return PUB_E_ENTRY_VERSION;
    const char* n = nullptr;
    int32_t nl = 0;
    if (StatusCode st = zipgetTargetName(entry, name, nameLength, &n, &nl)) return st;

    ArchiveEngine* engine = inst->engine;
    ArchiveMember* member = nullptr;
    StatusCode st = engine->openMember(pkg->archive, entry->name, entry->nameLength, &member);
    if (st != VX_OK) return st;
    HostAllocator* ba = qelControl()->bufferAllocator;
    auto* buffer = static_cast<uint8_t*>(pkgAlloc(ba, kBufferSize, kZgTextFlags));
    HostMember* out = nullptr;
    // From here on errors only set st, so the cleanup at the end still closes the archive member.
    if (!buffer) st = VX_E_NOMEM;
    int32_t wire = 0, storedNameLength = 0;
    if (st == VX_OK) st = zipgetReadExact(engine, member, buffer, 8);
    if (st == VX_OK) {
        wire = static_cast<int32_t>(pkgBe32(buffer));
        storedNameLength = static_cast<int32_t>(pkgBe32(buffer + 4));
        if (!memberType(wire)) st = PUB_E_NOT_DATASET_ENTRY;
        else if (storedNameLength < 0 || storedNameLength + kAttributeBlock + 4 > kBufferSize) st = PUB_E_IMAGE_DAMAGED;
    }
    int64_t chunk = -1;
    if (st == VX_OK) {
        // The stored name and the attribute block; the first chunk's count may be absent
        // (an image without chunks).
        int32_t head = storedNameLength + kAttributeBlock;
        // Overwrites the first 8 bytes, already decoded into wire and storedNameLength. The stored
        // name itself is only skipped over.
        st = zipgetReadExact(engine, member, buffer, head);
        if (st == VX_OK) {
            const uint8_t* a = buffer + storedNameLength;
            MemberOpenRequest req{};
            std::memcpy(req.library, libref8, 8);
            vxUpperCase(req.library, 8);
            req.nameLength = static_cast<uint16_t>(nl);
            std::memset(req.name, ' ', 32);
            std::memcpy(req.name, n, static_cast<size_t>(nl));
            std::memcpy(req.memberType, memberType(wire), 8);
            req.access = kMemberAccessWrite;
            req.one = 1;
            req.attributeWord = static_cast<int32_t>(pkgBe32(a));
            int16_t headerFlag = static_cast<int16_t>(pkgBe16(a + 4));
            const uint8_t* pairs = a + 6;
            for (int i = 0; i < 3; ++i) {
                int32_t* p = i == 0 ? req.pair1 : i == 1 ? req.pair2 : req.pair3;
                p[0] = static_cast<int32_t>(pkgBe32(pairs + 8 * i));
                // Only the first word of a pair is converted from big-endian; the second keeps its
                // stored byte order.
                std::memcpy(&p[1], pairs + 8 * i + 4, 4);
            }
            st = vxMemberOpen(&out, &req, 0);
            // Keeps the cleanup from closing a member that did not open.
            if (st != VX_OK) out = nullptr;
            if (st == VX_OK && headerFlag != 0) {
                // 64-byte header record: engine name, header word, 13 header words.
                uint8_t record[64];
                const uint8_t* engineName = a + 30;
                int64_t got = 0;
                std::memset(record, ' ', 8);
                int32_t from = pkg->textEncoding == kEncodingUtf8 ? kEncodingUtf8 : qelSessionEncoding();
                pkgTranscodeInto(from, engineName, 8, reinterpret_cast<char*>(record), 8, &got);
                for (int i = 0; i < 14; ++i) {
                    int32_t w = static_cast<int32_t>(pkgBe32(a + 46 + 4 * i));
                    std::memcpy(record + 8 + 4 * i, &w, 4);
                }
                st = vxMemberWrite(out, record, 64);
            }
        }
    }
    // Chunks: a count and that many bytes, to the end of the member.
    while (st == VX_OK) {
        int64_t got = 4;
        StatusCode rd = engine->readBytes(member, buffer, &got);
        if (statusIs(rd, VX_S_END_OF_DATA) || (rd == VX_OK && got == 0)) break;
        if (rd != VX_OK) {
            st = rd;
            break;
        }
        // A short count is completed: with got at 1, three more bytes go to buffer + 1. Data
        // ending inside a count is damage, while data ending before one is the normal finish.
        if (got < 4 && (st = zipgetReadExact(engine, member, buffer + got, 4 - got)) != VX_OK) break;
        chunk = static_cast<int32_t>(pkgBe32(buffer));
        if (chunk < 0 || chunk > kBufferSize) {
            st = PUB_E_IMAGE_DAMAGED;
            break;
        }
        if (chunk > 0 && (st = zipgetReadExact(engine, member, buffer, chunk)) != VX_OK) break;
        st = vxMemberWrite(out, buffer, static_cast<int32_t>(chunk));
    }
    if (st == VX_OK) {
        // On success the status of the close is the result. The close in the cleanup drops its
        // status, so the first error is the one returned.
        st = vxMemberClose(out, 8);
        out = nullptr;
    }
    HoldGuard hold;
    if (out) vxMemberClose(out, 8);
    if (buffer) pkgFree(ba, buffer, kBufferSize);
    engine->closeMember(member);
    return st;
}
