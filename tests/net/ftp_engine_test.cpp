// The host's FTP file engine against pyftpdlib: listing, binary read and write, the delete
// command, and what it refuses.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include "common/host_services.h"
#include "host/ftp/ftp_engine.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/peer_servers.h"
#include "tests/peers/watchdog.h"

using namespace nettest;

namespace {

// Drives the host's FTP engine on two levels against a local server: directly through openFile,
// listDirectory and closeFile with an FtpSettings, and through the host's fileref calls, where the
// settings come from an option text. Results are checked in the server's folder on disk, not only
// by the status. A server command set in the settings runs at the open and hands out no file. The
// last test stands outside the fixture and starts a server of its own, one with an unusable data
// port.
class FtpEngineTest : public HostTest {
protected:
    static peers::FtpServer* ftp;
    static void SetUpTestSuite() {
        peers::startPeer(ftp);
    }
    static void TearDownTestSuite() {
        peers::stopPeer(ftp);
    }
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_NE(ftp, nullptr) << "pyftpdlib did not start";
        std::filesystem::create_directories(ftp->root + "/pub");
    }
    // An empty password stands for the server's real one, so this helper cannot be used to try a
    // login with an empty password.
    qelftp::FtpSettings settings(const std::string& password = "") {
        qelftp::FtpSettings s;
        s.host = "127.0.0.1";
        s.port = ftp->port;
        s.user = ftp->user;
        s.password = password.empty() ? ftp->password : password;
        s.directory = "pub";
        return s;
    }
    static FileOpenBlock block(int32_t mode) {
        FileOpenBlock b{};
        b.mode = mode;
        b.dataForm = kFileFormBinary;
        b.recordLength = 4096;
        b.recordForm = kFileRecordBinary;
        return b;
    }
};
peers::FtpServer* FtpEngineTest::ftp = nullptr;

TEST_F(FtpEngineTest, WriteReadListAndDelete) {
    std::string body = patternBytes(250000, 11);
    HostFile* f = nullptr;
    FileOpenBlock w = block(kFileOpenWrite);
    ASSERT_EQ(qelftp::openFile(settings(), "file one.qpk", &w, &f), 0u);
    // Writes in pieces of the block's record length: 250000 bytes make 61 pieces of 4096 and a
    // last one of 144, which std::min cuts to size.
    for (size_t at = 0; at < body.size(); at += 4096)
        ASSERT_EQ(f->write(f, body.data() + at, static_cast<int32_t>(std::min<size_t>(4096, body.size() - at))), 0u);
    // The file on the server is compared only after the close, since the upload is not complete
    // before it.
    ASSERT_EQ(qelftp::closeFile(f), 0u);
    EXPECT_TRUE(readFileOrMissing(ftp->root + "/pub/file one.qpk") == body);

    std::vector<std::string> names;
    ASSERT_EQ(qelftp::listDirectory(settings(), "", names), 0u);
    EXPECT_NE(std::find(names.begin(), names.end(), "file one.qpk"), names.end());

    FileOpenBlock r = block(kFileOpenRead);
    ASSERT_EQ(qelftp::openFile(settings(), "file one.qpk", &r, &f), 0u);
    std::string got;
    char buf[4096];
    for (;;) {
        int32_t n = 0;
        StatusCode st = f->read(f, buf, sizeof buf, &n);
        // Appended before the status is looked at, so bytes that come together with
        // VX_S_END_OF_DATA are not lost.
        got.append(buf, static_cast<size_t>(n));
        if (st == VX_S_END_OF_DATA) break;
        ASSERT_EQ(st, 0u);
    }
    EXPECT_EQ(qelftp::closeFile(f), 0u);
    EXPECT_TRUE(got == body);

    qelftp::FtpSettings del = settings();
    del.command = "DELE /pub/file one.qpk";
    EXPECT_EQ(qelftp::openFile(del, "", &r, &f), 0u);
    // f still held the pointer of the file closed above, so null here shows that openFile itself
    // cleared it.
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(std::filesystem::exists(ftp->root + "/pub/file one.qpk"));
    // Deleting it again: the server refuses the command.
    EXPECT_EQ(qelftp::openFile(del, "", &r, &f), VX_E_FTP_COMMAND);
}

