// The round-trip table: rows of publish flags (many in a row) × every transport and mode. Each
// row is a publish, a retrieve and a comparison of what came back with what went in: file names
// and bytes, the pieces of an HTML set, data sets and members, references, the descriptions and
// properties of the package and its entries. A flag a transport cannot carry (its transport's
// rows, read through uncarried.h) is refused at publish with exit code 2, naming the flag and
// the transport, and nothing is sent.
// Every flag of `qelhost publish --help` is in a row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include "host/core/host.h"
#include "host/libraries/library_api.h"
#include "host/members/member_api.h"
#include "tests/qelhost/run_support.h"
#include "tests/roundtrip/routes.h"
#include "tests/roundtrip/uncarried.h"
#include "tests/support/shell_run.h"

namespace roundtrip {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The files the rows publish, made once per test.
struct Sources {
    std::string dir;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string bytes(const std::string& name) const { return shelltest::readFile(path(name)); }
};

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string binaryBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return s;
}

// The sample library (a data set, one member of each kind, a catalog) and a view beside them.
bool makeLibrary(const std::string& dir) {
    if (shelltest::run(std::string(QEL_BINARY_DIR) + "/tests/getcalls/sample_library create " + shelltest::quoteShell(dir)).rc != 0)
        return false;
    qelhost::HostRuntime host;
    if (qelhost::data::assignLibrary("SAMPLE", dir) != 0) return false;
    const std::vector<std::string> view{std::string("QRYVIEW ") + std::string(56, '\x07'), "select * from measures"};
    return qelhost::data::writeMember("SAMPLE", "VQ", "VIEW", view) == 0;
}

Sources makeSources(const std::string& dir) {
    Sources s{dir};
    fs::create_directories(dir);
    write(s.path("a.txt"), "alpha\nbeta\n\ngamma with a longer line\n");
    write(s.path("b.bin"), binaryBytes(70000, 1));
    write(s.path("c.txt"), "inside the nested package\n");
    write(s.path("d1.bin"), binaryBytes(100, 2));
    write(s.path("d2.bin"), "");
    write(s.path("list.txt"), s.path("d1.bin") + "\n" + s.path("d2.bin") + "\n");
    write(s.path("b.html"), "<html><body><p>first body</p></body></html>\n");
    write(s.path("b2.html"), "<p>second body</p>\n");
    write(s.path("fr.html"), "<frameset cols='20%,80%'></frameset>\n");
    write(s.path("toc.html"), "<ul><li>contents</li></ul>\n");
    write(s.path("pg.html"), "<p>pages</p>\n");
    write(s.path("style.css"), "p { color: red }\n");
    write(s.path("extra.js"), "var frameset = 2;\n");
    write(s.path("zips.csv"), "id,zip\n1,00501\n2,12345\n");
    write(s.path("latin.csv"), "name\ncaf\xe9\n");
    write(s.path("v.html"), "<html><body>viewer</body></html>\n");
    write(s.path("v.txt"), "a text viewer\n");
    if (!makeLibrary(s.path("lib"))) s.dir.clear();
    return s;
}

// What a row must bring back.
struct Expected {
    std::map<std::string, std::string> files;   // path under --into: its bytes (references.txt without ids)
    std::vector<std::string> library;           // files of library/: each member as the sample library holds it
    std::vector<std::string> listed;            // texts the retrieve's listing holds
    std::vector<std::string> said;              // texts the publish's standard output holds
};

struct Row {
    using Made = std::function<Args(const Sources&)>;
    using Wanted = std::function<Expected(const Sources&)>;
    using Through = std::function<bool(const Route&)>;
    Row(const char* n, Made a, Wanted e, const char* refused = nullptr, Through only = {})
        : name(n), args(std::move(a)), expected(std::move(e)), refusedEverywhere(refused), onlyThrough(std::move(only)) {}
    const char* name;
    Made args;
    Wanted expected;
    const char* refusedEverywhere;   // a flag every transport refuses in this row
    Through onlyThrough;             // the routes the row is for; empty: all
};

const std::string kLongUrl = "http://example.invalid/" + std::string(60000, 'u');
// A long file name, which every server here takes (Apache keeps a file's properties in a file
// named after it, with a few letters more): 128 characters, the most a SharePoint list takes.
const std::string kLongName = std::string(124, 'n') + ".bin";
// Longer, as a file system takes it: every route but a SharePoint list's documents.
const std::string kLongerName = std::string(236, 'n') + ".bin";

