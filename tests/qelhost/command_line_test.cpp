// The command lines: a mistake is named in one line with where the usage is, the exit code is 2
// and nothing is written; help after any command prints its usage and does nothing else.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/usage.h"
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

// Runs qelhost with given command lines and checks the exit code, the messages and the files left
// behind. Each test has a new folder with two small input files, a place for the runs' logs, and
// an out folder that refused commands must leave empty. Refusals are tables of arguments with a
// piece of the expected message; expectRefused runs a whole table and holds all results to one
// form, while help and successful runs are checked in the tests themselves. The cases of a table
// share the folder, so a test makes its extra files before the call, and runs that write to out
// come after the tables.
class QelhostCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so afterwards the same string holds the folder's
        // real name.
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-cmd-XXXXXX";
        // A fatal failure here keeps the test body from running. dir_ is set only after success,
        // so TearDown has no half-made name to remove.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/logs");
        // Kept apart from the logs, because a refused command is judged by this folder being
        // empty.
        fs::create_directories(dir_ + "/out");
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        std::ofstream(dir_ + "/page.html") << "<p>hi</p>\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The arguments come without the command's name, and the expected text is a part of the
    // message, not the whole of it.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The cases run side by side: a refused command line changes nothing (TMPDIR included: no
    // work folder is made).
    void expectRefused(const char* command, const std::vector<Case>& cases) {
        std::vector<std::vector<std::string>> argsList;
        for (const auto& c : cases) {
            argsList.push_back(c.args);
            // The command goes in front, so the first of the case's own arguments is at index 1;
            // that one labels the failures below.
            argsList.back().insert(argsList.back().begin(), command);
        }
        // Made here so that TMPDIR names a real folder. A work folder made by one of the runs and
        // left there would show up in the listing afterwards.
        fs::create_directories(dir_ + "/tmp");
        std::vector<qhtest::Result> results = qhtest::runAll(argsList, {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const qhtest::Result& r = results[i];
            std::string shown = argsList[i].size() > 1 ? argsList[i][1] : "";
            // EXPECT throughout this loop, so that one wrong message does not hide the results of
            // the cases after it.
            EXPECT_EQ(r.exitCode, 2) << shown << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in:\n" << r.err;
            const std::string prefix = std::string("qelhost ") + command + ": ";
            const std::string tail = std::string("\nsee qelhost help ") + command + "\n";
            // Searching backwards from position 0 can match at position 0 alone, so this tests how
            // the text begins.
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            // The size is compared first: if the text were shorter than the tail, the subtraction
            // would wrap round. It also has to be longer, so a message without any words of its
            // own fails.
            EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
                << "one line and where the usage is:\n" << r.err;
            // One newline ends the message and one ends the hint. A newline from an argument
            // printed as it is would make three, so control characters have to be shown in escaped
            // form.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            // All runs have ended by now, so a file left by one of them fails this check under
            // every case's label; the text printed does not tell which run wrote it.
            EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty()) << c.says;
            EXPECT_TRUE(qhtest::listing(dir_ + "/tmp").empty()) << c.says;
        }
    }
    std::string dir_;
};

}  // namespace

