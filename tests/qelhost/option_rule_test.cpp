// One rule for every flag of every command, made from the tables the command lines are read by:
// a flag given twice where it is taken once, a number past its range and a text past the package
// archive's limits are each one line with exit code 2 naming the flag, and nothing is written or
// sent, whatever the transport (ARCHIVE, QUEUE, WEBDAV with no server behind it).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/transport_options.h"
#include "host/qelhost/usage.h"
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class QelhostOptionRule : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-rule-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"/logs", "/out", "/lib", "/tmp"}) fs::create_directories(dir_ + sub);
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        std::ofstream(dir_ + "/page.html") << "<p>hi</p>\n";
        std::ofstream(dir_ + "/a.csv") << "id\n1\n";
        // A refusal that failed would wait on the silent server no longer than that.
        env_ = {"QEL_QUEUE_STORE=" + dir_ + "/store", "TMPDIR=" + dir_ + "/tmp", "QEL_STALL_TIMEOUT=2"};
        ASSERT_EQ(qhtest::run({"queue", "define", "QM/Q"}, env_, dir_ + "/logs").exitCode, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The destinations a row is tried with.
    std::vector<std::pair<std::string, Args>> transports() const {
        return {{"ARCHIVE", {"--to", "ARCHIVE", "--location", dir_ + "/out"}},
                {"QUEUE", {"--to", "QUEUE", "--location", "mqseries://QM/Q"}},
                {"WEBDAV", {"--to", "WEBDAV", "--location", server_.url("/dav/p")}}};
    }

    // Every command line is refused in one line naming `flag`, exit code 2, and nothing is
    // written anywhere: no archive, no message on the queue, no request to the server, no work
    // folder. Run a few at a time: each is a process of its own.
    void expectRefused(const std::string& command, const std::vector<std::pair<std::string, Args>>& rows) {
        constexpr size_t kAtOnce = 8;
        for (size_t from = 0; from < rows.size(); from += kAtOnce) {
            std::vector<Args> batch;
            for (size_t i = from; i < std::min(rows.size(), from + kAtOnce); ++i) {
                batch.push_back(rows[i].second);
                batch.back().insert(batch.back().begin(), command);
            }
            const std::vector<qhtest::Result> results = qhtest::runAll(batch, env_, dir_ + "/logs");
            for (size_t k = 0; k < batch.size(); ++k) {
                const std::string& flag = rows[from + k].first;
                const qhtest::Result& r = results[k];
                std::string shown;
                for (const std::string& a : batch[k]) shown += " " + a.substr(0, 60);
                SCOPED_TRACE(shown);
                EXPECT_EQ(r.exitCode, 2) << r.err;
                EXPECT_EQ(r.err.rfind("qelhost " + command, 0), 0u) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
                EXPECT_NE(r.err.find(flag), std::string::npos) << "the line names " << flag << ":\n" << r.err;
            }
        }
        EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty());
        EXPECT_TRUE(qhtest::listing(dir_ + "/tmp").empty());
        EXPECT_EQ(qhtest::run({"queue", "browse", "QM/Q"}, env_, dir_ + "/logs").out, "");
        EXPECT_FALSE(server_.reached()) << "a refused command line reached the server";
    }

    std::string dir_;
    std::vector<std::string> env_;
    qhtest::Listener server_;
};

// What a flag needs before it (an entry it modifies) and two values it takes.
struct Sample {
    Args before;
    std::string first, second;
};

}  // namespace