// Every entry kind with every flag that modifies it, in one package: what goes through one
// publish and one retrieve per transport and mode.
Args everyEntry(const Sources& s) {
    return {"--description", "Round trip", "--abstract", "All of it", "--properties", "OWNER=alice TEAM='data science'",
            "--expiration", "2000000000", "--publisher-uri", "http://publisher.invalid/p", "--publisher-alias", "Publisher",
            // files
            "--text-file", s.path("a.txt"), "--entry-description", "the notes", "--entry-properties", "E=1 F='x y'",
            "--mime", "text/plain", "--version", "3", "--file", s.path("b.bin"), "--entry-description", "some bytes",
            "--file-list", s.path("list.txt"), "--text-file", s.path("a.txt"), "--dest-name", "renamed.txt", "--file",
            s.path("b.bin"), "--dest-name", "other.bin", "--file", s.path("d1.bin"), "--dest-name", kLongName,
            // references
            "--reference", "URL=http://example.invalid/a", "--entry-description", "a link", "--reference", "TEXT=hello",
            "--reference", kLongUrl, "--reference", "TEXT=ends in a blank ",
            // an HTML set of every piece
            "--html", s.path("b.html"), "--encoding", "utf-8", "--mime", "text/html", "--html-body", s.path("b2.html"),
            "--html-frame", s.path("fr.html"), "--html-contents", s.path("toc.html"), "--html-pages", s.path("pg.html"),
            "--url", "pages.html", "--html-frameset", s.path("style.css"), "--mime", "text/css", "--html-frameset",
            s.path("extra.js"), "--folder", "hset", "--entry-description", "a set", "--entry-properties", "H=1",
            // data sets, members and a catalog
            "--library", "SAMPLE=" + s.path("lib"), "--csv", s.path("zips.csv"), "--dest-name", "ZIPS", "--text-columns",
            "zip", "--entry-description", "zip codes", "--csv", s.path("latin.csv"), "--encoding", "latin1", "--dataset",
            "SAMPLE.MEASURES", "--entry-properties", "D=1", "--dataset-csv", "SAMPLE.MEASURES", "--entry-description",
            "as text", "--mddb", "SAMPLE.CUBE", "--entry-description", "a cube", "--dmdb", "SAMPLE.DMART", "--fdb",
            "SAMPLE.FRAMES", "--view", "SAMPLE.VQ", "--entry-properties", "V=2", "--catalog", "SAMPLE.FORMATS",
            "--entry-description", "formats",
            // viewers and a nested package
            "--viewer", s.path("v.html"), "--encoding", "utf-8", "--entry-description", "the viewer", "--text-viewer",
            s.path("v.txt"), "--nested", "inner", "--description", "the inner one", "--properties", "IN=1", "--text-file",
            s.path("c.txt"), "--entry-properties", "C=3", "--end-nested"};
}

Expected everyEntryBack(const Sources& s) {
    Expected e;
    for (const char* f : {"a.txt", "b.bin", "d1.bin", "d2.bin", "v.html", "v.txt"}) e.files[f] = s.bytes(f);
    e.files["renamed.txt"] = s.bytes("a.txt");
    e.files["other.bin"] = s.bytes("b.bin");
    e.files[kLongName] = s.bytes("d1.bin");
    e.files["inner/c.txt"] = s.bytes("c.txt");
    e.files["references.txt"] = "URL http://example.invalid/a\nTEXT hello\nURL " + kLongUrl + "\nTEXT ends in a blank \n";
    for (const char* f : {"b.html", "b2.html", "fr.html", "toc.html", "style.css", "extra.js"})
        e.files[std::string("html-*/") + f] = s.bytes(f);
    e.files["html-*/pages.html"] = s.bytes("pg.html");
    e.files["csv/zips.csv"] = "id,zip\r\n1,00501\r\n2,12345\r\n";
    e.files["csv/latin.csv"] = "name\r\ncaf\xc3\xa9\r\n";
    e.files["csv/measures.csv"] = "NAME,AGE,WEIGHT\r\nAlfred,14,112.5\r\nAlice,13,84\r\nBarbara,.A,98\r\n";
    e.files["MEASURES.csv"] = "NAME,AGE,WEIGHT\r\nStudent name,Age in years,Weight\r\nAlfred      ,14,   112.5\r\n"
                              "Alice       ,13,      84\r\nBarbara     ,.A,      98\r\n";
    e.library = {"zips.qds", "latin.qds", "measures.qds", "cube.mddb", "dmart.dmdb", "frames.fdb", "vq.view", "formats.qcat"};
    e.listed = {": Round trip\n", "  abstract: All of it\n", "  properties: OWNER=alice TEAM='data science'\n",
                "description: the notes\n", "properties: E=1 F='x y'\n", "description: some bytes\n",
                "description: a link\n", "description: a set\n", "properties: H=1\n", "description: zip codes\n",
                "properties: D=1\n", "description: as text\n", "description: a cube\n", "properties: V=2\n",
                "description: formats\n", "description: the viewer\n", ": the inner one\n", "  properties: IN=1\n",
                "properties: C=3\n"};
    return e;
}

