// Helpers of the archive tests: the engine loaded through the host, archives written from a
// short description, and the outside checkers (unzip, zipinfo, Python's zipfile).
#pragma once
#include <sys/wait.h>
#include <zlib.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "common/contract/archive_engine.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace archtest {

// n bytes that do not compress, the same for the same seed.
inline std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}


struct RunResult {
    int exitCode = -1;
    std::string output;
};

inline RunResult run(const std::string& cmd) {
    RunResult r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

inline std::string crcText(const std::string& data) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return buf;
}

using shelltest::readFile;
using shelltest::writeFile;

// Python's zipfile listing of an archive (tests/archive/zip_listing.py).
inline RunResult pythonListing(const std::string& path) {
    return run("/usr/bin/python3 " + shellQuote(std::string(QEL_SOURCE_DIR) + "/tests/archive/zip_listing.py") + " " +
               shellQuote(path));
}

// One member to write. Text members are written record by record.
struct MemberSpec {
    std::string name;
    std::string comment;
    std::string extra;
    std::string data;                 // bytes (textRecords empty)
    std::vector<std::string> records; // text records (written with writeText)
    int32_t compression = -1;
    std::string laterComment;         // when set: updateMember after the data
    bool hasExtra() const { return !extra.empty(); }
    // The bytes as they are stored.
    std::string stored() const {
        if (records.empty()) return data;
        std::string s;
        for (const auto& r : records) s += r + "\n";
        return s;
    }
    std::string finalComment() const { return laterComment.empty() ? comment : laterComment; }
};

class EngineTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        HostModule* module = nullptr;
        void* entry = nullptr;
        ASSERT_EQ(qelhost::loadModuleEntry("ARCENG64", &module, &entry), 0u);
        ASSERT_EQ(reinterpret_cast<ArchiveEngineEntry>(entry)(&engine_, host().session()), 0u);
        dir_ = host().workDir() + "/engine-test";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (engine_) engine_->release(engine_);
        engine_ = nullptr;
        HostTest::TearDown();
    }

    ArchiveHandle* create(const std::string& path, StatusCode* status = nullptr) {
        ArchiveOpenOptions options{};
        options.mode = kArchiveOpenCreate;
        char fileref[8] = {};
        ArchiveHandle* a = nullptr;
        StatusCode st = engine_->openArchive(engine_, path.data(), static_cast<int32_t>(path.size()), fileref,
                                             host().session(), &options, &a);
        if (status) *status = st;
        return a;
    }
    ArchiveHandle* openRead(const std::string& path, StatusCode* status = nullptr) {
        ArchiveOpenOptions options{};
        options.mode = kArchiveOpenRead;
        char fileref[8] = {};
        ArchiveHandle* a = nullptr;
        StatusCode st = engine_->openArchive(engine_, path.data(), static_cast<int32_t>(path.size()), fileref,
                                             host().session(), &options, &a);
        if (status) *status = st;
        return a;
    }

    StatusCode addMember(ArchiveHandle* a, const MemberSpec& m) {
        ArchiveMemberDesc d{};
        d.kind = 1;
        d.textRecords = m.records.empty() ? 0 : 1;
        d.compression = m.compression;
        d.name = m.name.data();
        d.nameLength = static_cast<int32_t>(m.name.size());
        d.comment = m.comment.data();
        d.commentLength = static_cast<int32_t>(m.comment.size());
        if (m.hasExtra()) {
            d.extra = m.extra.data();
            d.extraLength = static_cast<int32_t>(m.extra.size());
        }
        ArchiveMember* member = nullptr;
        if (StatusCode st = engine_->prepareMember(engine_, &d, &member)) return st;
        if (StatusCode st = engine_->addMember(a, &member)) {
            engine_->closeMember(member);
            return st;
        }
        StatusCode st = 0;
        if (m.records.empty()) {
            // Several writes, so deflate sees the data in pieces.
            size_t half = m.data.size() / 2;
            st = engine_->writeBytes(member, m.data.data(), static_cast<int64_t>(half));
            if (!st) st = engine_->writeBytes(member, m.data.data() + half, static_cast<int64_t>(m.data.size() - half));
        } else {
            for (const auto& r : m.records)
                if (!st) st = engine_->writeText(member, r.data(), static_cast<int64_t>(r.size()), 0);
        }
        if (!st && !m.laterComment.empty()) {
            ArchiveMemberDesc u{};
            u.comment = m.laterComment.data();
            u.commentLength = static_cast<int32_t>(m.laterComment.size());
            st = engine_->updateMember(member, &u);
        }
        StatusCode closed = engine_->closeMember(member);
        return st ? st : closed;
    }

    StatusCode writeArchive(const std::string& path, const std::vector<MemberSpec>& members, bool utf8 = true) {
        StatusCode st = 0;
        ArchiveHandle* a = create(path, &st);
        if (st) return st;
        if (utf8) engine_->setTextEncoding(a, kEncodingUtf8);
        for (const auto& m : members) {
            if ((st = addMember(a, m))) {
                engine_->discardArchive(a);
                return st;
            }
        }
        return engine_->closeArchive(a);
    }

    // The member's bytes, read in pieces of `piece` bytes to the status that ends the reads
    // (*end: VX_S_END_OF_DATA when all went well).
    std::string readMember(ArchiveMember* m, size_t piece, StatusCode* end = nullptr) {
        std::string got;
        std::vector<char> buf(piece);
        StatusCode st = 0;
        for (;;) {
            int64_t n = static_cast<int64_t>(buf.size());
            if ((st = engine_->readBytes(m, buf.data(), &n)) != 0) break;
            got.append(buf.data(), static_cast<size_t>(n));
        }
        if (end) *end = st;
        return got;
    }

    // The Python listing expected for the members.
    static std::string expectedListing(const std::vector<MemberSpec>& members, bool utf8 = true) {
        std::string out;
        for (const auto& m : members) {
            out += hex(m.name) + " " + (utf8 ? "1" : "0") + " " + hex(m.finalComment()) + " " +
                   (m.hasExtra() ? hex(m.extra) : "-") + " " + std::to_string(m.stored().size()) + " " +
                   crcText(m.stored()) + "\n";
        }
        return out + "testzip None\n";
    }

    ArchiveEngine* engine_ = nullptr;
    std::string dir_;
};

}  // namespace archtest