TEST_F(FtpEngineTest, DebugTracesRedactThePassword) {
    LineJournal trace;
    Journal* saved = control()->kernel->journalParent;
    control()->kernel->journalParent = &trace;
    qelftp::FtpSettings s = settings();
    s.debug = true;
    std::vector<std::string> names;
    StatusCode st = qelftp::listDirectory(s, "", names);
    // Put back before the first assertion: ASSERT_EQ leaves the test at once, and the kernel would
    // keep a pointer to the local trace.
    control()->kernel->journalParent = saved;
    ASSERT_EQ(st, 0u);
    std::string all = trace.all();
    // The PASS line must be there in redacted form; a trace without it would also pass the check
    // that the password is absent.
    EXPECT_NE(all.find("PASS [redacted]"), std::string::npos) << all;
    EXPECT_NE(all.find("USER " + ftp->user), std::string::npos) << all;
    EXPECT_EQ(all.find(ftp->password), std::string::npos) << all;
}

TEST_F(FtpEngineTest, LoginMissingFileAndUnsafeValues) {
    std::vector<std::string> names;
    EXPECT_EQ(qelftp::listDirectory(settings("wrong"), "", names), VX_E_FTP_LOGIN);
    HostFile* f = nullptr;
    FileOpenBlock r = block(kFileOpenRead);
    EXPECT_EQ(qelftp::openFile(settings(), "absent.qpk", &r, &f), VX_E_NOT_FOUND);
    EXPECT_EQ(f, nullptr);
    qelftp::FtpSettings bad = settings();
    // Sent as it is, this would be two commands, and the second would remove "pub". The folder is
    // checked below to show that nothing of it ran.
    bad.command = "DELE x\r\nRMD pub";
    EXPECT_EQ(qelftp::openFile(bad, "", &r, &f), VX_E_FTP_OPTION);
    EXPECT_TRUE(std::filesystem::exists(ftp->root + "/pub"));
    // A line feed alone, in the file name this time, is refused just like the CR LF in the
    // command.
    EXPECT_EQ(qelftp::openFile(settings(), std::string("a\nb", 3), &r, &f), VX_E_FTP_OPTION);
}

TEST_F(FtpEngineTest, OptionsFromAFilerefOptionList) {
    // The option text the archive library builds, as the option parser hands it over.
    std::vector<std::pair<std::string, std::string>> pairs{
        {"HOST", "127.0.0.1"}, {"RECFM", "S"}, {"NONBYTE", ""}, {"CD", "pub"},
        {"PORT", "     " + std::to_string(ftp->port)}, {"DEBUG", ""}, {"PASS", ftp->password}, {"USER", ftp->user}};
    std::vector<FileOption> opts(pairs.size());
    std::vector<std::string> keep;
    // The options point into these strings. Without the reserve a push_back could move them, short
    // ones together with their characters, and leave earlier options with dangling pointers. Two
    // strings for each of the 8 pairs make 16.
    keep.reserve(pairs.size() * 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
        keep.push_back(pairs[i].first);
        keep.push_back(pairs[i].second);
        opts[i] = {};
        // The options form a linked list through the vector's own elements, which stay in place as
        // opts has its final size already. The last one ends the list with null.
        opts[i].next = i + 1 < pairs.size() ? &opts[i + 1] : nullptr;
        opts[i].name = keep[keep.size() - 2].data();
        opts[i].nameLength = static_cast<int32_t>(pairs[i].first.size());
        // Options without a value, such as NONBYTE and DEBUG, keep a null value and length 0.
        if (!pairs[i].second.empty()) {
            opts[i].value = keep.back().data();
            opts[i].valueLength = static_cast<int32_t>(pairs[i].second.size());
        }
    }
    qelftp::FtpSettings s;
    ASSERT_EQ(qelftp::settingsFromOptions(&opts[0], s), 0u);
    // The port was given with blanks in front of the digits, so these have to be skipped.
    EXPECT_EQ(s.port, ftp->port);
    EXPECT_EQ(s.directory, "pub");
    EXPECT_TRUE(s.debug);
    std::vector<std::string> names;
    EXPECT_EQ(qelftp::listDirectory(s, "", names), 0u);
    opts[0].value = keep[1].data();
    keep[1] = "evil\r\nhost";
    // Taken anew, because assigning the longer text may have moved the string's characters.
    opts[0].value = keep[1].data();
    opts[0].valueLength = static_cast<int32_t>(keep[1].size());
    qelftp::FtpSettings t;
    EXPECT_EQ(qelftp::settingsFromOptions(&opts[0], t), VX_E_FTP_OPTION);
}

