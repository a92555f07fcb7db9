// The fixed records the host reads from every deliverable.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"

// Fixes the binary layout of the records passed to the host, with static_asserts that stop the
// build when a size or offset moves. A deliverable defines g_moduleRegistration, for which
// makeRegistration supplies the constant fields. ImageInformation refers to that record through
// its registrationList and ends with the VersionRecord that vxvercn1 copies out.
struct ModuleRegistration {
    uint16_t zero;            // 0
    uint16_t allOnes;         // 0xFFFF
    uint32_t size1;           // 1024
    uint32_t size2;           // 1024
    char name[8];             // lower case, blank-padded
    uint32_t reserved;        // 0
    void* entry;              // the module's single entry point
    uint32_t one;             // 1
    uint32_t kindCode;        // 9683
    uint32_t stamp;           // differs from module to module
    uint32_t fifteen;         // 15
};
static_assert(sizeof(ModuleRegistration) == 48);
// The fields fill the 48 bytes without padding: name ends at 20, and reserved takes the next 4
// bytes so that the pointer entry starts at 24, a multiple of 8.
static_assert(offsetof(ModuleRegistration, name) == 12 && offsetof(ModuleRegistration, entry) == 24 &&
              offsetof(ModuleRegistration, one) == 32 && offsetof(ModuleRegistration, stamp) == 40 &&
              offsetof(ModuleRegistration, fifteen) == 44);

// The array type takes only a literal of exactly eight characters plus its NUL, so a shorter name
// must be written with its blanks or it does not compile.
constexpr ModuleRegistration makeRegistration(const char (&name8)[9], void* entry, uint32_t stamp) {
    ModuleRegistration r{0, 0xFFFF, 1024, 1024, {}, 0, entry, 1, 9683, stamp, 15};
    // Copies the eight characters without the NUL; name is therefore not a terminated string and
    // must be read by its length.
    for (int i = 0; i < 8; ++i) r.name[i] = name8[i];
    return r;
}

struct VersionRecord {
    // Mostly pointers to static texts, but a word may also carry a plain integer cast to a
    // pointer, so not every word can be followed.
    const void* words[26];
};
static_assert(sizeof(VersionRecord) == 208);

struct ImageInformation {
    char marker[24];                          // "QEL_Image_Information="
    uint32_t magic;                           // 0xB0BDEBED
    uint32_t count;                           // 8
    char shortRelease[6];
    char longRelease[20];
    char buildDate[30];
    // Must point at the list inside the same final object; a plain copy of the structure would
    // still point at the list of its source.
    const ModuleRegistration* const* registrations;   // points at `registrationList`
    const char* notice;
    char code[8];                             // "001"
    const ModuleRegistration* registrationList[2];
    VersionRecord version;
};
// 128 bytes come before version and its 26 pointers of 8 bytes add 208, which makes 336. The
// layout thus depends on 64-bit pointers.
static_assert(sizeof(ImageInformation) == 336);
// The three texts take 6, 20 and 30 bytes from offset 32 and end at 88, already aligned for the
// pointer that follows. Resizing one of them shifts the others or brings in padding.
static_assert(offsetof(ImageInformation, magic) == 24 && offsetof(ImageInformation, count) == 28 &&
              offsetof(ImageInformation, shortRelease) == 32 && offsetof(ImageInformation, longRelease) == 38 &&
              offsetof(ImageInformation, buildDate) == 58 && offsetof(ImageInformation, registrations) == 88 &&
              offsetof(ImageInformation, notice) == 96 && offsetof(ImageInformation, code) == 104 &&
              offsetof(ImageInformation, registrationList) == 112 && offsetof(ImageInformation, version) == 128);

constexpr uint32_t kImageMagic = 0xB0BDEBEDu;

// Every deliverable defines its one registration record (in its module_entry.cpp).
extern const ModuleRegistration g_moduleRegistration;

using ModuleInstantiateFn = StatusCode (*)(HostAllocator* allocator, void* operations, void* reserved1,
                                           void* reserved2);
using HmxMainFn = const ImageInformation* (*)(HostControlBlock* control, void* moduleHandle);
using VersionCopyFn = void (*)(void* buffer);