TEST_F(QelhostOptionRule, EveryFlagTakenOnceIsRefusedTwice) {
    ASSERT_GT(server_.port, 0);
    const std::string notes = dir_ + "/notes.txt", page = dir_ + "/page.html", csv = dir_ + "/a.csv";
    const std::map<std::string, Sample> samples = {
        {"--location", {{}, "", ""}},   // the destination's own location, then another
        {"--description", {{}, "one", "two"}},
        {"--abstract", {{}, "one", "two"}},
        {"--properties", {{}, "A=1", "B=2"}},
        {"--expiration", {{}, "0", "1"}},
        {"--mode", {{}, "collection", "collection"}},
        {"--archive-mode", {{}, "", ""}},
        {"--archive-name", {{"--mode", "archive"}, "one", "two"}},
        {"--return-location", {{}, "", ""}},
        {"--publisher-uri", {{}, "urn:a", "urn:b"}},
        {"--publisher-alias", {{}, "a", "b"}},
        {"--library", {{}, "L=" + dir_ + "/lib", "l=" + dir_ + "/lib"}},
        {"--entry-description", {{"--text-file", notes}, "one", "two"}},
        {"--entry-properties", {{"--text-file", notes}, "A=1", "B=2"}},
        {"--mime", {{"--text-file", notes}, "text/plain", "text/html"}},
        {"--folder", {{"--text-file", notes}, "a", "b"}},
        {"--dest-name", {{"--text-file", notes}, "a.txt", "b.txt"}},
        {"--encoding", {{"--viewer", page}, "UTF-8", "latin1"}},
        {"--text-columns", {{"--csv", csv}, "id", "id"}},
        {"--url", {{"--html", page}, "http://h/a", "http://h/b"}},
        {"--version", {{"--text-file", notes}, "1", "2"}},
        {"--options", {{"--csv", csv}, "KEEP=id", "KEEP=id"}},
        {"--allow-restricted", {{"--csv", csv}, "", ""}},
    };
    auto given = [](const std::string& flag, const std::string& value, qelhost::FlagValue kind) {
        return kind == qelhost::FlagValue::kNone ? Args{flag} : Args{flag, value};
    };
    std::vector<std::pair<std::string, Args>> rows;
    for (const qelhost::FlagFacts& f : qelhost::publishFlagFacts()) {
        if (f.once == qelhost::Once::many) continue;
        const std::string flag(f.name);
        auto sample = samples.find(flag);
        ASSERT_NE(sample, samples.end()) << flag << " is taken once: give it a row";
        for (const auto& [word, destination] : transports()) {
            const std::string location = destination.back();
            const Args first = given(flag, flag == "--location" ? location : sample->second.first, f.value);
            const Args second = given(flag, flag == "--location" ? location : sample->second.second, f.value);
            Args args = destination;
            if (f.once == qelhost::Once::command || f.once == qelhost::Once::package || f.once == qelhost::Once::key) {
                // Before the first --to and again for a destination: still one package, one command.
                args = first;
                args.insert(args.end(), destination.begin(), destination.end());
            }
            args.insert(args.end(), sample->second.before.begin(), sample->second.before.end());
            if (args.front() != flag) args.insert(args.end(), first.begin(), first.end());
            args.insert(args.end(), second.begin(), second.end());
            if (sample->second.before.empty()) args.insert(args.end(), {"--text-file", notes});
            rows.push_back({flag + " is given twice", args});
            // Two destinations, each giving it once: the package has it once all the same.
            if (f.once == qelhost::Once::package) {
                Args two = destination;
                two.insert(two.end(), first.begin(), first.end());
                two.insert(two.end(), destination.begin(), destination.end());
                two.insert(two.end(), second.begin(), second.end());
                two.insert(two.end(), {"--text-file", notes});
                rows.push_back({flag + " is given twice", two});
            }
        }
    }
    expectRefused("publish", rows);
}