Args oneFile(const Sources& s, Args before) {
    before.insert(before.end(), {"--text-file", s.path("a.txt")});
    return before;
}

Expected oneFileBack(const Sources& s) {
    Expected e;
    e.files["a.txt"] = s.bytes("a.txt");
    return e;
}

bool queueInArchiveMode(const Route& r) { return std::string_view(r.to) == "QUEUE" && r.archiveMode; }
// A SharePoint list refuses a longer name of a document before anything is sent (its own limit).
bool notSharePointDocuments(const Route& r) { return std::string_view(r.to) != "SHAREPOINT" || r.archiveMode; }

const Row kRows[] = {
    {"every entry kind", everyEntry, everyEntryBack},
    {"data set options",
     [](const Sources& s) -> Args {
         return {"--library", "SAMPLE=" + s.path("lib"), "--dataset", "SAMPLE.MEASURES", "--options",
                 "KEEP=NAME AGE WHERE=(AGE>13)", "--allow-restricted"};
     },
     [](const Sources&) {
         Expected e;
         e.files["csv/measures.csv"] = "NAME,AGE\r\nAlfred,14\r\n";
         e.library = {"measures.qds"};
         return e;
     }},
    {"folders",
     [](const Sources& s) -> Args {
         return {"--text-file", s.path("a.txt"), "--folder", "sub", "--dest-name", "inside.txt", "--file", s.path("b.bin"),
                 "--folder", "sub/deeper"};
     },
     [](const Sources& s) {
         Expected e;
         e.files = {{"inside.txt", s.bytes("a.txt")}, {"b.bin", s.bytes("b.bin")}};
         e.listed = {" sub/inside.txt ", " sub/deeper/b.bin "};
         return e;
     }},
    {"the place handed back", [](const Sources& s) { return oneFile(s, {"--return-location"}); },
     [](const Sources& s) {
         Expected e = oneFileBack(s);
         e.said = {" (returned: "};
         return e;
     }},
    {"a name as long as a file system takes",
     [](const Sources& s) -> Args { return {"--file", s.path("d1.bin"), "--dest-name", kLongerName}; },
     [](const Sources& s) {
         Expected e;
         e.files[kLongerName] = s.bytes("d1.bin");
         return e;
     },
     nullptr, notSharePointDocuments},
    {"a name longer than a file system takes",
     [](const Sources& s) -> Args { return {"--file", s.path("d1.bin"), "--dest-name", std::string(252, 'n') + ".bin"}; },
     [](const Sources&) { return Expected{}; }, "--dest-name"},
    {"a nested package's name longer than a file system takes",
     [](const Sources& s) -> Args { return {"--nested", std::string(256, 'n'), "--file", s.path("d1.bin"), "--end-nested"}; },
     [](const Sources&) { return Expected{}; }, "--nested"},
    {"a reference longer than retrieve hands back",
     [](const Sources&) -> Args { return {"--reference", "TEXT=" + std::string(65536, 'r')}; },
     [](const Sources&) { return Expected{}; }, "--reference"},
    {"the reference archive of a queue", [](const Sources& s) { return oneFile(s, {"--option", "ARCHIVE_SELECT=2"}); },
     oneFileBack, nullptr, queueInArchiveMode},
    {"the archive of a queue", [](const Sources& s) { return oneFile(s, {"--option", "ARCHIVE_SELECT=1"}); }, oneFileBack,
     nullptr, queueInArchiveMode},
};

