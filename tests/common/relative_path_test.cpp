// A name from outside used as a path below a folder: what stays below it passes, the rest does not.
#include <gtest/gtest.h>
#include <string>
#include "common/relative_path.h"

namespace {

TEST(RelativePath, OnlyNamesThatStayBelowTheFolderPass) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"a.txt", true},
        {"sub/a.txt", true},
        {"sub\\a.txt", true},
        {"..a/a..", true},
        {"ab:c.txt", true},           // a ':' past the second byte is a plain character
        {"", false},
        {"..", false},
        {"a/../../x", false},
        {"a\\..\\x", false},
        {"./a", false},
        {"a//b", false},              // an empty part
        {"a/", false},
        {"/etc/passwd", false},
        {"\\share\\x", false},
        {"C:x.txt", false},           // a drive letter: absolute on the systems that have drives
        {"c:\\x.txt", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(pubSafeRelativePath(c.name), c.safe) << c.name;
}

}  // namespace
