// hmx_main, vxvercn1 and the static records they hand out.
#include "common/module_frame.h"
#include <cstring>
#include "common/module_globals.h"

// Keeps what the host passes in and gives back one static image record. hmx_main fills this
// object, which the accessors in module_globals.h read, so it must run before code that needs the
// host; until then the pointers are null. g_image is built during static initialization, so
// hmx_main only returns its address and vxvercn1 copies the version part out of it.
ModuleGlobals g_module{};

namespace {
const char kEmpty[] = "";
const char kRelease[] = "1.0";
const char kBuildTree[] = "qel";
const char kProduct1[] = "QEL";
const char kProduct1Value[] = "\x51\x13\x27";   // scrambled values: read by nobody
const char kProduct2[] = "PUB";
const char kProduct2Value[] = "\x50\x14\x28";
const char kVersion[] = "version";
const char kSeparator[] = "::";
const char kHotfixLabel[] = "QEL_VERSION_HOTFIX_NUMBER=                                       ";
const char kHotfixValue[] = "\x30\x11";
const char kDescriptionLabel[] = "VERCON_IMAGE_DESCRIPTION=                                        ";
const char kPlatform[] = "linux-x64";
const char kBuildDateTime[] = "Mon Dec 14 00:00:00 UTC 2026";
const char kNotice[] = "Package transport module.";
// The blanks in both labels are part of their fixed width of 65 characters; a changed label must
// be padded again to that length.
static_assert(sizeof(kHotfixLabel) - 1 == 65 && sizeof(kDescriptionLabel) - 1 == 65);

constexpr ImageInformation makeImage() {
    // Everything starts as zero. The loops below copy texts without their NUL, and the zeros left
    // over end them: "1.0.0" fills 5 of the 20 bytes of longRelease.
    ImageInformation info{};
    const char marker[] = "QEL_Image_Information=";
    for (size_t i = 0; i < sizeof(marker) - 1; ++i) info.marker[i] = marker[i];
    info.magic = kImageMagic;
    info.count = 8;
    info.shortRelease[0] = '1';
    info.shortRelease[1] = '.';
    info.shortRelease[2] = '0';
    const char longRelease[] = "1.0.0";
    for (size_t i = 0; i < sizeof(longRelease) - 1; ++i) info.longRelease[i] = longRelease[i];
    const char date[] = "Dec 14 2026";
    for (size_t i = 0; i < sizeof(date) - 1; ++i) info.buildDate[i] = date[i];
    info.code[0] = '0';
    info.code[1] = '0';
    info.code[2] = '1';
    return info;
}
}  // namespace

static ImageInformation g_image = [] {
    ImageInformation info = makeImage();
    info.registrationList[0] = &g_moduleRegistration;
    info.registrationList[1] = nullptr;
    // Points into g_image, not into the local info, whose address would be dead after the return.
    // Only the address is taken here, so it does not matter that g_image is still being
    // initialized.
    info.registrations = &g_image.registrationList[0];
    info.notice = kNotice;
    // 17 of the 26 words are given; the other 9 become null, so the copy below fills the whole
    // version record with defined values.
    const void* words[26] = {kRelease, kBuildTree, kEmpty, reinterpret_cast<const void*>(uintptr_t{1797206400}),
                             kProduct1, kProduct1Value, kProduct2, kProduct2Value, kEmpty, kVersion, kSeparator,
                             kEmpty, kHotfixLabel, kHotfixValue, kDescriptionLabel, kPlatform, kBuildDateTime};
    std::memcpy(info.version.words, words, sizeof(words));
    return info;
}();

extern "C" __attribute__((visibility("default"))) const ImageInformation* hmx_main(HostControlBlock* control,
                                                                                   void* moduleHandle) {
    g_module.control = control;
    g_module.moduleHandle = moduleHandle;
    // A null control block is accepted and leaves the kernel null too.
    g_module.kernel = control ? control->kernel : nullptr;
    return &g_image;
}

extern "C" __attribute__((visibility("default"))) void vxvercn1(void* buffer) {
    // The buffer must hold 208 bytes. Only the words are copied: the texts they point at stay in
    // this module and are valid only while it is loaded.
    std::memcpy(buffer, &g_image.version, sizeof(VersionRecord));
}
