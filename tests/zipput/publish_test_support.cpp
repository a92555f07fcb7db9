/*
 * Gives a test its own scratch folder, publishes through the fixture's host session and has a
 * Python script check the archive. SetUp creates dir_ and, inside it, out_; archiveSpec aims a
 * request at out_, publish sends it, and outFiles lists what arrived there. The free functions
 * build package entries and JSON text without touching the fixture.
 */
#include "tests/zipput/publish_test_support.h"
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zptest {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string checkArchive(const fs::path& archive, const std::string& expectedJson) {
    fs::path expected = archive.parent_path() / (archive.filename().string() + ".expected.json");
    writeFile(expected, expectedJson);
    // Error output is merged in, so a script that crashes returns its traceback instead of "OK";
    // if popen fails the result is empty, which is not "OK" either.
    std::string cmd = "/usr/bin/python3 " QEL_SOURCE_DIR "/tests/zipput/check_archive.py '" + archive.string() +
                      "' '" + expected.string() + "' 2>&1";
    std::string output;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        pclose(p);
    }
    fs::remove(expected);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

void PublishTest::SetUp() {
    HostTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running at the same time in separate folders.
    dir_ = fs::temp_directory_path() /
           ("zipput_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_ = dir_ / "out";
    fs::create_directories(out_);
}

void PublishTest::TearDown() {
    HostTest::TearDown();
    // After a failure the folder stays on disk for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
}

qelhost::publish::PublishSpec PublishTest::archiveSpec(const std::string& name) const {
    qelhost::publish::PublishSpec spec;
    spec.to = "ARCHIVE";
    spec.options = {{"ARCHIVE_PATH", out_.string()}, {"ARCHIVE_NAME", name}};
    return spec;
}

StatusCode PublishTest::publish(const qelhost::publish::PackageSpec& package,
                                const qelhost::publish::PublishSpec& spec,
                                qelhost::publish::PublishOutcome* outcome) {
    qelhost::publish::PublishOutcome local;
    return qelhost::publish::publishPackage(host(), package, spec, outcome ? outcome : &local);
}

std::vector<std::string> PublishTest::outFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

qelhost::publish::EntrySpec fileEntry(int32_t kind, const fs::path& path) {
    qelhost::publish::EntrySpec e;
    e.kind = kind;
    e.path = path.string();
    return e;
}

qelhost::publish::EntrySpec memberEntry(int32_t kind, const std::string& libref, const std::string& member) {
    qelhost::publish::EntrySpec e;
    e.kind = kind;
    e.libref = libref;
    e.member = member;
    return e;
}

}  // namespace zptest