// Mistakes in the form of a publish command. A destination is named by its number, counted from 1,
// and its transport, so that it can be found in a line with several.
TEST_F(QelhostCommandLine, PublishMistakesAreNamedWithTheUsage) {
    const std::string notes = dir_ + "/notes.txt";
    const std::string page = dir_ + "/page.html";
    // The option follows --to and so belongs to that destination; options before the first --to
    // are common to all.
    const std::vector<std::string> to = {"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out"};
    // Works on a copy, so each case starts from the same good destination and adds its one
    // mistake.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = to;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Transport words and option names are taken in any case and reported in upper case: webdav
    // comes back as WEBDAV and if_exists as IF_EXISTS, while the bad value "updates" is shown as
    // typed. A common option is still checked against the destination it reaches, and the message
    // adds that it was given before the first --to. Where a place takes several options, giving
    // some of them is not enough: SITE_URL without LIST_NAME gets the same message as neither.
    expectRefused("publish", {
        {{"--text-file", notes, "--to"}, "--to needs a value"},
        {with({"--text-file", notes, "--frobnicate"}), "unknown argument --frobnicate"},
        {{"--location", dir_ + "/out", "--to", "ARCHIVE"}, "--location belongs to a destination"},
        {{"--to", "CARRIER-PIGEON", "--text-file", notes}, "unknown transport CARRIER-PIGEON"},
        {with({"--option", "=x", "--text-file", notes}), "--option takes NAME=VALUE or NAME"},
        {with({"--option", "HTTP_PASSWORD_FROM_ENV=QEL_NO_SUCH_VARIABLE", "--text-file", notes}),
         "HTTP_PASSWORD_FROM_ENV: the environment variable QEL_NO_SUCH_VARIABLE is not set"},
        {with({"--mode", "bogus", "--text-file", notes}), "--mode bogus: the mode is none of archive or collection"},
        {with({"--reference", "FOO=bar"}), "--reference FOO=bar: the kind FOO is none of HTML, DATASET, TEXT"},
        {with({"--option", "NO_SUCH=1", "--text-file", notes}),
         "destination 1 (--to ARCHIVE): the option NO_SUCH is not one that ARCHIVE takes (it takes ARCHIVE_PATH, "},
        {{"--option", "IF_EXISTS=UPDATE", "--to", "ARCHIVE", "--text-file", notes},
         "destination 1 (--to ARCHIVE), given before the first --to: the option IF_EXISTS is not one that ARCHIVE takes"},
        {{"--to", "WEBDAV", "--location", "http://h/x", "--option", "if_exists=updates", "--text-file", notes},
         "destination 1 (--to WEBDAV): IF_EXISTS=updates: the value is none of NOREPLACE, UPDATE or UPDATEANY"},
        {{"--to", "webdav", "--text-file", notes},
         "destination 1 (--to WEBDAV) needs --location URL, or the option COLLECTION_URL or PARENT_URL"},
        {{"--to", "SHAREPOINT", "--location", "http://h/x", "--text-file", notes},
         "SHAREPOINT takes no --location: give the options SITE_URL, LIST_NAME and COLLECTION_FOLDER or PARENT_FOLDER"},
        {{"--to", "SHAREPOINT", "--text-file", notes}, "destination 1 (--to SHAREPOINT) needs the options SITE_URL, LIST_NAME"},
        {{"--to", "SHAREPOINT", "--option", "SITE_URL=http://h/s", "--option", "COLLECTION_FOLDER=f", "--text-file", notes},
         "destination 1 (--to SHAREPOINT) needs the options SITE_URL, LIST_NAME"},   // a part alone is no place
        {{"--to", "QUEUE", "--option", "QUEUE_SYSTEM=WEBSPHERE", "--option", "QUEUE_MANAGER=M", "--text-file", notes},
         "destination 1 (--to QUEUE) needs --location URL, or the options QUEUE_SYSTEM and QUEUE_NAME"},
        {{"--to", "QUEUE", "--option", "CORRELATIONID=x", "--text-file", notes},
         "destination 1 (--to QUEUE) needs --location URL, or the options QUEUE_SYSTEM and QUEUE_NAME"},
        {{"--to", "SHAREPOINT", "--option", "SITE_URL=ftp://h/s", "--option", "LIST_NAME=L", "--text-file", notes},
         "SITE_URL=ftp://h/s: the value is not an http:// or https:// URL"},
        {with({"--location", dir_ + "/out", "--location", dir_, "--text-file", notes}),
         "--location is given twice for one destination (" + dir_ + "/out and " + dir_ + "); give it once"},
        {with({"--library", "L", "--text-file", notes}), "--library takes LIBREF=DIR"},
        {with({"--dataset", "CLASS"}), "--dataset takes LIBREF.MEMBER"},
        {with({"--mddb", "L."}), "--mddb takes LIBREF.MEMBER"},
        {with({"--mime", "text/plain", "--text-file", notes}), "--mime needs an entry before it"},
        {with({"--html-body", page}), "an --html-... piece needs an --html entry before it"},
        {with({"--html", page, "--folder", "a/b"}), "--folder of an --html entry must be one folder name: a/b"},
        {with({"--end-nested"}), "--end-nested without --nested"},
        {with({"--nested", "--text-file", notes}), "--nested without --end-nested"},
        {{"--text-file", notes}, "--to WORD is required"},
    });
}