// Filerefs of engine "FTP" through the host's fileref services: the options are parsed from an
// option text, freed right after the assignment, and the layer still opens, writes, reads,
// lists and runs the server command with what it kept.
TEST_F(FtpEngineTest, FilerefLayerRoutesEngineFtp) {
    // Turns an option text into an option list. Each parser call reports in used how many tokens
    // it took, and the loop moves the scanner on by as many. A parser failure or a used of 0 ends
    // the loop, which would otherwise stand still on the same token; what was parsed until then is
    // returned.
    auto parse = [&](const std::string& text) {
        HostScanner* sc = vxScannerCreate(host().session(), 1);
        vxScannerInit(sc);
        vxScanTextAdd(sc, text.data(), static_cast<int32_t>(text.size()));
        FileOptionList* list = nullptr;
        int32_t code = vxScanNext(sc, kScanFirst);
        while (code != kScanEnd && code != kScanStatementEnd) {
            int32_t used = 0;
            if (vxExtFileOptionsParse("        ", host().session(), "FTP     ", 4, sc, &used, &list) || used <= 0) break;
            for (int32_t i = 0; i < used; ++i) code = vxScanNext(sc, kScanNextToken);
        }
        vxScannerFree(sc);
        return list;
    };
    // Inside the quotes a doubled quote stands for a single one, so the login also checks that the
    // parser undoes the doubling.
    std::string login = " PORT=" + std::to_string(ftp->port) + " USER='" + ftp->user + "' PASS='ftp-pw''1'";
    auto assign = [&](const std::string& text, const std::string& path, char* ref) {
        FileOptionList* list = parse(text + login);
        // A fileref is 8 bytes padded with blanks and has no terminator, so it is reset by memcpy
        // and not as a C string.
        std::memcpy(ref, "        ", 8);
        StatusCode st = vxExtFilerefAssign(ref, host().session(), "FTP     ", path.data(), static_cast<int32_t>(path.size()),
                                           list);
        vxFileOptionsFree(list);   // the layer keeps its own copy
        return st;
    };
    std::string body = patternBytes(20000, 5);
    char ref[8];
    ASSERT_EQ(assign("HOST='127.0.0.1' RECFM=S NONBYTE CD='pub'", "layer.qpk", ref), 0u);
    HostFile* f = nullptr;
    FileOpenBlock w = block(kFileOpenWrite);
    ASSERT_EQ(vxExtFileOpen(&f, ref, host().session(), &w), 0u);
    // One write of 20000 bytes, well above the record length of 4096, so the layer must take more
    // than one record's worth at a time.
    ASSERT_EQ(f->write(f, body.data(), static_cast<int32_t>(body.size())), 0u);
    ASSERT_EQ(vxExtFileClose(f), 0u);   // the upload happens here
    EXPECT_TRUE(readFileOrMissing(ftp->root + "/pub/layer.qpk") == body);
    FileInfoText path{};
    // The path is the one given at the assignment; the CD folder is not put in front of it.
    ASSERT_EQ(vxExtFileInfoGet(nullptr, ref, host().session(), kFileInfoPath, 0, &path), 0u);
    EXPECT_EQ(std::string(path.text, static_cast<size_t>(path.length)), "layer.qpk");

    FileOpenBlock r = block(kFileOpenRead);
    ASSERT_EQ(vxExtFileOpen(&f, ref, host().session(), &r), 0u);
    std::string got;
    char buf[4096];
    // 20000 bytes need at least five reads of 4096. The limit of 100 keeps a read that never
    // reports the end from hanging the test; the comparison below would then fail.
    for (int guard = 0; guard < 100; ++guard) {
        int32_t n = 0;
        StatusCode st = f->read(f, buf, sizeof buf, &n);
        if (st) {
            EXPECT_TRUE(statusIs(st, VX_S_END_OF_DATA)) << std::hex << st;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(vxExtFileClose(f), 0u);
    EXPECT_TRUE(got == body);
    // The refusal must leave the file on the server, as the listing below still expects to find
    // it.
    EXPECT_EQ(vxExtFilerefDelete(ref, host().session()), VX_E_NOT_SUPPORTED);   // not a local file
    EXPECT_EQ(vxExtFilerefClear(ref, host().session()), 0u);

    // A listing: names one by one, then the end status 0x802.
    ASSERT_EQ(assign("HOST='127.0.0.1' RECFM=V DIR", "pub", ref), 0u);
    // With DIR the path "pub" names the folder to list, and the fileref is opened as a directory
    // and not as a file.
    HostDir* d = nullptr;
    ASSERT_EQ(vxExtDirOpen(&d, ref, host().session()), 0u);
    std::vector<std::string> names;
    char name[kPathCapacity];
    int32_t length = 0;
    StatusCode st;
    while ((st = vxExtDirRead(d, name, sizeof name, &length)) == 0) names.emplace_back(name, static_cast<size_t>(length));
    EXPECT_EQ(st, VX_S_END_OF_LIST);
    EXPECT_NE(std::find(names.begin(), names.end(), "layer.qpk"), names.end());
    EXPECT_EQ(vxExtDirClose(d), 0u);
    vxExtFilerefClear(ref, host().session());

    // The server command runs at open and hands no file out.
    ASSERT_EQ(assign("HOST='127.0.0.1' RCMD='DELE pub/layer.qpk'", "", ref), 0u);
    f = nullptr;
    EXPECT_EQ(vxExtFileOpen(&f, ref, host().session(), &r), 0u);
    EXPECT_EQ(f, nullptr);
    // No read or write was made, so the file can only be gone because the open ran the command.
    EXPECT_FALSE(std::filesystem::exists(ftp->root + "/pub/layer.qpk"));
    vxExtFilerefClear(ref, host().session());

    // Unsafe or missing options fail the assignment itself.
    EXPECT_EQ(assign("HOST='127.0.0.1' CD='a\rDELE x'", "x", ref), VX_E_FTP_OPTION);   // a CR in a value
    EXPECT_EQ(assign("HOST='127.0.0.1'", std::string("a\nDELE x"), ref), VX_E_FTP_OPTION);
    // This call goes past the assign helper, so ref is blanked by hand. With a null option list
    // there is no HOST, and the assignment is refused.
    std::memcpy(ref, "        ", 8);
    EXPECT_EQ(vxExtFilerefAssign(ref, host().session(), "FTP     ", "x", 1, nullptr), VX_E_FTP_OPTION);
}

}  // namespace

namespace {

// A server whose PASV and EPSV name a data port nothing serves: the failure says it was the
// data connection, never that the file is missing.
TEST_F(HostTest, AnFtpDataConnectionThatCannotBeUsedIsNamed) {
    // Stands guard over the whole test, as a data connection that leads nowhere could otherwise
    // keep it waiting.
    peers::Watchdog dog(60);
    std::string dir = peers::tempDir("qel-ftp-pasv");
    std::filesystem::create_directories(dir + "/root/pub");
    nettest::writeFile(dir + "/root/pub/a.qpk", "archive bytes");
    pid_t pid = peers::spawn({"/usr/bin/python3", QEL_SOURCE_DIR "/tests/peers/ftp_peer.py", dir + "/port", dir + "/root",
                              "u", "p", dir + "/commands", "--pasv-elsewhere"},
                             dir + "/out.log");
    // The server writes the port it listens on into this file, so the test has to wait for it
    // before it can connect.
    int port = peers::waitPortFile(dir + "/port", pid, 30000);
    ASSERT_GT(port, 0);
    qelftp::FtpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = "u";
    s.password = "p";
    s.directory = "pub";
    FileOpenBlock b{};
    b.mode = kFileOpenRead;
    b.dataForm = kFileFormBinary;
    b.recordLength = 4096;
    HostFile* f = nullptr;
    // The file exists and the login is right, so only the data connection can fail, and
    // VX_E_NOT_FOUND would send the user looking in the wrong place.
    EXPECT_EQ(qelftp::openFile(s, "a.qpk", &b, &f), VX_E_FTP_TRANSFER);
    EXPECT_EQ(f, nullptr);
    // No arguments are passed, so the address in the message has to come from what the failed open
    // left behind.
    std::string said = qelhost::formatMessage(VX_E_FTP_TRANSFER, {});
    EXPECT_NE(said.find("the FTP data connection to 127.0.0.1:"), std::string::npos) << said;
    // The message must name the data port. The control port, which did work, would be misleading
    // there.
    EXPECT_EQ(said.find(":" + std::to_string(port) + " "), std::string::npos) << said;
    peers::stop(pid);
    std::filesystem::remove_all(dir);
}

}  // namespace
