// Small members, each compressed whole when it closes: every independent reader reads them, at
// every compression level the caller may ask for, and the archive is no larger than `zip -6`
// makes of the same files.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include "tests/archive/archive_test_support.h"

using namespace archtest;

namespace {

// Sizes from empty up to a few KiB; random letters, repeated lines and one byte value.
std::vector<MemberSpec> smallMembers(int32_t compression) {
    std::mt19937 gen(3);
    std::vector<MemberSpec> members;
    for (int i = 0; i < 60; ++i) {
        MemberSpec m;
        m.name = "m" + std::to_string(i) + ".txt";
        m.compression = compression;
        size_t size = i == 0 ? 0 : i == 1 ? 1 : (gen() % 5000);
        if (i % 3 == 0) {
            for (size_t k = 0; k < size; ++k) m.data += static_cast<char>('a' + gen() % 26);
        } else if (i % 3 == 1) {
            while (m.data.size() < size) m.data += "row " + std::to_string(gen() % 40) + ";value;value\n";
            m.data.resize(size);
        } else {
            m.data.assign(size, 'z');
        }
        members.push_back(std::move(m));
    }
    return members;
}

// The compressed bytes of the archive's members, as Python's zipfile reads them.
uintmax_t compressedTotal(const std::string& path) {
    RunResult r = run("/usr/bin/python3 -c 'import sys, zipfile; print(sum(i.compress_size for i in "
                      "zipfile.ZipFile(sys.argv[1]).infolist() if not i.filename.endswith(\"/\")))' " +
                      shellQuote(path));
    return r.exitCode == 0 ? std::stoull(r.output) : ~uintmax_t{0};
}

}  // namespace

class SmallMembersTest : public EngineTest {};

TEST_F(SmallMembersTest, EveryReaderReadsThemAtEveryLevel) {
    for (int32_t level : {-1, 1, 6, 9}) {
        std::vector<MemberSpec> members = smallMembers(level);
        std::string path = dir_ + "/small" + std::to_string(level) + ".qpk";
        ASSERT_EQ(writeArchive(path, members), 0u) << level;
        RunResult unzip = run("unzip -t " + shellQuote(path));
        EXPECT_EQ(unzip.exitCode, 0) << level << "\n" << unzip.output;
        RunResult sevenZip = run("7z t -bd " + shellQuote(path));
        EXPECT_EQ(sevenZip.exitCode, 0) << level << "\n" << sevenZip.output;
        EXPECT_EQ(pythonListing(path).output, expectedListing(members)) << level;
    }
}

TEST_F(SmallMembersTest, NoLargerThanZipAtLevelSix) {
    std::vector<MemberSpec> members = smallMembers(-1);
    std::string files = dir_ + "/files";
    std::filesystem::create_directories(files);
    for (const MemberSpec& m : members) std::ofstream(files + "/" + m.name, std::ios::binary) << m.data;
    std::string ours = dir_ + "/ours.qpk", zip = dir_ + "/zip.zip";
    ASSERT_EQ(writeArchive(ours, members), 0u);
    ASSERT_EQ(run("cd " + shellQuote(files) + " && zip -q -6 -X " + shellQuote(zip) + " *.txt").exitCode, 0);
    EXPECT_LE(compressedTotal(ours), compressedTotal(zip));
}

// Members of every length around where a member is written as one stored block without a
// compressor (at most 55 - 4 * level bytes, as libdeflate writes them): every reader reads them,
// none takes more than its bytes and a stored block's 5, and a longer one of a single byte
// value is compressed.
TEST_F(SmallMembersTest, ShortMembersAroundTheStoredBlockLength) {
    for (int32_t level : {-1, 1, 6, 9}) {
        std::mt19937 gen(5);
        std::vector<MemberSpec> members;
        for (size_t size = 0; size <= 64; ++size) {
            for (bool random : {false, true}) {
                MemberSpec m;
                m.name = (random ? "r" : "z") + std::to_string(size);
                m.compression = level;
                for (size_t k = 0; k < size; ++k) m.data += random ? static_cast<char>(gen()) : 'z';
                members.push_back(std::move(m));
            }
        }
        std::string path = dir_ + "/short" + std::to_string(level) + ".qpk";
        ASSERT_EQ(writeArchive(path, members), 0u) << level;
        RunResult unzip = run("unzip -t " + shellQuote(path));
        EXPECT_EQ(unzip.exitCode, 0) << level << "\n" << unzip.output;
        EXPECT_EQ(pythonListing(path).output, expectedListing(members)) << level;
        RunResult sizes = run("/usr/bin/python3 -c 'import sys, zipfile\n"
                              "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                              "    print(i.filename, i.file_size, i.compress_size)' " +
                              shellQuote(path));
        ASSERT_EQ(sizes.exitCode, 0) << sizes.output;
        std::istringstream lines(sizes.output);
        std::string name;
        size_t size = 0, compressed = 0;
        while (lines >> name >> size >> compressed) {
            EXPECT_LE(compressed, size + 5) << level << " " << name;
            if (name == "z64") EXPECT_LT(compressed, size) << level;
        }
    }
}
