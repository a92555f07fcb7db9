// Helpers of the zipget tests: an instance over the test host, archives made by Python's
// zipfile from a JSON description, and the package and entry records walked as lists.
#pragma once
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"
#include "zipget/zipget_records.h"
#include "common/status.h"

namespace zgtest {

// Results the publisher hands back come from this allocator, which the tests do not track.
inline void* plainAlloc(HostAllocator*, int64_t size, uint32_t flags) {
    // A size of 0 is raised to 1, because malloc(0) may return null and a caller would take that
    // for a failed allocation.
    return (flags & kAllocZero) ? std::calloc(1, static_cast<size_t>(size ? size : 1))
                                : std::malloc(static_cast<size_t>(size ? size : 1));
}
// The size and flags are ignored, since free needs only the block. Only blocks from plainAlloc, or
// otherwise from malloc or calloc, may be passed.
inline void plainFree(HostAllocator*, void* block, int64_t, uint32_t) { std::free(block); }
inline HostAllocator g_plain{&plainAlloc, &plainFree};

// Runs cmd through the shell and returns its output with the error stream merged in.
inline std::string runCommand(const std::string& cmd, int* exitCode = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    // When the pipe cannot be opened, exitCode is left untouched, which is why callers set theirs
    // to -1 beforehand.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status and is reported as -1.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

using shelltest::readFile;

// Whether a message the host issued holds the text.
inline bool messagesContain(qelhost::HostRuntime& h, const std::string& part) {
    for (const auto& m : h.issuedMessages())
        if (m.find(part) != std::string::npos) return true;
    return false;
}

using shelltest::writeFile;

// Gives two lower-case digits per byte, so "A" becomes 41. The loop variable must be unsigned: a
// negative char would shift to a negative index into digits.
inline std::string hexOf(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Escapes a text for a JSON string.
inline std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Describes one archive member for makeArchive, which hands it to the Python script as JSON.
struct MemberSpec {
    std::string name;
    std::string comment;
    std::string data;
    std::string rawName{};   // stored in place of name (same length): any bytes, valid UTF-8 or not
};

// The data travels as hex because JSON text cannot carry arbitrary bytes. raw_name_hex is written
// only when rawName is set.
inline std::string memberJson(const MemberSpec& m) {
    std::string raw = m.rawName.empty() ? "" : ",\"raw_name_hex\":\"" + hexOf(m.rawName) + "\"";
    return "{\"name\":" + json(m.name) + ",\"comment\":" + json(m.comment) + ",\"hex\":\"" + hexOf(m.data) + "\"" +
           raw + "}";
}

// Fixture that keeps one zipget instance for the length of a test. Packages opened through open
// are remembered in open_ and closed before the instance ends, so a test may leave them open.
class ZipgetTest : public HostTest {
protected:
    void SetUp() override {
        // The base comes first, because host() and control() are used right after it. TearDown
        // runs the other way round and ends with the base.
        HostTest::SetUp();
        dir_ = host().workDir() + "/zg";
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(zipgetInstantiate(control()->hostAllocator, &ops_, nullptr, nullptr), VX_OK);
        inst_ = ops_.instance;
    }
    void TearDown() override {
        for (PackageHandle* p : open_) ops_.closePackage(inst_, p, nullptr, nullptr);
        open_.clear();
        // inst_ is still null when SetUp failed before setting it, and then there is nothing to
        // terminate.
        if (inst_) ops_.terminate(inst_);
        HostTest::TearDown();
    }

    // Makes an archive with Python's zipfile; metadataJson "null" leaves PackageMetaData out.
    std::string makeArchive(const std::string& name, const std::string& metadataJson,
                            const std::vector<MemberSpec>& members) {
        std::string spec = "{\"metadata\":" + metadataJson + ",\"members\":[";
        for (size_t i = 0; i < members.size(); ++i) spec += (i ? "," : "") + memberJson(members[i]);
        spec += "]}";
        std::string specPath = dir_ + "/" + name + ".json", out = dir_ + "/" + name;
        writeFile(specPath, spec);
        int rc = -1;
        std::string msg = runCommand("/usr/bin/python3 " QEL_SOURCE_DIR "/tests/zipget/make_archive.py '" + out +
                                         "' '" + specPath + "'",
                                     &rc);
        EXPECT_EQ(rc, 0) << msg;
        return out;
    }

    // Opening takes two steps: the location text is turned into loc, and the package is then
    // opened from that.
    StatusCode open(const std::string& location, PackageHandle** out) {
        void* loc = nullptr;
        StatusCode st = ops_.openLocation(inst_, &loc, location.data(), static_cast<int32_t>(location.size()));
        if (st != VX_OK) return st;
        st = ops_.openPackage(inst_, loc, nullptr, out);
        // While the host's file layer cannot locate archives, open through the engine itself.
        if (statusIs(st, VX_E_NOT_SUPPORTED)) st = openDirect(location, out);
        // Only a handle that was really opened is remembered, since TearDown closes everything in
        // the list.
        if (!statusFailed(st) && *out) open_.push_back(*out);
        return st;
    }

    // Does by hand what openPackage would: allocates the package record, opens the archive through
    // the instance's engine and reads the contents into the record.
    StatusCode openDirect(const std::string& path, PackageHandle** out) {
        auto* inst = static_cast<ZipGetInstance*>(inst_);
        auto* pkg = static_cast<ArchivePackage*>(pkgAlloc(inst->allocator, sizeof(ArchivePackage), kZgRecordFlags));
        pkg->instance = inst;
        pkg->textEncoding = kEncodingLatin1;
        ArchiveOpenOptions options{};
        options.mode = kArchiveOpenRead;
        char fileref[8] = {};
        StatusCode st = inst->engine->openArchive(inst->engine, path.data(), static_cast<int32_t>(path.size()), fileref,
                                                  inst->session, &options, &pkg->archive);
        if (st == VX_OK) {
            pkg->archivePath = pkgCopyText(inst->allocator, path.data(), static_cast<int32_t>(path.size()));
            pkg->archivePathLength = static_cast<int32_t>(path.size());
            st = zipgetReadPackage(inst, pkg, nullptr, 0, inst->allocator, inst->session);
        } else {
            // Cleared so that the release below does not find an archive that was never opened.
            pkg->archive = nullptr;
        }
        if (statusFailed(st)) {
            // Covers a failed open and a failed read alike. The record was never handed out, so it
            // has to be released here.
            zipgetReleasePackage(inst, pkg);
            *out = nullptr;
            return st;
        }
        *out = &pkg->common;
        return st;
    }

    void close(PackageHandle* p) {
        // Taken off the list before closing, or TearDown would close the same handle again.
        std::erase(open_, p);
        ops_.closePackage(inst_, p, nullptr, nullptr);
    }

    static std::vector<PackageEntry*> entries(PackageHandle* p) {
        std::vector<PackageEntry*> v;
        for (PackageEntry* e = p->entries; e; e = e->next) v.push_back(e);
        return v;
    }
    // Names are compared by their stored length and not up to a terminator. The first match wins,
    // and null means that no entry has the name.
    static PackageEntry* entryNamed(PackageHandle* p, const std::string& name) {
        for (PackageEntry* e = p->entries; e; e = e->next)
            if (std::string(e->name, static_cast<size_t>(e->nameLength)) == name) return e;
        return nullptr;
    }

    // Reads an HTML piece or a viewer to its end.
    std::string drainPiece(EntryReaderOps& ops, PackageEntry* e, void* reader, int32_t kind, int32_t index,
                           StatusCode* last) {
        std::string out;
        // The limit turns a reader that never ends into a failed check instead of a hanging test:
        // after 100000 reads last is set to VX_E_BAD_OBJECT.
        for (int guard = 0; guard < 100000; ++guard) {
            int32_t n = 0;
            const void* data = nullptr;
            // Kind 0 stands for the viewer; other kinds go to readPiece together with the index.
            StatusCode st = kind ? ops.readPiece(inst_, e, kind, index, reader, &n, &data)
                                 : ops.readViewer(inst_, e, reader, &n, &data);
            // Any status other than VX_OK stops the reading, the normal end as well as an error.
            // The caller tells them apart through last and still gets what was read so far.
            if (st != VX_OK) {
                *last = st;
                return out;
            }
            out.append(static_cast<const char*>(data), static_cast<size_t>(n));
        }
        *last = VX_E_BAD_OBJECT;
        return out;
    }

    bool issued(StatusCode code) {
        // Only the first 40 characters of the status text are looked for, so a message may differ
        // from it after that point.
        std::string text = qelhost::statusText(code);
        for (const auto& m : host().issuedMessages())
            if (m.find(text.substr(0, std::min<size_t>(text.size(), 40))) != std::string::npos) return true;
        return false;
    }

    RetrieveOps ops_{};
    void* inst_ = nullptr;
    std::string dir_;
    std::vector<PackageHandle*> open_;
};

// Metadata JSON of a version-2 package.
inline std::string metadataV2(const std::string& abstract = "", const std::string& desc = "",
                              double creation = 0, double expiration = 0) {
    // With desc "d" the comment reads __type__=meta __desc__='d'. An empty desc leaves the second
    // part out.
    std::string comment = "__type__=meta";
    if (!desc.empty()) comment += " __desc__='" + desc + "'";
    return "{\"version\":2,\"creation\":" + std::to_string(creation) + ",\"expiration\":" +
           std::to_string(expiration) + ",\"abstract\":" + json(abstract) + ",\"comment\":" + json(comment) + "}";
}

}  // namespace zgtest
