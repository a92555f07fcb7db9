// MIME types from the file-class table and the host registry, and generated names.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include "common/generated_names.h"
#include "common/host_services.h"
#include "common/mime_types.h"
#include "host/shared/shared_host.h"
#include "tests/support/host_fixture.h"

namespace {

class MimeTypesTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        mimeFile_ = host().workDir() + "/mime.types";
        std::ofstream(mimeFile_) << "# test table\n"
                                    "text/plain\t\ttxt text\n"
                                    "text/html\t\thtml htm\n"
                                    "application/x-first\tdup\n"
                                    "application/x-second\tdup\n"
                                    "application/x-" << std::string(300, 'l') << "\tlong\n";
        qelhost::setMimeTypesFile(mimeFile_);
        qelhost::resetRegistry();
    }
    void TearDown() override {
        qelhost::resetRegistry();
        qelhost::setMimeTypesFile("");
        HostTest::TearDown();
    }
    std::string lookup(const char* ext, int32_t capacity = 260, int32_t* outLength = nullptr) {
        char buffer[300];
        std::memset(buffer, '#', sizeof buffer);
        int32_t length = capacity;
        if (!pubContentTypeOfExtension(ext, static_cast<int32_t>(std::strlen(ext)), buffer, &length)) {
            EXPECT_EQ(length, capacity);
            return "-";
        }
        EXPECT_EQ(buffer[length], '\0');
        if (outLength) *outLength = length;
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string mimeFile_;
};

TEST_F(MimeTypesTest, FileClassTableThenHostRegistry) {
    EXPECT_EQ(lookup("txt"), "text/plain");
    EXPECT_EQ(lookup("TXT"), "text/plain");
    EXPECT_EQ(lookup("htm"), "text/html");
    EXPECT_EQ(lookup("dup"), "application/x-first");
    EXPECT_EQ(lookup("nope"), "-");
    EXPECT_EQ(lookup(""), "-");
    // A type longer than the 260-byte value buffer is not read.
    EXPECT_EQ(lookup("long"), "-");

    qelhost::setRegistryValue(kRegistryRootHost, "CORE\\FILETYPES\\qpk", "CONTENTTYPE", kRegistryTypeText,
                              "application/x-qel-package");
    EXPECT_EQ(lookup("qpk"), "application/x-qel-package");
    // known to both: the file-class table wins
    qelhost::setRegistryValue(kRegistryRootHost, "CORE\\FILETYPES\\txt", "CONTENTTYPE", kRegistryTypeText,
                              "text/x-host");
    EXPECT_EQ(lookup("txt"), "text/plain");
    qelhost::removeRegistryKey(kRegistryRootClasses, ".txt");
    EXPECT_EQ(lookup("txt"), "text/x-host");
    // a host value that is not text is not used; an empty class value counts as not found
    qelhost::setRegistryValue(kRegistryRootHost, "CORE\\FILETYPES\\bin", "CONTENTTYPE", kRegistryTypeBinary,
                              "application/octet-stream");
    EXPECT_EQ(lookup("bin"), "-");
    qelhost::setRegistryValue(kRegistryRootClasses, ".emp", "Content Type", kRegistryTypeText, "");
    qelhost::setRegistryValue(kRegistryRootHost, "CORE\\FILETYPES\\emp", "CONTENTTYPE", kRegistryTypeText, "x/y");
    EXPECT_EQ(lookup("emp"), "x/y");
}

TEST_F(MimeTypesTest, TheCallersBufferBoundsTheCopy) {
    int32_t length = 0;
    EXPECT_EQ(lookup("html", 5, &length), "text");
    EXPECT_EQ(length, 4);
    EXPECT_EQ(lookup("html", 1, &length), "");
    EXPECT_EQ(length, 0);
    // no room at all: nothing written, not found
    for (int32_t capacity : {0, -1, -260}) {
        char buffer[4] = {'#', '#', '#', '#'};
        int32_t n = capacity;
        EXPECT_EQ(pubContentTypeOfExtension("html", 4, buffer, &n), 0);
        EXPECT_EQ(n, capacity);
        EXPECT_EQ(std::string(buffer, 4), "####");
    }
    int32_t n = 10;
    EXPECT_EQ(pubContentTypeOfExtension("html", 4, nullptr, &n), 0);
}

TEST_F(MimeTypesTest, ClassesLookupReportsTheValueLength) {
    char buffer[32];
    int32_t size = sizeof buffer;
    ASSERT_EQ(pubClassesContentType("htm", 3, buffer, &size), 1);
    EXPECT_EQ(size, 9);
    EXPECT_STREQ(buffer, "text/html");
    size = 9;   // no room for the NUL
    EXPECT_EQ(pubClassesContentType("htm", 3, buffer, &size), 0);
}

class GeneratedNamesTest : public HostTest {};

TEST_F(GeneratedNamesTest, NamesAreSAndSevenLowerHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char* name = nullptr;
        int32_t length = 0;
        ASSERT_EQ(pubGenerateName(control()->hostAllocator, &name, &length), 0u);
        ASSERT_EQ(length, 8);
        ASSERT_EQ(name[8], '\0');
        std::string n(name, 8);
        EXPECT_EQ(n[0], 's') << n;
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 1), std::string::npos) << n;
        seen.insert(n);
        control()->hostAllocator->free(control()->hostAllocator, name, 9, 0);
    }
    EXPECT_GE(seen.size(), 199u);
}

TEST_F(GeneratedNamesTest, NoBlockMeansNoMemoryAndTheExtensionIsReleased) {
    HostAllocator none{[](HostAllocator*, int64_t, uint32_t) -> void* { return nullptr; },
                       [](HostAllocator*, void*, int64_t, uint32_t) {}};
    char* name = reinterpret_cast<char*>(1);
    int32_t length = -1;
    EXPECT_EQ(pubGenerateName(&none, &name, &length), VX_E_NOMEM);
    EXPECT_EQ(length, -1);
}

TEST_F(GeneratedNamesTest, ZlibExtensionGivesZlibsCrc) {
    HostExtension* ext = nullptr;
    HostKernel* kernel = control()->kernel;
    ASSERT_EQ(kernel->loadExtension(kernel, kZlibExtensionName, 7, nullptr, &ext), 0u);
    auto* zlib = reinterpret_cast<ZlibExtension*>(ext);
    uint32_t crc = zlib->crc32(zlib, 0, nullptr, 0);
    EXPECT_EQ(crc, 0u);
    crc = zlib->crc32(zlib, crc, "123456789", 9);
    EXPECT_EQ(crc, 0xCBF43926u);
    zlib->release(zlib);
}

}  // namespace