// Every location and option of every destination is checked before the first destination is
// written: an ARCHIVE destination before a refused one gets nothing either.
TEST_F(QelhostCommandLine, EveryDestinationIsCheckedBeforeAnyIsWritten) {
    // The input file is good in all cases, so the refusals come from the destinations and not from
    // the entry.
    const std::string notes = dir_ + "/notes.txt";
    const std::string out = dir_ + "/out";
    // Puts a complete ARCHIVE destination in front of the faulty part. If destinations were
    // checked one at a time, its archive would be in the out folder when the second was refused,
    // and expectRefused would find it there.
    auto after = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"--to", "ARCHIVE", "--location", out};
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"--text-file", notes});
        return args;
    };
    // One byte more than the 256 that the option holds.
    const std::string longId(257, 'c');
    // An option counts as given twice by what it means, not by how it is written: IF_EXISTS and
    // if_exists are one option, and so are NAME and ARCHIVE_NAME, in which case the message lists
    // both spellings. A place is also named once: --location with PARENT_URL, or a location that
    // ends in a file name together with ARCHIVE_NAME, is refused instead of one silently winning.
    // URLs are checked for scheme, blanks and a query, whether they come from --location or from
    // COLLECTION_URL.
    expectRefused("publish", {
        {after({"--to", "WEBDAV", "--location", "ftp://h/x"}),
         "destination 2 (--to WEBDAV): --location ftp://h/x: the URL cannot be used: it must begin with http:// or https://"},
        {after({"--to", "WEBDAV", "--location", "h/dav/x"}), "--location h/dav/x: the URL cannot be used: it must begin"},
        {after({"--to", "WEBDAV", "--location", "http://h/da v"}), "the URL cannot be used: it holds a blank"},
        {after({"--to", "WEBDAV", "--option", "COLLECTION_URL=http://h/x?y"}),
         "COLLECTION_URL=http://h/x?y: the URL cannot be used: it holds a query or fragment"},
        {after({"--to", "WEBDAV", "--location", "http://h/x", "--option", "IF_EXISTS=UPDATE", "--option",
                "if_exists=NOREPLACE"}),
         "destination 2 (--to WEBDAV): the option IF_EXISTS is given twice; give it once"},
        {after({"--to", "WEBDAV", "--location", "http://h/x", "--option", "PARENT_URL=http://h/"}),
         "--location http://h/x and the option PARENT_URL both name where the package goes"},
        {after({"--to", "QUEUE", "--location", "queue://QM/Q"}), "a queue URL begins with mqseries://"},
        {after({"--to", "QUEUE", "--location", "mqseries://QM/Q", "--option", "CORRELATIONID=" + longId}),
         "the option CORRELATIONID is 257 bytes long; it holds at most 256"},
        {{"--to", "ARCHIVE", "--location", out, "--option", "ARCHIVE_NAME", "--text-file", notes},
         "the option ARCHIVE_NAME needs a value (--option ARCHIVE_NAME=NAME)"},
        {{"--to", "ARCHIVE", "--location", out + "/mine.qpk", "--option", "ARCHIVE_NAME=other", "--text-file", notes},
         "--location " + out + "/mine.qpk and the option ARCHIVE_NAME both name where the package goes"},
        {{"--option", "NAME=a", "--option", "ARCHIVE_NAME=b", "--to", "ARCHIVE", "--location", out, "--text-file", notes},
         "given before the first --to: the option ARCHIVE_NAME is given twice (as NAME and ARCHIVE_NAME)"},
        {{"--to", "ARCHIVE", "--location", "sftp://h/x", "--text-file", notes}, "the scheme sftp: is none that ARCHIVE reads"},
        {{"--to", "ARCHIVE", "--location", out, "--option", "UUID=1234", "--text-file", notes},
         "UUID=1234: the value is not an id of 8-4-4-4-12 hexadecimal digits"},
        {{"--to", "SHAREPOINT", "--option", "SITE_URL=http://h/s", "--option", "LIST_NAME=L", "--option",
          "COLLECTION_FOLDER=f", "--option", "FILE_ISA=big", "--text-file", notes},
         "FILE_ISA=big: the option FILE_ISA takes a whole number from 1 to 2147483647 of bytes"},
        {after({"--expiration", "tomorrow"}), "--expiration tomorrow: the value is not a number of seconds"},
    });
    // The other command applies the same limits: 257 bytes are too many for its CORRELATIONID, and
    // its URL needs the same scheme. The folder for the result lies inside out, so making it
    // before the refusal would be noticed.
    expectRefused("retrieve", {
        {{"--from", "FROM_QUEUE", "--location", "mqseries://QM/Q", "--option", "QUEUE_TIMEOUT=abc", "--into", out + "/r"},
         "QUEUE_TIMEOUT=abc: the option QUEUE_TIMEOUT takes a whole number from -2147483648 to 2147483647 of seconds"},
        {{"--from", "FROM_QUEUE", "--location", "mqseries://QM/Q", "--option", "CORRELATIONID=" + longId, "--into",
          out + "/r"},
         "the option CORRELATIONID is 257 bytes long; it holds at most 256"},
        {{"--from", "FROM_WEBDAV", "--location", "h/dav/x", "--into", out + "/r"},
         "--location h/dav/x: the URL cannot be used: it must begin with http:// or https://"},
        {{"--from", "FROM_ARCHIVE", "--location", out + "/x.qpk", "--option", "FTP_USER=a", "--option", "FTP_USER=b",
          "--into", out + "/r"},
         "the option FTP_USER is given twice; give it once"},
    });
}

