// Every deliverable loads through the host by name, shows the fixed records, and exports
// exactly hmx_main and vxvercn1 with nothing imported beyond the C and C++ runtime.
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include "tests/support/host_fixture.h"
#include "tests/frame/deliverable_names.h"

namespace {

// Fills the name with blanks to the eight bytes a registration record holds, so "zipput" becomes
// "zipput" and two blanks. resize would also cut a longer name; the longest in kModules,
// "getcalls", fits exactly.
std::string padded(const char* name) {
    std::string n = name;
    n.resize(8, ' ');
    return n;
}

// Hands the command to the shell and gathers its standard output in chunks until the pipe ends.
// The exit status is dropped, and a pipe that can't be opened gives an empty string, so callers
// judge by the text alone.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class ModuleFrameTest : public HostTest {};

TEST_F(ModuleFrameTest, EveryDeliverableLoadsByNameInEitherCase) {
    for (const char* name : kModules) {
        // Two spellings per module, the second built by a lambda called on the spot: "zipput",
        // then "ZIPPUT". The cast to unsigned char is needed because toupper is undefined for
        // negative values other than EOF.
        for (std::string asked : {std::string(name), [&] {
                 std::string u = name;
                 for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return u;
             }()}) {
            SCOPED_TRACE(asked);
            HostModule* module = nullptr;
            void* entry = nullptr;
            // ASSERT rather than EXPECT, since the lines below read through module and would go on
            // with a null pointer after a failed load.
            ASSERT_EQ(qelhost::loadModuleEntry(asked, &module, &entry), 0u);
            auto* image = static_cast<const ImageInformation*>(qelhost::moduleImage(module));
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(std::string(image->marker), "QEL_Image_Information=");
            EXPECT_EQ(image->magic, 0xB0BDEBEDu);
            EXPECT_EQ(image->count, 8u);
            EXPECT_EQ(std::string(image->code), "001");
            // The image points into its own list, which holds one registration and then a null
            // that ends it.
            ASSERT_EQ(image->registrations, &image->registrationList[0]);
            ASSERT_NE(image->registrations[0], nullptr);
            EXPECT_EQ(image->registrations[1], nullptr);
            const ModuleRegistration* reg = image->registrations[0];
            // Exactly eight bytes are taken, so the field needs no terminator; the blanks count in
            // the comparison.
            EXPECT_EQ(std::string(reg->name, 8), padded(name));
            EXPECT_EQ(reg->zero, 0);
            EXPECT_EQ(reg->allOnes, 0xFFFF);
            EXPECT_EQ(reg->size1, 1024u);
            EXPECT_EQ(reg->size2, 1024u);
            EXPECT_EQ(reg->one, 1u);
            EXPECT_EQ(reg->kindCode, 9683u);
            EXPECT_EQ(reg->fifteen, 15u);
            // The loader must hand out the same address that the module's registration carries.
            EXPECT_EQ(reg->entry, entry);
            EXPECT_NE(entry, nullptr);
        }
    }
}

TEST_F(ModuleFrameTest, StampsDifferBetweenModules) {
    // Equal stamps collapse in the set: if two of the ten modules shared one, its size would be 9.
    std::set<uint32_t> stamps;
    for (const char* name : kModules) {
        HostModule* module = nullptr;
        void* entry = nullptr;
        ASSERT_EQ(qelhost::loadModuleEntry(name, &module, &entry), 0u);
        stamps.insert(static_cast<const ImageInformation*>(qelhost::moduleImage(module))->registrations[0]->stamp);
    }
    EXPECT_EQ(stamps.size(), kModules.size());
}

TEST_F(ModuleFrameTest, VersionCopyWritesExactly208Bytes) {
    for (const char* name : kModules) {
        SCOPED_TRACE(name);
        HostModule* module = nullptr;
        void* entry = nullptr;
        ASSERT_EQ(qelhost::loadModuleEntry(name, &module, &entry), 0u);
        std::array<unsigned char, 256> buffer;
        // The fill marks untouched bytes: after the call, bytes 208 to 255 must still be 0xAB, or
        // the routine wrote past its record.
        buffer.fill(0xAB);
        reinterpret_cast<VersionCopyFn>(qelhost::moduleVersionRoutine(module))(buffer.data());
        for (size_t i = 208; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;
        VersionRecord v;
        // Copied out instead of cast, because a byte array need not be aligned for the record's
        // pointers.
        std::memcpy(&v, buffer.data(), sizeof v);
        auto* image = static_cast<const ImageInformation*>(qelhost::moduleImage(module));
        EXPECT_EQ(std::memcmp(&v, &image->version, 208), 0);
        EXPECT_STREQ(static_cast<const char*>(v.words[9]), "version");
        EXPECT_STREQ(static_cast<const char*>(v.words[10]), "::");
        EXPECT_EQ(std::strlen(static_cast<const char*>(v.words[12])), 65u);
        // The prefix is 26 characters long, which leaves 39 of the 65 for what follows it.
        EXPECT_EQ(std::strncmp(static_cast<const char*>(v.words[12]), "QEL_VERSION_HOTFIX_NUMBER=", 26), 0);
        EXPECT_EQ(std::strlen(static_cast<const char*>(v.words[14])), 65u);
        // With 8-byte pointers, 208 bytes hold words 0 to 25, so this covers the last nine.
        for (int w = 17; w < 26; ++w) EXPECT_EQ(v.words[w], nullptr);
    }
}

// A failed load must also leave the caller's module pointer null, not just return the status.
TEST_F(ModuleFrameTest, UnknownModuleAnswersNotFound) {
    HostModule* module = nullptr;
    void* entry = nullptr;
    EXPECT_EQ(qelhost::loadModuleEntry("nosuchmd", &module, &entry), VX_E_MODULE_NOT_FOUND);
    EXPECT_EQ(module, nullptr);
}

// What the sanitizers' runtimes define (they replace the C library's and the C++ runtime's
// functions, unversioned): in a sanitizer build a module's import of one of them is a runtime import.
std::set<std::string> sanitizerRuntimeSymbols(const std::string& lib) {
    // Stays empty in a build without sanitizers, so no import can then be excused through this
    // set.
    std::set<std::string> names;
#if defined(QEL_SANITIZED)
    // ldd gives the path of each sanitizer library the module resolves to, and nm lists what those
    // define. Names are cut at '@' because the caller looks them up bare.
    std::istringstream defined(run("nm -D --defined-only $(ldd " + lib +
                                   " | awk '/libasan|libubsan/ {print $3}') 2>/dev/null | awk '{print $3}'"));
    for (std::string line; std::getline(defined, line);)
        if (!line.empty()) names.insert(line.substr(0, line.find('@')));
#else
    (void)lib;
#endif
    return names;
}

TEST(ModuleSymbols, ExactlyTwoExportsAndOnlyRuntimeImports) {
    const std::set<std::string> allowedPrefixes = {"GLIBC", "GLIBCXX", "CXXABI", "GCC"};
    for (const char* name : kModules) {
        SCOPED_TRACE(name);
        std::string lib = std::string(QEL_MODULE_DIR) + "/lib" + name + ".so";
        const std::set<std::string> sanitizerRuntime = sanitizerRuntimeSymbols(lib);
        std::istringstream exports(run("nm -D --defined-only " + lib + " | awk '{print $3}'"));
        std::set<std::string> names;
        for (std::string line; std::getline(exports, line);)
            if (!line.empty()) names.insert(line);
        // Comparing whole sets catches a missing export as well as an extra one.
        EXPECT_EQ(names, (std::set<std::string>{"hmx_main", "vxvercn1"}));
        // Undefined symbols have no address column, so the name is the second field here and the
        // third in the exports listing.
        std::istringstream imports(run("nm -D --undefined-only " + lib + " | awk '{print $2}'"));
        for (std::string sym; std::getline(imports, sym);) {
            if (sym.empty()) continue;
            auto at = sym.find('@');
            std::string version = at == std::string::npos ? "" : sym.substr(at + 1);
            while (!version.empty() && version[0] == '@') version.erase(0, 1);
            // The part before the first underscore names the library family: "memcpy@GLIBC_N"
            // gives "GLIBC". An import without a version gives an empty base, which matches no
            // allowed prefix.
            std::string base = version.substr(0, version.find('_'));
            // rfind with position 0 tests only the start of the name. These symbols are accepted
            // by name, whatever version they carry or lack.
            bool weakRuntime = sym.rfind("_ITM_", 0) == 0 || sym.rfind("__gmon_start__", 0) == 0 ||
                               sym.rfind("__cxa_finalize", 0) == 0 || sym.rfind("__asan", 0) == 0 ||
                               sym.rfind("__ubsan", 0) == 0 || sym.rfind("__sanitizer_", 0) == 0 ||
                               sym.rfind("__sancov", 0) == 0;   // the fuzzers' coverage hooks
            // Only an unversioned import may pass this way; a versioned one has to match by its
            // prefix or by the names above.
            bool sanitizerImport = version.empty() && sanitizerRuntime.count(sym);
            EXPECT_TRUE(allowedPrefixes.count(base) || weakRuntime || sanitizerImport) << "import " << sym;
        }
    }
}

}  // namespace
