// Large members deflated on the thread pool: sizes around the block and hand-over boundaries,
// one thread and several, read back by unzip, Python's zipfile and the engine itself; and a
// file that stops growing in the middle of such a member.
#include <signal.h>
#include <sys/resource.h>
#include <filesystem>
#include <map>
#include <random>
#include "host/arceng/block_deflate.h"
#include "host/core/host.h"
#include "tests/archive/archive_test_support.h"

using namespace archtest;

namespace {

constexpr size_t kBlock = arceng::BlockDeflater::kBlock;

// Text-like data with repeats reaching back further than one block.
std::string textBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(gen() % 5000) + " of plain text, words words\n";
    s.resize(n);
    return s;
}

size_t threadsNow() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}

}  // namespace

class ParallelDeflateTest : public EngineTest {
protected:
    void TearDown() override {
        qelhost::setConfigValue("QEL_DEFLATE_THREADS", "");
        EngineTest::TearDown();
    }

    // The member's bytes as the engine reads them back.
    std::string readBack(const std::string& path, const std::string& name) {
        std::string got;
        ArchiveHandle* a = openRead(path);
        if (!a) return "(not opened)";
        ArchiveMember* m = nullptr;
        if (engine_->openMember(a, name.data(), static_cast<int32_t>(name.size()), &m) == 0) {
            got = readMember(m, 100000);
            engine_->closeMember(m);
        }
        engine_->closeArchive(a);
        return got;
    }

    // Writes one member in pieces of `piece` bytes.
    StatusCode writeInPieces(const std::string& path, const MemberSpec& spec, size_t piece) {
        StatusCode st = 0;
        ArchiveHandle* a = create(path, &st);
        if (st) return st;
        ArchiveMemberDesc d{};
        d.name = spec.name.data();
        d.nameLength = static_cast<int32_t>(spec.name.size());
        d.compression = spec.compression;
        ArchiveMember* m = nullptr;
        if ((st = engine_->prepareMember(engine_, &d, &m)) || (st = engine_->addMember(a, &m))) {
            if (m) engine_->closeMember(m);
            engine_->discardArchive(a);
            return st;
        }
        for (size_t at = 0; at < spec.data.size() && !st; at += piece) {
            size_t n = std::min(piece, spec.data.size() - at);
            st = engine_->writeBytes(m, spec.data.data() + at, static_cast<int64_t>(n));
        }
        StatusCode closed = engine_->closeMember(m);
        if (st || closed) {
            engine_->discardArchive(a);
            return st ? st : closed;
        }
        return engine_->closeArchive(a);
    }
};

TEST_F(ParallelDeflateTest, MembersAroundEveryBoundaryReadBackIdentically) {
    const size_t handOver = 4 * kBlock;   // larger members go to the pool
    struct Case {
        const char* what;
        size_t size;
        int kind;   // 0 text, 1 random, 2 zeros
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"one byte", 1, 0},
        {"block-1", kBlock - 1, 0},
        {"block", kBlock, 1},
        {"block+1", kBlock + 1, 0},
        {"hand-over", handOver, 0},
        {"hand-over+1", handOver + 1, 1},
        {"several blocks", 9 * kBlock + 17, 0},
        {"whole blocks", 8 * kBlock, 0},
        {"incompressible", 7 * kBlock + 3, 1},
        {"zeros", 12 * kBlock - 5, 2},
    };
    for (const char* threads : {"1", "4"}) {
        qelhost::setConfigValue("QEL_DEFLATE_THREADS", threads);
        std::vector<MemberSpec> members;
        for (const Case& c : cases) {
            MemberSpec m;
            m.name = std::string(c.what) + ".bin";
            m.data = c.kind == 0 ? textBytes(c.size, 5) : c.kind == 1 ? randomBytes(c.size, 6) : std::string(c.size, '\0');
            members.push_back(std::move(m));
        }
        std::string path = dir_ + "/sizes-" + threads + ".qpk";
        ASSERT_EQ(writeArchive(path, members), 0u) << threads;
        RunResult t = run("unzip -t " + shellQuote(path));
        EXPECT_EQ(t.exitCode, 0) << threads << "\n" << t.output;
        RunResult py = pythonListing(path);
        EXPECT_EQ(py.output, expectedListing(members)) << threads;
        for (const MemberSpec& m : members) EXPECT_TRUE(readBack(path, m.name) == m.data) << threads << " " << m.name;
    }
}