// Every mistake that needs no server to be found is found before anything is sent, as a usage
// error: the files, folders and names the entries give, the values of the options, the place of
// an ARCHIVE destination, the data sets named.
TEST_F(QelhostCommandLine, EveryMistakeFoundWithoutAServerIsAUsageError) {
    const std::string out = dir_ + "/out";
    const std::string notes = dir_ + "/notes.txt";
    std::ofstream(dir_ + "/a.csv") << "id,zip\n1,00501\n";
    // Serves two cases: as a folder given where a file is wanted, and as the home of a second
    // a.csv whose data set would get the same name as the first.
    fs::create_directories(dir_ + "/b");
    std::ofstream(dir_ + "/b/a.csv") << "id\n1\n";
    // The length is given because a plain literal would end at the NUL. The message counts from 0,
    // so the NUL after "a" is at byte 1.
    std::ofstream(dir_ + "/nul.txt") << std::string("a\0b", 3);
    std::ofstream(dir_ + "/late-nul.txt") << std::string(70000, 'a') + std::string("\0b", 2);   // past the first read
    const std::string csv = dir_ + "/a.csv";
    // A loopback address: a run that went on to connect would stay on this machine and would not
    // print the message expected.
    const std::string dav = "http://127.0.0.1:1/dav/pkg";
    auto archive = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"--to", "ARCHIVE", "--location", out};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Files are opened and looked into before anything is written. The second NUL comes after
    // 70000 letters and is reported at byte 70000, so the check reads to the end of the file.
    // NAME=.. is reported as ARCHIVE_NAME=.., the option it stands for. The two a.csv files differ
    // in path but not in the data set name made from them, and the message names the earlier one.
    // LIMIT=2000000 is one above the highest value taken.
    expectRefused("publish", {
        {{"--to", "ARCHIVE", "--text-file", notes}, "destination 1 (--to ARCHIVE) needs --location PATH, or the option ARCHIVE_PATH"},
        {archive({"--option", "ARCHIVE_NAME=a/b", "--text-file", notes}), "ARCHIVE_NAME=a/b: an archive name is a file name"},
        {archive({"--option", "NAME=..", "--text-file", notes}), "ARCHIVE_NAME=..: an archive name is a file name"},
        {{"--to", "ARCHIVE", "--location", dir_ + "/none/", "--text-file", notes},
         "the ARCHIVE_PATH folder " + dir_ + "/none/ does not exist"},
        {archive({"--option", "DEBUG", "--text-file", notes}), "the option DEBUG traces the exchange with an ftp://"},
        {archive({"--library", "L=" + dir_ + "/nolib", "--dataset", "L.X"}),
         "--library L=" + dir_ + "/nolib: the folder " + dir_ + "/nolib does not exist"},
        {archive({"--dataset", "WORK.NOSUCH"}), "--dataset WORK.NOSUCH: the library WORK holds no data set NOSUCH"},
        {archive({"--file", dir_ + "/missing.bin"}), "--file " + dir_ + "/missing.bin: No such file or directory"},
        {archive({"--viewer", dir_ + "/b"}), "--viewer " + dir_ + "/b: this is a folder, not a file"},
        {archive({"--text-file", dir_ + "/nul.txt"}), "holds a NUL byte (at byte 1)"},
        {archive({"--text-file", dir_ + "/late-nul.txt"}), "holds a NUL byte (at byte 70000)"},
        {archive({"--csv", dir_ + "/missing.csv"}), "--csv " + dir_ + "/missing.csv: No such file or directory"},
        {archive({"--csv", csv, "--encoding", "no-such-encoding"}), "--encoding no-such-encoding: the encoding is not known"},
        {archive({"--csv", csv, "--dest-name", "9bad"}), "--dest-name 9bad is not a data set name"},
        {archive({"--csv", csv, "--csv", dir_ + "/b/a.csv"}), "its data set would be named a as that of --csv " + csv},
        {archive({"--csv", csv, "--text-columns", "postcode"}), "has no column named postcode to be read as text"},
        {archive({"--text-file", notes, "--text-columns", "zip"}), "--text-columns applies to the --csv before it"},
        {{"--to", "WEBDAV", "--location", dav, "--option", "VIEWER_NAME=FILENAME:" + dir_ + "/none.html", "--text-file", notes},
         "VIEWER_NAME=FILENAME:" + dir_ + "/none.html: No such file or directory"},
        {{"--to", "WEBDAV", "--location", dav, "--option", "TEXT_VIEWER_NAME=" + notes, "--text-file", notes},
         "a viewer is given as FILENAME:PATH (a template file) or FILEREF:NAME"},
        {{"--to", "QUEUE", "--location", "mqseries://QM/Q", "--option", "LIMIT=2000000", "--text-file", notes},
         "LIMIT=2000000: the option LIMIT takes a whole number from 0 to 1999999"},
    });
    // The location is a local file, and DEBUG has an effect only for an archive fetched from a
    // server.
    expectRefused("retrieve", {
        {{"--from", "FROM_ARCHIVE", "--location", out + "/x.qpk", "--option", "DEBUG", "--into", out + "/r"},
         "the option DEBUG traces the exchange with an ftp://, http:// or https:// archive location"},
    });
    // A file it may not read is named so, not as missing: run as another user where this one
    // reads every file.
    const std::string locked = dir_ + "/locked.bin";
    std::ofstream(locked) << "secret";
    // With no permission bits set even the owner is refused, but root is not, hence the change of
    // user below.
    fs::permissions(locked, fs::perms::none);
    // mkdtemp makes a folder that only its owner can enter. The other user needs the search bit to
    // get as far as the file, so that the refusal comes from the file itself.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
    std::vector<std::string> asOther;
    // The number is an unprivileged user and group, and the extra groups are dropped too. When the
    // tests do not run as root the list stays empty and qelhost is started directly.
    if (geteuid() == 0) asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    qhtest::Result r = qhtest::wait(qhtest::start({"publish", "--to", "ARCHIVE", "--location", "/tmp", "--file", locked},
                                                  {}, dir_ + "/logs", asOther));
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The whole text is compared, so neither a second message nor "No such file" can slip through.
    EXPECT_EQ(r.err, "qelhost publish: --file " + locked + ": Permission denied\nsee qelhost help publish\n");
}


