// Readers that remove what they read, several at once on one queue, each a process of its own
// with its own connection: each opens the queue, reads every entry of every package it finds,
// compares the bytes and then deletes the package. Whoever takes a package's end message owns
// its removal: of the readers removing one package exactly one gets 0, a reader that comes later
// is told another reader took it, every package published is delivered exactly once, and the
// queue is empty after.
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>
#include "tests/msgget/msgget_fixture.h"

using namespace qtest;
using namespace qelhost::publish;
namespace fs = std::filesystem;

namespace {

constexpr int kPackages = 20;
// Entry sizes: a binary file of three messages, one of two, small ones and a text file.
const std::vector<size_t> kSizes = {70000, 40000, 10, 1000, 0};

// The bytes of entry k of package i; the last entry is a text file of lines.
std::string content(int i, size_t k) {
    if (k + 1 == kSizes.size()) return "package " + std::to_string(i) + "\nline two\n";
    std::string s(kSizes[k], '\0');
    for (size_t n = 0; n < s.size(); ++n) s[n] = static_cast<char>(n * 31 + static_cast<size_t>(i) * 7 + k);
    return s;
}

class MsggetReadersTest : public MsggetFixture {
protected:
    // One reader's run, in a child process: a line "PACKAGE STATUS WHOLE" for every package it
    // read and tried to delete, or "PACKAGE unread STATUS" for one it could not read whole.
    [[noreturn]] void reader(const std::string& path, int number, int startFd, const fs::path& report) {
        std::ofstream out(report);
        RetrieveOps ops{};
        PackageHandle* all = nullptr;
        const std::string url = "mqseries://" + path;
        char go = 0;
        if (msggetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr) != 0 ||
            ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size())) != 0 ||
            ::read(startFd, &go, 1) != 1)
            ::_exit(2);
        StatusCode st = ops.openPackage(ops.instance, nullptr, nullptr, &all);
        if (st != 0 && st != PUB_W_QUEUE_HEADERS_SKIPPED) ::_exit(3);
        std::vector<PackageHandle*> list;
        for (PackageHandle* p = all; p; p = p->next) list.push_back(p);
        for (PackageHandle* p : list) p->next = nullptr;
        // Readers begin at different packages: some race for one, others come to it late.
        const size_t first = list.empty() ? 0 : (static_cast<size_t>(number) * 5) % list.size();
        const fs::path into = report.parent_path() / ("r" + std::to_string(number));
        fs::create_directories(into);
        for (size_t n = 0; n < list.size(); ++n) {
            PackageHandle* p = list[(first + n) % list.size()];
            const std::string name(p->description, static_cast<size_t>(p->descriptionLength));
            const int i = std::stoi(name.substr(1));
            bool whole = p->entryCount == static_cast<int32_t>(kSizes.size());
            size_t k = 0;
            for (PackageEntry* e = p->entries; whole && e; e = e->next, ++k) {
                const std::string target = (into / ("e" + std::to_string(k))).string();
                st = ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath);
                whole = st == 0 && readFile(target) == content(i, k);
            }
            if (!whole) {
                out << name << " unread " << st << "\n";
                ops.closePackage(ops.instance, p, nullptr, nullptr);
                continue;
            }
            out << name << " " << ops.deletePackage(ops.instance, p, nullptr, nullptr) << " whole\n";
        }
        out.close();
        ops.terminate(ops.instance);
        ::_exit(0);
    }

    // Publishes the packages, runs n readers at once and checks what each package came to.
    void race(int n) {
        SCOPED_TRACE(std::to_string(n) + " readers");
        const std::string path = newQueue();
        for (int i = 0; i < kPackages; ++i) {
            PackageSpec pkg;
            pkg.description = "p" + std::to_string(i);
            for (size_t k = 0; k < kSizes.size(); ++k)
                pkg.entries.push_back(file(k + 1 == kSizes.size() ? ENTRY_TEXT_FILE : ENTRY_BINARY_FILE,
                                           "p" + std::to_string(i) + "e" + std::to_string(k), content(i, k)));
            publish(path, pkg);
        }
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        const fs::path reports = fs::path(dir_) / ("reports" + std::to_string(n));
        fs::create_directories(reports);
        std::vector<pid_t> children;
        for (int r = 0; r < n; ++r) {
            pid_t child = ::fork();
            if (child == 0) {
                ::close(start[1]);
                reader(path, r, start[0], reports / ("reader" + std::to_string(r)));
            }
            children.push_back(child);
        }
        ::close(start[0]);
        const std::string go(static_cast<size_t>(n), 'g');
        ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
        ::close(start[1]);
        for (pid_t c : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(c, &status, 0), c);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader exit " << status;
        }
        std::map<std::string, int> delivered, taken;
        for (int r = 0; r < n; ++r) {
            std::ifstream in(reports / ("reader" + std::to_string(r)));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string name, status, whole;
                fields >> name >> status >> whole;
                if (status == "unread") continue;
                const StatusCode st = static_cast<StatusCode>(std::stoul(status));
                if (st == 0) ++delivered[name];
                else if (st == PUB_E_QUEUE_TAKEN) ++taken[name];
                else ADD_FAILURE() << line;
            }
        }
        for (int i = 0; i < kPackages; ++i)
            EXPECT_EQ(delivered["p" + std::to_string(i)], 1) << "p" << i << " taken " << taken["p" + std::to_string(i)];
        EXPECT_EQ(messages(path), 0u);
    }
};

TEST_P(MsggetReadersTest, EveryPackageGoesToExactlyOneOfSeveralRemovingReaders) {
    race(2);
    race(4);
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetReadersTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

}  // namespace
