// Shared pieces of the zipput tests: a host session with a scratch folder, publishing through
// the host's routine, and the independent archive checker.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include "host/publish/publish_routine.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace zptest {

using shelltest::readFile;
using shelltest::writeFile;
// Runs check_archive.py; returns its output ("OK" when every check passed).
std::string checkArchive(const std::filesystem::path& archive, const std::string& expectedJson);
// A JSON string literal.
std::string jsonString(const std::string& text);
// Entries of a file (by path) and of a library member or data set.
qelhost::publish::EntrySpec fileEntry(int32_t kind, const std::filesystem::path& path);
qelhost::publish::EntrySpec memberEntry(int32_t kind, const std::string& libref, const std::string& member);

class PublishTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir_;   // scratch folder of this test
    std::filesystem::path out_;   // archive folder (ARCHIVE_PATH)

    qelhost::publish::PublishSpec archiveSpec(const std::string& name) const;
    StatusCode publish(const qelhost::publish::PackageSpec& package, const qelhost::publish::PublishSpec& spec,
                       qelhost::publish::PublishOutcome* outcome = nullptr);
    // Files in the archive folder.
    std::vector<std::string> outFiles() const;
};

}  // namespace zptest