// Both commands follow one rule: a mistake that can be known before anything is read or sent (a
// flag given twice, an option the transport needs, a value no server takes, a modifier that
// would do nothing) is a usage error; a server is never reached.
TEST_F(QelhostCommandLine, MistakesKnownBeforeAnythingIsSentAreUsageErrorsForBothCommands) {
    // A real listening port on this machine; its URLs go into the cases below, so any attempt to
    // connect is seen.
    qhtest::Listener server;
    // Without a port the URLs would lead nowhere, and the check that nobody connected would prove
    // nothing.
    ASSERT_GT(server.port, 0);
    const std::string notes = dir_ + "/notes.txt";
    const std::string into = dir_ + "/out/back";
    const std::string x = dir_ + "/x.qpk";
    std::ofstream(dir_ + "/a.csv") << "id\n1\n";
    const std::string csv = dir_ + "/a.csv";
    const std::vector<std::string> archive = {"--to", "ARCHIVE", "--location", dir_ + "/out"};
    // Takes the base by value, so adding to it leaves the shared lists unchanged.
    auto with = [&](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const std::vector<std::string> dav = {"--to", "WEBDAV", "--location", server.url("/dav/p")};
    // A modifier belongs to the entry before it. --allow-restricted is therefore refused after a
    // text file, which it cannot change, and also in front of the first entry. In "a=(x y) b" the
    // brackets make x y one value, which leaves b as a word without '='. The separator in a/b is
    // reported at byte 2, counted from 1. A line break in a user name is shown as \x0a, which
    // keeps the message to one line.
    expectRefused("publish", {
        {with(archive, {"--file", notes, "--options", "KEEP=A"}),
         "--options applies to the --dataset, --dataset-csv or --csv before it"},
        {with(archive, {"--text-file", notes, "--allow-restricted"}),
         "--allow-restricted applies to the --dataset, --dataset-csv or --csv before it"},
        {with(archive, {"--allow-restricted", "--csv", csv}), "--allow-restricted needs an entry before it"},
        {with(archive, {"--file", notes, "--url", "http://h/"}), "--url applies to the --html piece before it"},
        {with(archive, {"--csv", csv, "--encoding", ""}), "--encoding needs the name of an encoding"},
        {with(archive, {"--properties", "justaword", "--file", notes}), "--properties justaword: justaword is no NAME=VALUE"},
        {with(archive, {"--file", notes, "--entry-properties", "a=(x y) b"}), "b is no NAME=VALUE"},
        {with(archive, {"--properties", "a=", "--file", notes}), "a= is no NAME=VALUE"},
        {with(dav, {"--archive-mode", "--archive-name", "a/b", "--file", notes}),
         "--archive-name a/b: an archive's name is one name: it holds the folder separator '/' at byte 2"},
        {with(dav, {"--archive-mode", "--archive-name", "..", "--file", notes}), "--archive-name ..: an archive's name"},
        {with(dav, {"--option", "HTTP_USER=a\nb", "--file", notes}),
         "HTTP_USER=a\\x0ab: a user name holds no control character"},
        {{"--to", "ARCHIVE", "--location", server.url("/arc/"), "--option", "HTTP_USER=a\rb", "--file", notes},
         "HTTP_USER=a\\x0db: a user name holds no control character"},
    });
    // A flag counts as given even when its value is empty, so an empty --location followed by a
    // real one is still given twice. For SharePoint the message lists what is needed and then, in
    // brackets, which part is missing, so the two cases differ only there.
    expectRefused("retrieve", {
        {{"--from", "FROM_ARCHIVE", "--location", x, "--into", into, "--into", into + "2"},
         "--into is given twice (" + into + " and " + into + "2); give it once"},
        {{"--from", "FROM_ARCHIVE", "--location", x, "--location", x + "2", "--into", into}, "--location is given twice"},
        {{"--from", "FROM_ARCHIVE", "--from", "FROM_WEBDAV", "--location", x, "--into", into}, "--from is given twice"},
        {{"--location", "", "--from", "FROM_ARCHIVE", "--location", x, "--into", into}, "--location is given twice"},
        {{"--from", "FROM_SHAREPOINT", "--location", server.url("/site"), "--option", "COLLECTION_FOLDER=f", "--into", into},
         "FROM_SHAREPOINT needs the options LIST_NAME and COLLECTION_FOLDER (LIST_NAME is missing)"},
        {{"--from", "FROM_SHAREPOINT", "--location", server.url("/site"), "--option", "LIST_NAME=Docs", "--into", into},
         "(COLLECTION_FOLDER is missing)"},
        {{"--from", "FROM_WEBDAV", "--location", server.url("/dav/p"), "--option", "HTTP_USER=a\nb", "--into", into},
         "HTTP_USER=a\\x0ab: a user name holds no control character"},
        {{"--from", "FROM_ARCHIVE", "--location", server.url("/p.qpk"), "--option", "HTTP_USER=a\nb", "--into", into},
         "HTTP_USER=a\\x0ab: a user name holds no control character"},
    });
    // Asked once after both tables, so it covers every command line above that used the listener's
    // URL.
    EXPECT_FALSE(server.reached()) << "a refused command line reached the server";
    // What the refusals leave alone is taken: lists of values, quoted values, blanks around '='.
    qhtest::Result ok = qhtest::run(
        with(with({"publish"}, archive), {"--properties", "K=(a b) Q='x y' E = 1", "--csv", csv, "--options", "KEEP=id", "--allow-restricted"}),
        {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
    // This run comes last because it writes an archive into out, which the tables need empty. It
    // also uses the tmp folder that expectRefused has made.
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST_F(QelhostCommandLine, RetrieveMistakesAreNamedWithTheUsage) {
    // Lies inside out, so a result folder made by a refused command would fail the check for an
    // empty folder.
    const std::string into = dir_ + "/out/back";
    // Not created by the test: a command that tried to open the archive before checking its
    // arguments would complain about the file instead.
    const std::string x = dir_ + "/x.qpk";
    // A bare word is a valid way to give an option, so NOEQUALS is refused as an unknown name,
    // while "=x" has no name at all and is refused for its form. Required flags that are absent
    // are reported together in one line: with --into alone, both --from and --location are named.
    // An unknown flag is reported ahead of the required ones that are not there.
    expectRefused("retrieve", {
        {{"--location", x, "--into", into, "--from"}, "--from needs a value"},
        {{"--from", "FROM_ARCHIVE", "--location", x, "--option", "NOEQUALS", "--into", into},
         "the option NOEQUALS is not one that FROM_ARCHIVE takes (it takes HTTP_USER, "},
        {{"--from", "FROM_ARCHIVE", "--option", "=x", "--into", into}, "--option takes NAME=VALUE or NAME"},
        {{"--from", "FROM_ARCHIVE", "--location", x, "--option", "FTP_PASSWORD_FROM_FILE=" + dir_ + "/none", "--into", into},
         "FTP_PASSWORD_FROM_FILE: " + dir_ + "/none: No such file or directory"},
        {{"--from", "FROM_ARCHIVE", "--frobnicate"}, "unknown argument --frobnicate"},
        {{"--from", "FROM_ARCHIVE", "--into", into}, "--location TEXT is required"},
        {{"--into", into}, "--from WORD, --location TEXT are required"},
        {{"--from", "FROM_NOWHERE", "--location", x, "--into", into}, "unknown transport FROM_NOWHERE"},
        {{"--from", "FROM_ARCHIVE", "--location", x, "--option", "HTTP_PROXY_URL=ftp://p/", "--into", into},
         "HTTP_PROXY_URL=ftp://p/: the value is not an http:// or https:// URL"},
    });
    // Asking for help wins over the flags that are missing here: this line has neither --location
    // nor --into.
    qhtest::Result help = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "-h"}, {}, dir_ + "/logs");
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("usage: qelhost retrieve"), std::string::npos) << help.out;
}

// --help after any command, and help COMMAND, print that command's usage on standard output and
// do nothing else: `queue define --help` defines no queue named --help.
TEST_F(QelhostCommandLine, HelpAfterAnyCommandPrintsItsUsageAndChangesNothing) {
    // The folder is named but not created, so its existence afterwards would show that a command
    // wrote to the store.
    const std::vector<std::string> store = {"QEL_QUEUE_STORE=" + dir_ + "/store"};
    // Hides the fixture's type of the same name: here the arguments include the command, and the
    // text is what the output has to begin with.
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out", "--text-file", dir_ + "/notes.txt",
          "--help"},
         "usage: qelhost publish"},
        {{"retrieve", "--from", "FROM_ARCHIVE", "-h"}, "usage: qelhost retrieve"},
        {{"modules", "--help"}, "usage: qelhost modules"},
        {{"queue", "--help"}, "usage: qelhost queue define"},
        {{"queue", "define", "--help"}, "usage: qelhost queue define PATH"},
        {{"queue", "define", "QM/--help", "--help"}, "usage: qelhost queue define PATH"},
        {{"queue", "list", "--help"}, "usage: qelhost queue list"},
        {{"queue", "browse", "QM/Q", "--help"}, "usage: qelhost queue browse"},
        {{"queue", "clean", "--help"}, "usage: qelhost queue clean"},
        {{"help", "queue", "define"}, "usage: qelhost queue define PATH"},
        {{"help", "publish"}, "usage: qelhost publish"},
        {{"help", "modules"}, "usage: qelhost modules"},
        {{"help"}, "usage: qelhost COMMAND"},
        {{"--help"}, "usage: qelhost COMMAND"},
    };
    std::vector<std::vector<std::string>> argsList;
    for (const Case& c : cases) argsList.push_back(c.args);
    // The results are matched to the cases by index, in this loop and in the one for the mistakes
    // below.
    std::vector<qhtest::Result> results = qhtest::runAll(argsList, store, dir_ + "/logs");
    for (size_t i = 0; i < argsList.size(); ++i) {
        const Case& c = cases[i];
        const qhtest::Result& r = results[i];
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exitCode, 0) << shown << ": " << r.err;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << shown << ":\n" << r.out;
        // Help is an answer and not an error, so it goes to standard output alone.
        EXPECT_EQ(r.err, "") << shown;
    }
    // Checked after all the help runs, among them "queue define QM/--help --help", which gives a
    // usable path before the help flag.
    EXPECT_FALSE(fs::exists(dir_ + "/store")) << "a help defined a queue";
    EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty());

    // Every usage error names its mistake in one line and where the usage is.
    const std::vector<std::vector<std::string>> mistakes = {{"queue", "define"},
                                                            {"queue", "frob"},
                                                            {"queue", "list", "QM", "extra"},
                                                            {"queue", "define", "QM/Q", "--max-length", "many"},
                                                            {"queue", "define", "justone"},
                                                            {"queue", "define", "QM:Q"},
                                                            {"queue", "browse", "/Q"},
                                                            {"queue", "list", "QM/Q"},
                                                            {"modules", "extra"}};
    results = qhtest::runAll(mistakes, store, dir_ + "/logs");
    for (size_t i = 0; i < mistakes.size(); ++i) {
        const std::vector<std::string>& args = mistakes[i];
        const qhtest::Result& r = results[i];
        EXPECT_EQ(r.exitCode, 2) << args[1];
        // The text searched for stops after the command's name without a newline, so a hint that
        // goes on with a subcommand, such as "queue define", passes too.
        EXPECT_NE(r.err.find("\nsee qelhost help " + args[0]), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/store")) << "a refused command defined a queue";
    // Index 4 is the "justone" case, so a new mistake put in front of it moves this number.
    EXPECT_NE(results[4].err.find("PATH justone: it is not of the form MANAGER/QUEUE"), std::string::npos) << results[4].err;
    // A manager the store holds no queue of is named as a manager.
    qhtest::Result unknown = qhtest::run({"queue", "list", "NOSUCH"}, store, dir_ + "/logs");
    // Exit code 1, not 2: the command line is well formed, and it is the store that has no such
    // manager.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err.rfind("qelhost queue: the queue manager NOSUCH is not defined", 0), 0u) << unknown.err;

    // Help says enough to use each command: every flag of every queue subcommand, the limits of a
    // CSV file, how a foreign zip is read.
    const std::pair<std::vector<std::string>, std::vector<std::string>> enough[] = {
        {{"help", "queue"},
         {"queue define PATH", "--transactional", "--conversion", "--max-length N", "queue list [MANAGER]",
          "queue browse PATH", "leaving it as it is", "queue clean PATH", "removes from the queue"}},
        {{"help", "publish"},
         {"at most 2,000 columns", "at most 32,767 bytes", "at most 32 characters", "--text-columns", "5. and 1E5",
          "leading zeros", "KEEP=A B", "exit code 2", "LIMIT=N", "(refused for a"}},
        {{"help", "retrieve"}, {"when its name ends in .qpk", "failed: WORD LOCATION"}},
    };
    // Looks for key words, not whole sentences, so the help can be reworded as long as these facts
    // stay in it. The second argument is the command and labels a failure, so each row needs at
    // least two arguments.
    for (const auto& [args, words] : enough) {
        qhtest::Result h = qhtest::run(args, {}, dir_ + "/logs");
        for (const std::string& w : words) EXPECT_NE(h.out.find(w), std::string::npos) << args[1] << " lacks " << w;
    }

    // An unknown command, or help on one, names it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"foo"}, {"help", "foo"}}) {
        // The two forms get the same message: "foo" as a command, and "foo" as the subject of
        // help.
        qhtest::Result r = qhtest::run(args, {}, dir_ + "/logs");
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("unknown command foo (the commands are publish, retrieve, queue, modules and help)"),
                  std::string::npos)
            << r.err;
    }
}