// The flags of a row's arguments.
std::set<std::string> flagsOf(const Args& args) {
    std::set<std::string> flags;
    for (const auto& a : args)
        if (a.rfind("--", 0) == 0) flags.insert(a);
    return flags;
}

// What the route does not carry of a row's flags, each flag read after the entry it modifies.
struct RowLosses {
    std::string refused;   // the flag (or option) publish refuses
    bool nestedNote = false, unsaid = false;
};

RowLosses lossesOf(const Route& route, const Row& row, const Args& args) {
    RowLosses losses;
    if (row.refusedEverywhere) losses.refused = row.refusedEverywhere;
    std::string entry;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) continue;
        if (listed(kEntryFlags, a)) entry = a;
        std::vector<std::string> given{a};
        if (a == "--option" && i + 1 < args.size())
            given = {a + " " + args[i + 1], a + " " + args[i + 1].substr(0, args[i + 1].find('='))};
        for (const std::string& g : given) {
            const NotCarried* u = uncarried(route.to, route.archiveMode, g, entry);
            if (!u) continue;
            if (u->carry == Carry::refused) losses.refused = g.rfind("--option ", 0) == 0 ? g.substr(9) : g;
            losses.nestedNote = losses.nestedNote || u->carry == Carry::noted;
            losses.unsaid = losses.unsaid || u->carry == Carry::unsaid;
        }
    }
    return losses;
}

// Paths under a folder, with entry ids in folder names made '*' (html-7 is html-*): the
// entry ids of one package differ with what a transport adds.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    static const std::regex id("(^|/)(html|entry)-[0-9]+(/|$)");
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = std::regex_replace(it->path().lexically_relative(root).string(), id, "$1$2-*$3");
        std::string bytes = shelltest::readFile(it->path());
        if (rel == "references.txt") bytes = std::regex_replace(bytes, std::regex("(^|\n)[0-9]+ "), "$1");
        files[rel] = bytes;
    }
    return files;
}

std::string shown(const std::string& bytes) {
    return bytes.size() > 200 ? bytes.substr(0, 200) + "... (" + std::to_string(bytes.size()) + " bytes)" : bytes;
}

// How a member that came back differs from the sample library's, or empty. Data sets are
// compared by their CSV files.
std::string memberDifference(const std::string& sample, const std::string& back, const std::string& file) {
    namespace data = qelhost::data;
    const std::string member = file.substr(0, file.find('.')), type = file.substr(file.find('.') + 1);
    if (type == "qds") return {};
    qelhost::HostRuntime host;
    if (data::assignLibrary("SAMPLE", sample) || data::assignLibrary("BACK", back)) return "the libraries cannot be read";
    if (type == "qcat") {
        std::vector<data::CatalogEntry> was, is;
        if (data::readCatalog("SAMPLE", member, was) || data::readCatalog("BACK", member, is)) return file + " cannot be read";
        bool same = was.size() == is.size();
        for (size_t i = 0; same && i < was.size(); ++i)
            same = was[i].name == is[i].name && was[i].type == is[i].type && was[i].data == is[i].data &&
                   was[i].description == is[i].description;
        return same ? std::string() : file + " holds other entries than were published";
    }
    std::string upperType = type;
    for (char& c : upperType) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> was, is;
    if (data::readMember("SAMPLE", member, upperType, was) || data::readMember("BACK", member, upperType, is))
        return file + " cannot be read";
    return was == is ? std::string() : file + " holds other records than were published";
}