// Pieces smaller than, straddling and larger than a block; the stream stays as small as one
// deflate on a single thread gives, within 1%.
TEST_F(ParallelDeflateTest, WritesOfAnySizeGiveOneStreamAsSmallAsOneThreads) {
    MemberSpec m;
    m.name = "mixed.bin";
    m.data = textBytes(6 * kBlock, 11) + randomBytes(3 * kBlock + 999, 12) + textBytes(5 * kBlock + 1, 13);
    std::map<std::string, uintmax_t> sizes;
    for (const char* threads : {"1", "3", "8"}) {
        qelhost::setConfigValue("QEL_DEFLATE_THREADS", threads);
        for (size_t piece : {size_t{1000}, kBlock + 7, 5 * kBlock}) {
            std::string path = dir_ + "/pieces-" + threads + "-" + std::to_string(piece) + ".qpk";
            ASSERT_EQ(writeInPieces(path, m, piece), 0u) << threads << " " << piece;
            RunResult py = pythonListing(path);
            EXPECT_EQ(py.output, expectedListing({m}, false)) << threads << " " << piece;
            sizes[threads] = std::filesystem::file_size(path);
        }
    }
    std::string path = dir_ + "/pieces-8-" + std::to_string(5 * kBlock) + ".qpk";
    EXPECT_TRUE(readBack(path, m.name) == m.data);
    EXPECT_LE(sizes["8"], sizes["1"] + sizes["1"] / 100);
    EXPECT_LE(sizes["3"], sizes["1"] + sizes["1"] / 100);
}

// A member held for the pool that stays small is deflated at its close with tables sized to it:
// the archive is as large, byte for byte, as the one a single thread writes with full tables.
TEST_F(ParallelDeflateTest, SmallHeldMembersGiveTheSameStreamAsOneThread) {
    std::vector<MemberSpec> members;
    for (size_t size : {size_t{0}, size_t{1}, size_t{25}, size_t{262}, size_t{4000}, size_t{16383}, size_t{16384},
                        size_t{32506}, size_t{40000}, 3 * kBlock})
        for (int kind : {0, 1, 2}) {
            MemberSpec m;
            m.name = std::to_string(size) + "-" + std::to_string(kind) + ".bin";
            m.data = kind == 0 ? textBytes(size, 21) : kind == 1 ? randomBytes(size, 22) : std::string(size, 'z');
            members.push_back(std::move(m));
        }
    std::map<std::string, uintmax_t> sizes;
    for (const char* threads : {"1", "4"}) {
        qelhost::setConfigValue("QEL_DEFLATE_THREADS", threads);
        std::string path = dir_ + "/small-" + threads + ".qpk";
        ASSERT_EQ(writeArchive(path, members), 0u) << threads;
        sizes[threads] = std::filesystem::file_size(path);
        RunResult py = pythonListing(path);
        EXPECT_EQ(py.output, expectedListing(members)) << threads;
        for (const MemberSpec& m : members) EXPECT_TRUE(readBack(path, m.name) == m.data) << threads << " " << m.name;
    }
    EXPECT_EQ(sizes["4"], sizes["1"]);
}

TEST_F(ParallelDeflateTest, LevelTheCallerAsksForIsKept) {
    qelhost::setConfigValue("QEL_DEFLATE_THREADS", "4");
    MemberSpec fast, best;
    fast.name = best.name = "text.txt";
    fast.data = best.data = textBytes(10 * kBlock, 21);
    fast.compression = 1;
    best.compression = 9;
    std::string fastPath = dir_ + "/fast.qpk", bestPath = dir_ + "/best.qpk";
    ASSERT_EQ(writeArchive(fastPath, {fast}), 0u);
    ASSERT_EQ(writeArchive(bestPath, {best}), 0u);
    EXPECT_EQ(pythonListing(fastPath).output, expectedListing({fast}));
    EXPECT_EQ(pythonListing(bestPath).output, expectedListing({best}));
    EXPECT_GT(std::filesystem::file_size(fastPath), std::filesystem::file_size(bestPath));
}

// The file may grow no further (RLIMIT_FSIZE) while blocks are in flight: the write fails,
// the earlier archive stays, no part file is left and no pool thread keeps running.
TEST_F(ParallelDeflateTest, WriteFailureInTheMiddleOfAPooledMemberLeavesNothing) {
    std::string path = dir_ + "/limited.qpk";
    MemberSpec old;
    old.name = "old.txt";
    old.data = "the earlier archive";
    ASSERT_EQ(writeArchive(path, {old}), 0u);
    std::string before = readFile(path);

    qelhost::setConfigValue("QEL_DEFLATE_THREADS", "4");
    MemberSpec big;
    big.name = "big.bin";
    big.data = randomBytes(24 * kBlock, 31);
    size_t threadsBefore = threadsNow();
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 3 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    StatusCode st = writeInPieces(path, big, 100000);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(st, VX_E_IO);
    EXPECT_EQ(readFile(path), before);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().filename().string().rfind("limited.qpk", 0) == 0;
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(threadsNow(), threadsBefore);
}