// What no transport can carry as it is given, or carries bent, is refused before anything is
// sent, naming the flag: a name that is no single name or no folder below the package's top, a
// flag of archive mode without it, an option the transport or the mode cannot take (refused
// before an earlier destination is written), a package without entries, two entries of one name.
TEST_F(QelhostCommandLine, WhatATransportCannotCarryIsRefusedBeforeAnythingIsSent) {
    const std::string notes = dir_ + "/notes.txt";
    const std::string out = dir_ + "/out";
    // The same file name in another folder and with other contents: entries clash by the name they
    // are stored under, not by their path.
    fs::create_directories(dir_ + "/sub");
    std::ofstream(dir_ + "/sub/notes.txt") << "other\n";
    // A list with one path in it, for the --file-list cases.
    std::ofstream(dir_ + "/list") << notes << "\n";
    const std::vector<std::string> archive = {"--to", "ARCHIVE", "--location", out};
    // Loopback addresses, here and for the site below, so a run that was not refused would not
    // leave this machine.
    const std::vector<std::string> dav = {"--to", "WEBDAV", "--location", "http://127.0.0.1:1/dav/p"};
    const std::vector<std::string> site = {"--to", "SHAREPOINT", "--option", "SITE_URL=http://127.0.0.1:1/s", "--option",
                                           "LIST_NAME=L", "--option", "COLLECTION_FOLDER=f"};
    // The inner call can be nested: with(with(a, b), c) adds a second destination and then the
    // entries.
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Long values are one step over their limit: 256 letters against 255 for a file name, 65536
    // against 65,535 for a reference. A file name may hold neither kind of separator, so a\b is
    // refused at byte 2, while a folder may be a path as long as no part is empty, "." or "..".
    // What a transport takes depends on the mode: IF_EXISTS=update is good for WEBDAV in
    // collection mode and refused for a whole archive, where it is reported in upper case.
    expectRefused("publish", {
        {with(archive, {"--text-file", notes, "--dest-name", ".."}), "--dest-name ..: a file name is one name"},
        {with(archive, {"--text-file", notes, "--dest-name", ""}), "--dest-name needs a file name"},
        {with(archive, {"--text-file", notes, "--dest-name", std::string(256, 'n')}),
         "a file name is one name: it is longer than 255 bytes"},
        {with(archive, {"--text-file", notes, "--dest-name", "a\\b"}),
         "--dest-name a\\b: a file name is one name: it holds the folder separator '\\' at byte 2 (give a folder with --folder)"},
        {with(archive, {"--text-file", notes, "--folder", "a//b"}), "--folder a//b: a folder in a package is a relative path"},
        {with(archive, {"--text-file", notes, "--folder", "./a"}), "--folder ./a: a folder in a package is a relative path"},
        {with(archive, {"--text-file", notes, "--folder", "../x"}), "--folder ../x: a folder in a package is a relative path"},
        {with(archive, {"--text-file", notes, "--folder", "/abs"}), "--folder /abs: a folder in a package is a relative path"},
        {with(archive, {"--nested", "a/b", "--text-file", notes, "--end-nested"}),
         "--nested a/b: a nested package's name is one name"},
        {with(dav, {"--archive-mode", "--archive-name", "a\nb", "--text-file", notes}),
         "--archive-name a\\x0ab: an archive's name holds a control character"},
        {with(archive, {"--file-list", dir_ + "/sub"}), "--file-list " + dir_ + "/sub: this is a folder, not a file"},
        {archive, "the package has no entry"},
        {with(archive, {"--text-file", notes, "--file", dir_ + "/sub/notes.txt"}),
         "--file " + dir_ + "/sub/notes.txt is stored under the name notes.txt, as --text-file " + notes + " is"},
        {with(archive, {"--archive-name", "zz", "--text-file", notes}),
         "--archive-name names the archive of --mode archive: give --archive-mode with it"},
        {with({"--to", "QUEUE", "--location", "mqseries://QM/Q", "--option", "ARCHIVE_SELECT=2"}, {"--text-file", notes}),
         "ARCHIVE_SELECT in collection mode is not one that QUEUE takes"},
        {with(dav, {"--archive-mode", "--option", "IF_EXISTS=update", "--text-file", notes}),
         "destination 1 (--to WEBDAV): IF_EXISTS=UPDATE in archive mode is not one that WEBDAV takes: a package archive is "
         "published whole"},
        {with(site, {"--mode", "archive", "--option", "IF_EXISTS=UPDATEANY", "--text-file", notes}),
         "IF_EXISTS=UPDATEANY in archive mode is not one that SHAREPOINT takes"},
        {with(with(archive, {"--to", "QUEUE", "--location", "mqseries://QM/Q"}), {"--return-location", "--text-file", notes}),
         "destination 2 (--to QUEUE): --return-location is not one that QUEUE takes"},
        // A modifier after an entry it would not change does nothing: refused, as --options is.
        {with(archive, {"--viewer", notes, "--dest-name", "v.html"}),
         "--dest-name applies to the --file, --text-file, --file-list or --csv before it, not to the entry before it"},
        {with(archive, {"--reference", "http://h/x", "--dest-name", "r"}), "--dest-name applies to the --file"},
        {with(archive, {"--html", notes, "--dest-name", "h.html"}), "--dest-name applies to the --file"},
        {with(archive, {"--reference", "http://h/x", "--folder", "sub"}),
         "--folder applies to the --file, --text-file, --file-list or --html before it, not to the entry before it"},
        {with(archive, {"--reference", "TEXT=" + std::string(65536, 'r')}), "a reference holds at most 65,535 bytes"},
        // What a transport's row says it does not carry in the mode.
        {with({"--to", "QUEUE", "--location", "mqseries://QM/Q"}, {"--text-file", notes, "--folder", "sub"}),
         "destination 1 (--to QUEUE): --folder after --file, --text-file or --file-list in collection mode is not one "
         "that QUEUE takes"},
        {with(dav, {"--file-list", dir_ + "/list", "--folder", "sub"}), "--folder after --file, --text-file or --file-list"},
        {with(site, {"--dataset", "WORK.X", "--options", "OBS=1", "--text-file", notes}),
         "--options after --dataset in collection mode is not one that SHAREPOINT takes"},
        {with({"--to", "QUEUE", "--location", "mqseries://QM/Q", "--archive-mode", "--option", "ARCHIVE_SELECT=2"},
              {"--text-file", notes}),
         "ARCHIVE_SELECT=2 in archive mode is not one that QUEUE takes: the reference archive names the package archive"},
    });
    // In archive mode an ARCHIVE destination's archive is named by --archive-name when it names
    // none itself.
    qhtest::Result named = qhtest::run({"publish", "--to", "ARCHIVE", "--location", out, "--archive-mode", "--archive-name",
                                        "zz", "--text-file", notes},
                                       {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
    // Runs after the table, which needs out empty, and is the good counterpart to the
    // --archive-name case refused there without archive mode.
    EXPECT_EQ(named.exitCode, 0) << named.err;
    // The ending .qpk is added to the bare name zz, and standard output holds this one line and
    // nothing else.
    EXPECT_EQ(named.out, "written: ARCHIVE " + out + "/zz.qpk\n");
}

// The help lists every flag of every command from the table its command line is read by, and
// what each transport cannot carry.
TEST_F(QelhostCommandLine, TheHelpListsEveryFlagOfItsTable) {
    // The text comes from the program and the flags from the table built into this test, so a flag
    // that is added to the table but does not appear in the help fails here.
    qhtest::Result publish = qhtest::run({"help", "publish"}, {}, dir_ + "/logs");
    // The newline and two blanks in front mean that the flag has to begin a line of the list; a
    // mention inside a sentence does not count. A flag that takes a value has to be followed by
    // its form, one blank apart.
    for (const qelhost::FlagFacts& f : qelhost::publishFlagFacts())
        EXPECT_NE(publish.out.find("\n  " + std::string(f.name) + (f.form.empty() ? "" : " " + std::string(f.form))),
                  std::string::npos)
            << f.name;
    // One sample for each way a limit is worded: refused in a mode or at all, taken, or sent with
    // a note. They are matched letter by letter, so rewording the help means changing them too.
    for (const char* rule : {"--return-location: refused, the queue transport hands back no place it wrote",
                             "--folder after --file, --text-file or --file-list in collection mode: refused",
                             "--return-location in collection mode: taken,",
                             "--option IF_EXISTS=UPDATE in archive mode: refused", "--nested in collection mode: sent with a note",
                             "(SCHEME: mqseries, mqseries-c or msmq)"})
        EXPECT_NE(publish.out.find(rule), std::string::npos) << rule;
    qhtest::Result queue = qhtest::run({"help", "queue", "define"}, {}, dir_ + "/logs");
    // Only the name is looked for here, not the form of its value.
    for (const qelhost::FlagFacts& f : qelhost::queueFlagFacts("define"))
        EXPECT_NE(queue.out.find("\n  " + std::string(f.name)), std::string::npos) << f.name;
}