class RoundTrip : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qel-roundtrip-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        tag_ = fs::path(work_).filename().string().substr(14);
        sources_ = makeSources(work_ + "/src");
        ASSERT_FALSE(sources_.dir.empty()) << "the sample library could not be made";
        places_ = std::make_unique<Places>(work_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    qhtest::Result qelhost(const Args& args, const std::vector<std::string>& env) { return qhtest::run(args, env, work_); }

    // Publishes the row's arguments through the route into a fresh place; the place, and the
    // publish's result in `published`.
    Destination publish(const Route& route, const Row& row, int n, qhtest::Result& published, std::string& why) {
        Destination d = places_->fresh(route, "rt" + tag_ + "n" + std::to_string(n), why);
        if (!why.empty()) return d;
        Args args{"publish", "--to", route.to};
        args.insert(args.end(), d.publish.begin(), d.publish.end());
        if (route.archiveMode) {
            const bool spelled = route.place == Place::broker || route.place == Place::lighttpd;
            const Args mode = spelled ? Args{"--mode", "archive"} : Args{"--archive-mode"};
            args.insert(args.end(), mode.begin(), mode.end());
            if (route.place == Place::store || route.place == Place::broker) {
                args.push_back("--archive-name");
                args.push_back("q" + std::to_string(n));
            }
        }
        Args entries = row.args(sources_);
        args.insert(args.end(), entries.begin(), entries.end());
        published = qelhost(args, d.env);
        return d;
    }

    qhtest::Result retrieve(const Destination& d, const std::string& into) {
        Args args{"retrieve"};
        args.insert(args.end(), d.retrieve.begin(), d.retrieve.end());
        args.insert(args.end(), {"--into", into});
        return qelhost(args, d.env);
    }

    // The row through the route: refused where a flag of it is not carried, else back whole.
    void runRow(const Route& route, const Row& row, int n) {
        if (row.onlyThrough && !row.onlyThrough(route)) return;
        SCOPED_TRACE(std::string("row \"") + row.name + "\" through " + route.name);
        const RowLosses losses = lossesOf(route, row, row.args(sources_));
        qhtest::Result pub;
        std::string why;
        Destination d = publish(route, row, n, pub, why);
        ASSERT_TRUE(why.empty()) << why;
        const std::string into = work_ + "/back" + std::to_string(n);
        if (!losses.refused.empty()) return expectRefused(route, row, losses.refused, d, pub, into);
        ASSERT_EQ(pub.exitCode, 0) << pub.out << pub.err;
        if (losses.nestedNote)
            EXPECT_NE(pub.err.find(std::string("note: --nested to ") + route.to + ":"), std::string::npos) << pub.err;
        for (const std::string& text : losses.unsaid ? std::vector<std::string>{} : row.expected(sources_).said)
            EXPECT_NE(pub.out.find(text), std::string::npos) << "the publish does not say " << text << "\n" << pub.out;
        qhtest::Result back = retrieve(d, into);
        ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
        compare(route, row, into, back.out);
    }

    // Exit code 2, a line naming the flag (and the transport, where others take it), and no
    // package where it would have gone.
    void expectRefused(const Route& route, const Row& row, const std::string& flag, const Destination& d,
                       const qhtest::Result& pub, const std::string& into) {
        EXPECT_EQ(pub.exitCode, 2) << pub.out << pub.err;
        EXPECT_NE(pub.err.find(flag), std::string::npos) << "the refusal names no " << flag << ": " << pub.err;
        if (!row.refusedEverywhere)
            EXPECT_NE(pub.err.find(route.to), std::string::npos) << "the refusal names no " << route.to << ": " << pub.err;
        EXPECT_NE(retrieve(d, into).exitCode, 0) << "a package is there after a refused publish";
    }

    void compare(const Route& route, const Row& row, const std::string& into, const std::string& listing) {
        Expected e = row.expected(sources_);
        std::map<std::string, std::string> got = filesUnder(into);
        if (const NotCarried* u = uncarried(route.to, route.archiveMode, "--nested", "--nested"); u && u->carry == Carry::noted) {
            std::map<std::string, std::string> renamed;
            for (auto& [path, bytes] : e.files)
                renamed[path.rfind("inner/", 0) == 0 ? "entry-*/" + path.substr(6) : path] = bytes;
            e.files = renamed;
        }
        for (const std::string& file : e.library) {
            const std::string path = "library/" + file;
            if (got.erase(path) == 0) ADD_FAILURE() << path << " did not come back\n" << listing;
            else EXPECT_EQ(memberDifference(sources_.path("lib"), into + "/library", file), "");
        }
        for (const auto& [path, bytes] : e.files) {
            auto it = got.find(path);
            if (it == got.end()) {
                ADD_FAILURE() << path << " did not come back\n" << listing;
                continue;
            }
            EXPECT_TRUE(it->second == bytes) << path << " came back as\n" << shown(it->second) << "\nnot\n" << shown(bytes);
        }
        for (const auto& [path, bytes] : got)
            EXPECT_TRUE(e.files.count(path)) << path << " came back, which was not published\n" << listing;
        for (const std::string& text : e.listed)
            EXPECT_NE(listing.find(text), std::string::npos) << "the listing does not say " << text << "\n" << listing;
    }

    std::string work_, tag_;
    Sources sources_;
    std::unique_ptr<Places> places_;
};

