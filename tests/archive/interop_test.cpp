// Archives other tools write are read member by member with the bytes they were given: Info-ZIP's
// zip at three levels, with data descriptors forced, writing to a pipe and adding in Zip64 form,
// bsdtar, 7-Zip and Python's zipfile, and archives with bytes after their end. Members they write that the engine cannot read are refused by name and
// reason.
#include <random>
#include "host/core/host.h"
#include "tests/archive/archive_test_support.h"

using namespace archtest;

class InteropTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        src_ = dir_ + "/src";
        std::filesystem::create_directories(src_ + "/sub");
        std::string text;
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
        std::string binary(20000, '\0');
        std::mt19937 rng(3);
        for (char& c : binary) c = static_cast<char>(rng());
        files_ = {{"n.txt", text}, {"s.txt", "short"}, {"e.txt", ""}, {"sub/b.bin", binary}};
        for (const auto& [name, data] : files_) writeFile(src_ + "/" + name, data);
    }

    // The archive the command wrote (run in the source folder; @OUT@ stands for its path).
    std::string make(std::string command) {
        std::string zip = dir_ + "/made.zip";
        std::filesystem::remove(zip);
        for (size_t at; (at = command.find("@OUT@")) != std::string::npos;) command.replace(at, 5, shellQuote(zip));
        RunResult r = run("cd " + shellQuote(src_) + " && " + command);
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
        return zip;
    }

    std::string src_;
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(InteropTest, ArchivesOfOtherToolsReadBackWhole) {
    const std::string files = "n.txt s.txt e.txt sub/b.bin";
    const std::string python =
        "/usr/bin/python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", compression=zipfile.%s) as z:\n"
        "    for n in sys.argv[2:]: z.write(n)' @OUT@ " + files;
    auto py = [&](const char* method) {
        std::string c = python;
        c.replace(c.find("%s"), 2, method);
        return c;
    };
    const std::pair<const char*, std::string> tools[] = {
        {"zip -0", "zip -q -0 @OUT@ " + files},
        {"zip -6", "zip -q -6 @OUT@ " + files},
        {"zip -9", "zip -q -9 @OUT@ " + files},
        {"zip -fd (data descriptors)", "zip -q -fd @OUT@ " + files},
        {"zip to a pipe", "zip -q - " + files + " | cat > @OUT@"},
        {"bsdtar --format zip", "bsdtar --format zip -cf @OUT@ " + files},
        {"7z -tzip", "7z a -tzip -bd @OUT@ " + files + " > /dev/null"},
        {"Python stored", py("ZIP_STORED")},
        {"Python deflated", py("ZIP_DEFLATED")},
        {"Python bzip2", py("ZIP_BZIP2")},
        // What unzip, 7-Zip and Python read as well.
        {"zip, then zip -fz adding to it", "zip -q @OUT@ n.txt s.txt && zip -q -fz @OUT@ e.txt sub/b.bin"},
        {"Python, then a mail gateway's lines",
         py("ZIP_DEFLATED") + " && printf '\\r\\n-- \\r\\nScanned by the mail gateway\\r\\n' >> @OUT@"},
        {"bsdtar to a pipe, then 200 KiB of zeros",
         "bsdtar --format zip -cf - " + files + " | cat > @OUT@ && head -c 204800 /dev/zero >> @OUT@"},
    };
    for (const auto& [tool, command] : tools) {
        SCOPED_TRACE(tool);
        StatusCode st = 0;
        ArchiveHandle* a = openRead(make(command), &st);
        ASSERT_NE(a, nullptr) << std::hex << st << " " << qelhost::statusText(st);
        for (const auto& [name, data] : files_) {
            ArchiveMember* m = nullptr;
            ASSERT_EQ(engine_->openMember(a, name.data(), static_cast<int32_t>(name.size()), &m), 0u) << name;
            StatusCode end = 0;
            EXPECT_EQ(readMember(m, 7000, &end), data) << name;
            EXPECT_EQ(end, VX_S_END_OF_DATA) << name;
            engine_->closeMember(m);
        }
        engine_->closeArchive(a);
    }
}

TEST_F(InteropTest, LzmaDeflate64AndEncryptedMembersAreRefusedByNameAndReason) {
    const std::pair<std::string, const char*> cases[] = {
        {"/usr/bin/python3 -c 'import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], \"w\", compression=zipfile.ZIP_LZMA) as z: z.write(\"n.txt\")' @OUT@",
         "(\"n.txt\": its compression method 14 (LZMA) is not supported)"},
        // Windows writes Deflate64 for large files; no library Debian ships reads it.
        {"7z a -tzip -mm=Deflate64 -bd @OUT@ n.txt > /dev/null", "(\"n.txt\": its compression method 9 (Deflate64) is not supported)"},
        {"zip -q -P secret @OUT@ n.txt", "(\"n.txt\": it is encrypted)"},
        {"7z a -tzip -psecret -bd @OUT@ n.txt > /dev/null", "(\"n.txt\": it is encrypted)"},
    };
    for (const auto& [command, reason] : cases) {
        SCOPED_TRACE(command);
        ArchiveHandle* a = openRead(make(command));
        ASSERT_NE(a, nullptr);
        ArchiveMember* m = nullptr;
        EXPECT_EQ(engine_->openMember(a, "n.txt", 5, &m), ARC_E_MEMBER_UNREADABLE);
        std::string message = qelhost::statusText(ARC_E_MEMBER_UNREADABLE);
        EXPECT_NE(message.find(reason), std::string::npos) << message;
        engine_->closeArchive(a);
    }
}
