// What an ARCHIVE location names, judged once: its place, whether it is on this machine, the
// path there, and the folder and .qpk file it names.
#include <gtest/gtest.h>
#include <string>
#include "common/archive_place.h"

namespace {

TEST(ArchivePlace, EveryLocationIsJudgedOnce) {
    using P = ArchivePlace;
    struct Case {
        std::string text;
        P place;
        bool local;
        std::string path, folder, name;
    };
    const Case cases[] = {
        {"", P::temporary, true, "", "", ""},
        {"tempfile", P::temporary, true, "", "tempfile", ""},
        {"fileref:MYREF", P::fileref, true, "", "fileref:MYREF", ""},
        {"/w/out", P::localPath, true, "/w/out", "/w/out", ""},
        {"/w/out/", P::localPath, true, "/w/out/", "/w/out/", ""},
        {"/w/out/p.QPK", P::localPath, true, "/w/out/p.QPK", "/w/out", "p.QPK"},
        {"/p.qpk", P::localPath, true, "/p.qpk", "/", "p.qpk"},
        {"p.qpk", P::localPath, true, "p.qpk", "", "p.qpk"},
        {"/w/d.qpk/", P::localPath, true, "/w/d.qpk/", "/w/d.qpk/", ""},   // a folder that ends in .qpk
        {".qpk", P::localPath, true, ".qpk", ".qpk", ""},
        // A ':' makes no scheme of one letter, of a path part, or of what does not begin one.
        {"a:x.qpk", P::localPath, true, "a:x.qpk", "", "a:x.qpk"},
        {"C:\\w\\x", P::localPath, true, "C:\\w\\x", "C:\\w\\x", ""},
        {"./x:y.qpk", P::localPath, true, "./x:y.qpk", ".", "x:y.qpk"},
        {"./a:b/x.qpk", P::localPath, true, "./a:b/x.qpk", "./a:b", "x.qpk"},
        {"out/a:b/x.qpk", P::localPath, true, "out/a:b/x.qpk", "out/a:b", "x.qpk"},
        {"my out:x.qpk", P::localPath, true, "my out:x.qpk", "", "my out:x.qpk"},
        {"/w/a:b/x.qpk", P::localPath, true, "/w/a:b/x.qpk", "/w/a:b", "x.qpk"},
        {"1ab://h/x", P::localPath, true, "1ab://h/x", "1ab://h/x", ""},
        // file: URLs of this machine are paths here, decoded.
        {"file:///w/url.qpk", P::fileUrl, true, "/w/url.qpk", "/w", "url.qpk"},
        {"FILE://localhost/w/my%20out/", P::fileUrl, true, "/w/my out/", "/w/my out/", ""},
        {"file:///w/a:b/x%3Ay.qpk", P::fileUrl, true, "/w/a:b/x:y.qpk", "/w/a:b", "x:y.qpk"},
        {"file://server/w/x.qpk", P::fileUrl, true, "", "file://server/w/x.qpk", ""},
        {"ftp://h/pkgs/p.qpk", P::ftp, false, "", "ftp://h/pkgs/", "p.qpk"},
        {"http://h/a/p.qpk", P::http, false, "", "http://h/a/", "p.qpk"},
        {"HTTPS://u:pw@h/a/", P::http, false, "", "HTTPS://u:pw@h/a/", ""},
        {"http://h/a/p%20q.qpk", P::http, false, "", "http://h/a/p%20q.qpk", ""},   // an escape: as written only
        {"http://h/a/p.qpk?x=1", P::http, false, "", "http://h/a/p.qpk?x=1", ""},
        {"meta://h/Repo/ArchiveFile/ID", P::metadata, false, "", "meta://h/Repo/ArchiveFile/ID", ""},
        {"sftp://h/x", P::otherScheme, false, "", "sftp://h/x", ""},
        {"mailto://a@b", P::otherScheme, false, "", "mailto://a@b", ""},   // a URI kind, no archive place
        {"xy:z.qpk", P::otherScheme, false, "", "xy:z.qpk", ""},
        {"file:/w/x.qpk", P::otherScheme, false, "", "file:/w/x.qpk", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ArchiveLocation where = pubDescribeArchiveLocation(c.text);
        EXPECT_EQ(where.place, c.place);
        EXPECT_EQ(where.local(), c.local);
        EXPECT_EQ(where.path, c.path);
        EXPECT_EQ(where.folder, c.folder);
        EXPECT_EQ(where.name, c.name);
    }
}

}  // namespace
