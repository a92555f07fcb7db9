// The one name rule: which names and relative paths stay below their folder, and the cuts that
// take a name or its folder from a path.
#include <gtest/gtest.h>
#include <string>
#include "common/name_rules.h"
#include "common/url.h"

namespace {

const std::string k255(255, 'n');
const std::string k256(256, 'n');

// Each name through both rules: as one name, and as a relative path (a publish's, and one read
// from a stored package, where control bytes other than NUL pass).
TEST(NameRules, OneTableOfNamesThroughTheNameAndThePathRule) {
    struct Case {
        std::string name;
        bool name_;      // one name
        bool path;       // a relative path, publish
        bool stored;     // a relative path read from a stored package
        const char* why; // part of the path rule's reason, when refused
    };
    const Case cases[] = {
        {"a", true, true, true, ""},
        {"odd name %#?\xc3\xa9.txt", true, true, true, ""},
        {"...", true, true, true, ""},
        {"..a/a..", false, true, true, ""},
        {"ab:c.txt", true, true, true, ""},                 // a ':' past the second byte is a plain character
        {"a/b", false, true, true, ""},
        {"./a", false, false, false, "\".\" folder at byte 1"},
        {"a//b", false, false, false, "empty name at byte 3"},
        {"a/", false, false, false, "empty name at byte 3"},
        {"", false, false, false, "empty"},
        {".", false, false, false, "\".\" folder"},
        {"..", false, false, false, "outside the current folder"},
        {"a/../b", false, false, false, "\"..\" folder at byte 3"},
        {"../victim", false, false, false, "\"..\" folder"},
        {"/abs", false, false, false, "begins with '/'"},
        {"a\\b", false, false, false, "'\\' at byte 2"},
        {"..\\x", false, false, false, "'\\' at byte 3"},
        {"\\share\\x", false, false, false, "'\\'"},
        {"C:x.txt", true, false, false, "drive (C:)"},      // absolute where there are drives; a plain name here
        {"d/C:x.txt", false, true, true, ""},
        {"c:\\x.txt", false, false, false, "drive"},
        {std::string("a\0b", 3), false, false, false, "NUL"},
        {"tab\there", false, false, true, "control character at byte 4"},
        {"sub/del\x7f", false, false, true, "control character at byte 8"},
        {k255, true, true, true, ""},
        {k256, false, false, false, "longer than 255 bytes"},
        {"d/" + k255, false, true, true, ""},
        {"d/" + k256, false, false, false, "longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? c.name.substr(0, 3) + "... of " + std::to_string(c.name.size()) : c.name);
        EXPECT_EQ(pubSafeName(c.name), c.name_);
        EXPECT_EQ(pubSafeRelativePath(c.name), c.path);
        EXPECT_EQ(pubSafeRelativePath(c.name, NameFrom::stored), c.stored);
        std::string why = pubPathRuleFault(c.name);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// One name: a separator is named with its place, the first fault found is the one said.
TEST(NameRules, TheNameRuleSaysWhy) {
    EXPECT_EQ(pubNameRuleFault("a/b"), "it holds the folder separator '/' at byte 2");
    EXPECT_EQ(pubNameRuleFault("a\\b"), "it holds the folder separator '\\' at byte 2");
    EXPECT_EQ(pubNameRuleFault(".."), "it would be written outside the current folder");
    EXPECT_EQ(pubNameRuleFault("\x1b[2J"), "it holds a control character at byte 1");
    EXPECT_EQ(pubNameRuleFault("\x1b[2J", NameFrom::stored), "");
    EXPECT_EQ(pubNameRuleFault(std::string("a\0b", 3), NameFrom::stored), "a NUL byte in the name");
}

// The local-name cut takes the name a path of any system ends in; the segment and parent cuts
// split a stored path or a URL's path at its last '/', and together give the path back.
TEST(NameRules, TheCutsOfAPath) {
    struct Case {
        std::string path, local, last, parent;
    };
    const Case cases[] = {
        {"a.txt", "a.txt", "a.txt", ""},
        {"dir/a.txt", "a.txt", "a.txt", "dir"},
        {"/home/u/a.txt", "a.txt", "a.txt", "/home/u"},
        {"c:\\Users\\u\\a.txt", "a.txt", "c:\\Users\\u\\a.txt", ""},
        {"C:a.txt", "a.txt", "C:a.txt", ""},
        {"ab:c.txt", "ab:c.txt", "ab:c.txt", ""},
        {"dir/sub/", "", "sub", "dir"},   // a folder: no name of its own
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pubLocalName(c.path), c.local);
        EXPECT_EQ(pubLastSegment(c.path), c.last);
        EXPECT_EQ(pubParentFolder(c.path), c.parent);
    }
    EXPECT_EQ(PubUrl::parse("http://h/a/b/").parent(), "http://h/a/");
    EXPECT_EQ(PubUrl::parse("http://h/a").parent(), "http://h/");
}

}  // namespace