// A number is read whole and within its range, or refused naming the flag and the range: every
// numbered flag of every command and every numbered option of every transport.
TEST_F(QelhostOptionRule, EveryNumberPastItsRangeIsRefused) {
    const std::string notes = dir_ + "/notes.txt";
    auto past = [](long long least, long long most) {
        return std::vector<std::string>{std::to_string(most) + "0", "99999999999999999999999",
                                        least > -9223372036854775807LL ? std::to_string(least - 1) : "-99999999999999999999999",
                                        "1e3", "0x10", " 5", ""};
    };
    std::vector<std::pair<std::string, Args>> rows;
    for (const qelhost::FlagFacts& f : qelhost::publishFlagFacts()) {
        if (f.most == f.least) continue;
        for (const std::string& value : past(f.least, f.most))
            for (const auto& [word, destination] : transports()) {
                Args args = destination;
                args.insert(args.end(), {"--text-file", notes, std::string(f.name), value});
                rows.push_back({std::string(f.name), args});
            }
    }
    for (const auto& t : qelhost::publishTransports())
        for (const TransportOption& o : t.options) {
            if (o.most == o.least) continue;
            for (const std::string& value : past(o.least, o.most)) {
                Args args = transports()[0].second;
                for (const auto& [word, destination] : transports())
                    if (word == t.word) args = destination;
                if (t.word == "SHAREPOINT")
                    args = {"--to", "SHAREPOINT", "--option", "SITE_URL=" + server_.url("/s"),
                            "--option", "LIST_NAME=L", "--option", "COLLECTION_FOLDER=f"};
                args.insert(args.end(), {"--option", std::string(o.name) + "=" + value, "--text-file", notes});
                rows.push_back({std::string(o.name), args});
            }
        }
    expectRefused("publish", rows);

    std::vector<std::pair<std::string, Args>> retrieveRows;
    for (const auto& t : qelhost::retrieveTransports())
        for (const TransportOption& o : t.options) {
            if (o.most == o.least) continue;
            ASSERT_EQ(t.word, "FROM_QUEUE") << "a numbered option of another transport: give it a location here";
            for (const std::string& value : past(o.least, o.most))
                retrieveRows.push_back({std::string(o.name), {"--from", "QUEUE", "--location", "mqseries://QM/Q", "--option",
                                                              std::string(o.name) + "=" + value, "--into", dir_ + "/out/r"}});
        }
    ASSERT_FALSE(retrieveRows.empty());
    expectRefused("retrieve", retrieveRows);

    std::vector<std::pair<std::string, Args>> queueRows;
    for (const qelhost::FlagFacts& f : qelhost::queueFlagFacts("define")) {
        if (f.most == f.least) continue;
        for (const std::string& value : past(f.least, f.most)) queueRows.push_back({std::string(f.name), {"define", "QM/R", std::string(f.name), value}});
    }
    for (const qelhost::FlagFacts& f : qelhost::queueFlagFacts("define"))
        queueRows.push_back({std::string(f.name), f.value == qelhost::FlagValue::kNone
                                                      ? Args{"define", "QM/R", std::string(f.name), std::string(f.name)}
                                                      : Args{"define", "QM/R", std::string(f.name), "5", std::string(f.name), "6"}});
    ASSERT_FALSE(queueRows.empty());
    expectRefused("queue", queueRows);
    qhtest::Result list = qhtest::run({"queue", "list", "QM"}, env_, dir_ + "/logs");
    EXPECT_EQ(list.out, "Q max-length 4194304\n") << "a refused define defined QM/R";
}

// A text a package archive cannot hold is refused naming its flag and the limit wherever the
// package goes into an archive: an ARCHIVE destination, or any transport in archive mode.
TEST_F(QelhostOptionRule, TextsPastTheArchiveLimitsAreRefused) {
    const std::string notes = dir_ + "/notes.txt", page = dir_ + "/page.html";
    std::string properties;
    for (int i = 0; i < 8000; ++i) properties += "P" + std::to_string(i) + "=1 ";
    const std::string big(65536, 'd');
    struct Text {
        Args args;
        std::string says;
    };
    const Text texts[] = {
        {{"--description", big, "--text-file", notes}, "--description is 65536 bytes long; a package archive keeps at most 65507 bytes"},
        {{"--properties", properties, "--text-file", notes}, "--properties is " + std::to_string(properties.size()) + " bytes long; a package archive keeps at most 60000"},
        {{"--nested", "n", "--description", big, "--text-file", notes, "--end-nested"}, "--description is 65536 bytes long"},
        {{"--text-file", notes, "--entry-description", big}, "--entry-description is 65536 bytes long; a package archive keeps at most 65023"},
        {{"--text-file", notes, "--entry-properties", properties}, "--entry-properties is"},
        {{"--html", page, "--url", "http://h/" + std::string(60000, 'u'), "--entry-description", std::string(6000, 'd')},
         "--url is 60009 bytes long"},
    };
    std::vector<std::pair<std::string, Args>> rows;
    for (const Text& t : texts)
        for (const auto& [word, destination] : transports()) {
            Args args = destination;
            if (word != "ARCHIVE") args.push_back("--archive-mode");
            args.insert(args.end(), t.args.begin(), t.args.end());
            rows.push_back({t.says, args});
        }
    expectRefused("publish", rows);
}