TEST_P(RoundTrip, EveryRowComesBackOrIsRefusedBeforeAnythingIsSent) {
    int n = 0;
    for (const Row& row : kRows) runRow(GetParam(), row, ++n);
}

INSTANTIATE_TEST_SUITE_P(Routes, RoundTrip, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& i) { return std::string(i.param.name); });

// What a folder holds: each name with its size and modification time.
std::map<std::string, std::string> pictureOf(const fs::path& dir) {
    std::map<std::string, std::string> picture;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        ::lstat(e.path().c_str(), &info);
        picture[e.path().lexically_relative(dir).string()] =
            std::to_string(info.st_size) + "@" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return picture;
}

// A library folder is only read by a publish: nothing is made or changed in it, and one the
// user may not write into publishes (checked without write permission when not run as root,
// which may write anywhere: the unchanged folder tells then).
TEST(RoundTripTable, ALibraryFolderIsOnlyRead) {
    std::string pattern = fs::temp_directory_path().string() + "/qel-roundtrip-lib-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string work = pattern;
    Sources s = makeSources(work + "/src");
    ASSERT_FALSE(s.dir.empty());
    // The members alone, as a user's folder holds them.
    const fs::path lib = work + "/members";
    fs::create_directory(lib);
    for (const auto& e : fs::directory_iterator(s.path("lib")))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') fs::copy_file(e.path(), lib / e.path().filename());
    const auto before = pictureOf(lib);
    if (::geteuid() != 0) shelltest::run("chmod -R a-w " + shelltest::quoteShell(lib.string()));
    qhtest::Result pub = qhtest::run({"publish", "--to", "ARCHIVE", "--location", work + "/p.qpk", "--library",
                                      "SAMPLE=" + lib.string(), "--dataset", "SAMPLE.MEASURES", "--dataset-csv",
                                      "SAMPLE.MEASURES", "--mddb", "SAMPLE.CUBE", "--view", "SAMPLE.VQ", "--catalog",
                                      "SAMPLE.FORMATS"},
                                     {}, work);
    EXPECT_EQ(pub.exitCode, 0) << pub.err;
    EXPECT_EQ(pictureOf(lib), before);
    qhtest::Result back = qhtest::run({"retrieve", "--from", "ARCHIVE", "--location", work + "/p.qpk", "--into", work + "/back"},
                                      {}, work);
    EXPECT_EQ(back.exitCode, 0) << back.err;
    shelltest::run("chmod -R u+w " + shelltest::quoteShell(lib.string()));
    fs::remove_all(work);
}

// The flags the routes give themselves (the destination, its place and options, the mode).
const std::set<std::string> kRouteFlags{"--to", "--location", "--option", "--mode", "--archive-mode", "--archive-name"};

TEST(RoundTripTable, EveryFlagOfThePublishHelpIsInARow) {
    qhtest::Result help = qhtest::run({"publish", "--help"}, {}, fs::temp_directory_path().string());
    ASSERT_EQ(help.exitCode, 0) << help.err;
    // The flags come before the CSV rules.
    const std::string flagPart = help.out.substr(0, help.out.find("\nCSV files"));
    std::set<std::string> inHelp;
    static const std::regex flag("--[a-z][a-z-]*[a-z]");
    for (std::sregex_iterator it(flagPart.begin(), flagPart.end(), flag), end; it != end; ++it) inHelp.insert(it->str());
    ASSERT_GT(inHelp.size(), 30u) << help.out;
    std::set<std::string> inRows = kRouteFlags;
    Sources none{"/nowhere"};
    for (const Row& row : kRows)
        for (const std::string& f : flagsOf(row.args(none))) inRows.insert(f);
    for (const std::string& f : inHelp) EXPECT_TRUE(inRows.count(f)) << f << " of publish --help is in no row";
    for (const TransportFacts& t : kTransportFacts)
        for (const NotCarried& n : t.notCarried) {
            const std::string flag(n.given.substr(0, n.given.find(' ')));
            EXPECT_TRUE(inHelp.count(flag)) << n.given << " is named as not carried, but publish has no such flag";
        }
}

}  // namespace
}  // namespace roundtrip
