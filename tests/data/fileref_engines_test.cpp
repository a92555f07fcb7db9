// The fileref layer's engines beyond DISK and TEMP: a registered access method opens its own
// files (with the path and a copy of the options kept at assignment), unknown engines are
// refused, and path splitting copes with a path that has no folder. A DISK fileref on a folder
// opens for no access, and files opened one after another keep their own contents.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <vector>
#include <string>
#include "common/host_services.h"
#include "host/core/host.h"
#include "host/files/fileref_engines.h"
#include "tests/support/host_fixture.h"

namespace {

// The layer sees just the HostFile part; the routines below cast back to reach the contents and
// the read position. Those casts hold because openMemory is what creates the files they are given.
struct MemoryFile : HostFile {
    std::string data;
    size_t at = 0;
};
std::map<std::string, std::string> g_files;   // path -> contents
// The first option seen by the latest successful open, as NAME=value, so a test can check what the
// layer passed on.
std::string g_lastOption;
// Counts released files, which shows whether each open was matched by a release. It runs on across
// tests unless a test sets it to 0.
int g_released = 0;

StatusCode readMemory(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength) {
    auto* f = static_cast<MemoryFile*>(self);
    // The position stays within the data, so the subtraction cannot wrap. When nothing is left n
    // is 0, and the end is reported with a length of 0 already stored.
    size_t n = std::min(static_cast<size_t>(capacity), f->data.size() - f->at);
    *outLength = static_cast<int32_t>(n);
    if (n == 0) return VX_S_END_OF_DATA;
    std::memcpy(buffer, f->data.data() + f->at, n);
    f->at += n;
    return VX_OK;
}
StatusCode writeRefused(HostFile*, const void*, int32_t) { return VX_E_NOT_SUPPORTED; }
void releaseMemory(HostFile* self) {
    ++g_released;
    // Deleting through the derived type destroys the contents string as well and matches the new
    // in openMemory.
    delete static_cast<MemoryFile*>(self);
}

// On success the caller owns the new file and gives it back through releaseMemory. For an unknown
// path nothing is allocated and out is left as it was.
StatusCode openMemory(HostSession*, const char* path, int32_t pathLength, const FileOptionList* options,
                      const FileOpenBlock*, HostFile** out) {
    // The path comes with a length, so the string is built from that and not from a terminating
    // zero.
    auto it = g_files.find(std::string(path, static_cast<size_t>(pathLength)));
    if (it == g_files.end()) return VX_E_NOT_FOUND;
    // Without this, an open that has no options would leave the text of an earlier one to be
    // found.
    g_lastOption.clear();
    if (const FileOption* o = vxFileOptionsFirst(options); o && o->value)
        g_lastOption = std::string(o->name, static_cast<size_t>(o->nameLength)) + "=" +
                       std::string(o->value, static_cast<size_t>(o->valueLength));
    auto* f = new MemoryFile();
    f->read = &readMemory;
    f->write = &writeRefused;
    // The release routine travels in this field as a plain pointer. Closing the file must end up
    // here, which the tests see from g_released.
    f->reserved2 = reinterpret_cast<void*>(&releaseMemory);
    // A value the test can recognise when it asks the open file for its record length.
    f->recordLength = 7;
    f->dataForm = kFileFormBinary;
    f->data = it->second;
    *out = f;
    return VX_OK;
}

// The prefix makes the reported name differ from the assigned path, so a test can tell that this
// routine was asked.
std::string physicalName(std::string_view path, const FileOptionList*) { return "mem:" + std::string(path); }

// Builds an option list by scanning text such as KEY='kept value'. The caller owns the result and
// frees it with vxFileOptionsFree.
FileOptionList* optionList(HostSession* session, const std::string& text) {
    HostScanner* s = vxScannerCreate(session, 1);
    vxScannerInit(s);
    vxScanTextAdd(s, text.data(), static_cast<int32_t>(text.size()));
    FileOptionList* list = nullptr;
    int32_t code = vxScanNext(s, kScanFirst);
    while (code != kScanEnd && code != kScanStatementEnd) {
        int32_t used = 0;
        // A parse that fails or uses no token ends the loop; otherwise the same token would be
        // tried for ever. What was collected up to then is still returned.
        if (vxExtFileOptionsParse("        ", session, "MEMFILE ", 4, s, &used, &list) || used <= 0) break;
        // The parser reports how many tokens it used, and the scanner is moved on by that many.
        // code then holds the token the loop condition tests next.
        for (int32_t i = 0; i < used; ++i) code = vxScanNext(s, kScanNextToken);
    }
    vxScannerFree(s);
    return list;
}

class FilerefEngineTest : public HostTest {};

std::string readAll(HostFile* f) {
    std::string out;
    // Smaller than the contents, so reading takes several calls: the 15 characters of "contents of
    // one" need three, and a fourth reports the end.
    char buf[5];
    int32_t n = 0;
    while (f->read(f, buf, sizeof buf, &n) == VX_OK) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(FilerefEngineTest, AccessMethodFilesOpenThroughTheirOwnRoutine) {
    g_files["one"] = "contents of one";
    g_released = 0;
    HostSession* session = host().session();
    // Registered per session by modules; the host's own registry stands behind it.
    ASSERT_EQ(vxAccessMethodRegister("MEMFILE ", reinterpret_cast<void*>(&openMemory), nullptr, nullptr), VX_OK);
    char ref[8];
    // A blank name asks the layer to generate one and store it in ref, which is checked after the
    // assignment.
    std::memcpy(ref, "        ", 8);
    FileOptionList* options = optionList(session, "KEY='kept value'");
    ASSERT_EQ(vxExtFilerefAssign(ref, session, "MEMFILE ", "one", 3, options), VX_OK);
    // Freed before the file is opened, so the option seen by openMemory can come just from the
    // copy.
    vxFileOptionsFree(options);   // the layer holds its own copy
    EXPECT_NE(ref[0], ' ');

    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    block.dataForm = kFileFormBinary;
    HostFile* f = nullptr;
    ASSERT_EQ(vxExtFileOpen(&f, ref, session, &block), VX_OK);
    // The quotes belong to the syntax and not to the value, so they are gone here.
    EXPECT_EQ(g_lastOption, "KEY=kept value");
    int32_t length = 0;
    EXPECT_EQ(vxExtFileInfoGet(f, ref, session, kFileInfoRecordLength, 0, &length), VX_OK);
    EXPECT_EQ(length, 7);
    ExtFileInfo info{};
    // The file is not on disk, so this kind of information is answered as not available, while the
    // general kind below still works.
    EXPECT_TRUE(statusIs(vxExtFileInfoGet(f, ref, session, kFileInfoDisk, 0, &info), VX_S_NOT_AVAILABLE));
    ASSERT_EQ(vxExtFileInfoGet(f, ref, session, kFileInfoGeneral, 0, &info), VX_OK);
    // This method was registered without a routine for names, so the path comes back as it was
    // assigned.
    EXPECT_EQ(std::string(info.path.text, static_cast<size_t>(info.path.length)), "one");
    EXPECT_EQ(readAll(f), "contents of one");
    EXPECT_EQ(vxExtFileClose(f), VX_OK);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(vxFilerefProbe(ref, session), VX_OK);
    // The probe opens the file through the method and releases it again, which takes the count
    // from 1 to 2.
    EXPECT_EQ(g_released, 2);
    EXPECT_EQ(vxExtFilerefDelete(ref, session), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(vxExtFilerefClear(ref, session), VX_OK);

    // A path the method does not know fails at open, not at assignment.
    std::memcpy(ref, "MISSING ", 8);
    // Assignment does not ask the method about the path, so "two" is accepted although g_files has
    // no such entry.
    ASSERT_EQ(vxExtFilerefAssign(ref, session, "MEMFILE ", "two", 3, nullptr), VX_OK);
    EXPECT_TRUE(statusIs(vxExtFileOpen(&f, ref, session, &block), VX_E_NOT_FOUND));
    EXPECT_EQ(vxFilerefProbe(ref, session), VX_E_NOT_FOUND);
    vxExtFilerefClear(ref, session);

    // An engine nobody registered is refused.
    std::memcpy(ref, "        ", 8);
    EXPECT_EQ(vxExtFilerefAssign(ref, session, "NOSUCHAM", "one", 3, nullptr), VX_E_NOT_SUPPORTED);
}

TEST_F(FilerefEngineTest, HostAccessMethodsOutliveSessionsAndNameTheirFiles) {
    g_files["h"] = "host method";
    // Registered once, before the loop, so the second round can work only if the registration
    // survives the end of the host. The name is given without the trailing blank that assignments
    // pad it with.
    qelhost::data::registerHostAccessMethod("HOSTMEM", &openMemory, &physicalName);
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {   // a fresh session: the method is still there
            endHost();
            startHost({});
        }
        // Fetched in each round, because the pointer from round 0 belongs to the host that has
        // been ended.
        HostSession* session = host().session();
        char ref[8];
        std::memcpy(ref, "        ", 8);
        ASSERT_EQ(vxExtFilerefAssign(ref, session, "HOSTMEM ", "h", 1, nullptr), VX_OK) << round;
        FileInfoText path{};
        // No file is open yet, hence the null. The answer comes from physicalName, which turns "h"
        // into "mem:h".
        ASSERT_EQ(vxExtFileInfoGet(nullptr, ref, session, kFileInfoPath, 0, &path), VX_OK);
        EXPECT_EQ(std::string(path.text, static_cast<size_t>(path.length)), "mem:h");
        FileOpenBlock block{};
        block.mode = kFileOpenRead;
        block.dataForm = kFileFormBinary;
        HostFile* f = nullptr;
        // This test goes through vxFileOpen and vxFileClose, so the shorter pair of calls is
        // covered with a host method too.
        ASSERT_EQ(vxFileOpen(&f, ref, session, &block), VX_OK);
        EXPECT_EQ(readAll(f), "host method");
        EXPECT_EQ(vxFileClose(f), VX_OK);
        vxExtFilerefClear(ref, session);
    }
}

TEST_F(FilerefEngineTest, PathSplitWithoutAFolder) {
    char name[32], dir[32];
    // Starting from -1 shows that the call really stores a length of 0 when there is no folder.
    int32_t nameLength = -1, dirLength = -1;
    ASSERT_EQ(vxExtPathSplit("file.txt", 8, name, sizeof name, &nameLength, dir, sizeof dir, &dirLength), VX_OK);
    EXPECT_EQ(std::string(name, static_cast<size_t>(nameLength)), "file.txt");
    EXPECT_EQ(dirLength, 0);
    ASSERT_EQ(vxExtPathSplit("/a/b.txt", 8, name, sizeof name, &nameLength, dir, sizeof dir, &dirLength), VX_OK);
    // The slash between the two parts belongs to neither of them.
    EXPECT_EQ(std::string(dir, static_cast<size_t>(dirLength)), "/a");
    EXPECT_EQ(std::string(name, static_cast<size_t>(nameLength)), "b.txt");
}

TEST_F(FilerefEngineTest, DiskFilerefsRefuseAFolderAndFilesInTurnKeepTheirContents) {
    HostSession* session = host().session();
    std::string folder = host().workDir() + "/a-folder";
    std::filesystem::create_directories(folder);
    char ref[8];
    std::memcpy(ref, "        ", 8);
    // The folder is accepted at assignment; the refusal comes at open.
    ASSERT_EQ(vxExtFilerefAssign(ref, session, "DISK    ", folder.data(), static_cast<int32_t>(folder.size()), nullptr),
              VX_OK);
    for (int32_t mode : {kFileOpenRead, kFileOpenWrite, 3}) {
        FileOpenBlock block{};
        block.mode = mode;
        block.dataForm = kFileFormBinary;
        // Set to null in each round, so the check below shows that a refused open hands out no
        // file.
        HostFile* f = nullptr;
        EXPECT_EQ(vxExtFileOpen(&f, ref, session, &block), VX_E_BAD_ARGUMENT) << mode;
        EXPECT_EQ(f, nullptr);
        if (mode == kFileOpenRead)   // the message names the folder
            EXPECT_NE(qelhost::statusText(VX_E_BAD_ARGUMENT).find(folder + ": it is a folder, not a file"),
                      std::string::npos)
                << qelhost::statusText(VX_E_BAD_ARGUMENT);
    }
    // The attempts to open for writing must not have removed or replaced the folder.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    vxExtFilerefClear(ref, session);

    // Small files written one after another (each with the stream buffer the last one left).
    for (int k = 0; k < 3; ++k) {
        std::string path = folder + "/f" + std::to_string(k);
        // The round before left its generated name in ref. Blanks ask for a new one.
        std::memcpy(ref, "        ", 8);
        ASSERT_EQ(vxExtFilerefAssign(ref, session, "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr),
                  VX_OK);
        FileOpenBlock block{};
        block.mode = kFileOpenWrite;
        block.dataForm = kFileFormBinary;
        HostFile* f = nullptr;
        ASSERT_EQ(vxExtFileOpen(&f, ref, session, &block), VX_OK);
        // Lengths of 100, 60 and 20 in the letters a, b and c. Each file is shorter than the one
        // before, so bytes left in a shared buffer would show as extra or wrong letters.
        std::string text(static_cast<size_t>(100 - k * 40), static_cast<char>('a' + k));
        EXPECT_EQ(f->write(f, text.data(), static_cast<int32_t>(text.size())), VX_OK);
        // The close has to come before the file is read back, since written bytes may still be in
        // the buffer until then.
        EXPECT_EQ(vxExtFileClose(f), VX_OK);
        vxExtFilerefClear(ref, session);
        std::stringstream got;
        // Reads past the fileref layer, straight from disk. The temporary stream lives to the end
        // of the statement, long enough for its buffer to be copied.
        got << std::ifstream(path, std::ios::binary).rdbuf();
        EXPECT_EQ(got.str(), text) << k;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

// A generated name never grows past the field's 8 characters nor lands on a fileref still
// assigned: more than 100,000 at once (a package of many file entries holds one each) stay
// apart, and every one still names its own file.
TEST_F(FilerefEngineTest, GeneratedNamesStayApartPast100000) {
    HostSession* session = host().session();
    constexpr int kCount = 100005;
    std::set<std::string> names;
    std::vector<std::string> refs;
    refs.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        char ref[8];
        std::memset(ref, ' ', 8);
        std::string path = "/nowhere/f" + std::to_string(i);
        ASSERT_EQ(vxExtFilerefAssign(ref, session, "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr),
                  VX_OK);
        // ref has no terminating zero, so the length is given. The whole field is kept, blanks
        // included, because later calls expect eight characters.
        refs.emplace_back(ref, 8);
        names.insert(refs.back());
    }
    // A set drops duplicates, so the sizes agree only when all the names differ.
    EXPECT_EQ(names.size(), static_cast<size_t>(kCount));
    // The first and the last, and the two at the step from five digits to six.
    for (int i : {0, 99998, 99999, kCount - 1}) {
        std::string want = "/nowhere/f" + std::to_string(i);
        FileInfoText path{};
        ASSERT_EQ(vxExtFileInfoGet(nullptr, refs[static_cast<size_t>(i)].data(), session, kFileInfoPath, 0, &path), VX_OK);
        EXPECT_EQ(std::string(path.text, static_cast<size_t>(path.length)), want) << refs[static_cast<size_t>(i)];
    }
    for (auto& r : refs) vxExtFilerefClear(r.data(), session);
}

// Filerefs on one path share its text, and names that are prefixes of one another stay apart:
// each keeps its own path whatever is assigned or cleared beside it.
TEST_F(FilerefEngineTest, FilerefsOnOnePathAndNamesThatArePrefixesStayApart) {
    HostSession* session = host().session();
    const std::string archive = "/nowhere/many.qpk", other = "/nowhere/other.qpk";
    struct Row {
        const char* ref;
        const std::string* path;
    };
    // The names of seven and eight letters differ in the last position alone and have different
    // paths, so a comparison that stops too early would mix them up. The full eight leave no blank
    // to mark the end of the name.
    const Row rows[] = {{"M       ", &archive}, {"MM      ", &archive}, {"MMMMMMM ", &other},
                        {"MMMMMMMM", &archive}, {"M1      ", &other},   {"#LM     ", &archive}};
    for (const Row& r : rows) {
        char ref[8];
        std::memcpy(ref, r.ref, 8);
        ASSERT_EQ(vxExtFilerefAssign(ref, session, "DISK    ", r.path->data(), static_cast<int32_t>(r.path->size()),
                                     nullptr),
                  VX_OK)
            << r.ref;
    }
    // A failed query gives "(none)", which equals neither path, so a lost fileref shows up as a
    // plain mismatch.
    auto pathOf = [&](const char* ref) {
        FileInfoText path{};
        if (vxExtFileInfoGet(nullptr, ref, session, kFileInfoPath, 0, &path) != VX_OK) return std::string("(none)");
        return std::string(path.text, static_cast<size_t>(path.length));
    };
    // Three other filerefs still use this path, so clearing the shortest name must leave the
    // shared text in place for them.
    ASSERT_EQ(vxExtFilerefClear("M       ", session), VX_OK);
    EXPECT_EQ(pathOf("M       "), "(none)");
    for (const Row& r : rows) {
        if (std::string_view(r.ref) == "M       ") continue;
        EXPECT_EQ(pathOf(r.ref), *r.path) << r.ref;
    }
    // A fileref given another path takes it alone.
    char again[8];
    std::memcpy(again, "MM      ", 8);
    // Assigned again without a clear in between. MMMMMMMM and #LM had the same path as MM before,
    // and the checks below show that theirs did not change with it.
    ASSERT_EQ(vxExtFilerefAssign(again, session, "DISK    ", other.data(), static_cast<int32_t>(other.size()), nullptr),
              VX_OK);
    EXPECT_EQ(pathOf("MM      "), other);
    EXPECT_EQ(pathOf("MMMMMMMM"), archive);
    EXPECT_EQ(pathOf("#LM     "), archive);
    for (const Row& r : rows) vxExtFilerefClear(r.ref, session);
}
