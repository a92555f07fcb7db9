// Where an HTML body names its charset: the publisher records that offset for a piece or viewer
// given an encoding, so that a reader converting the body can write the new name there.
#include <gtest/gtest.h>
#include <string>
#include "host/publish/charset_label.h"

namespace {

TEST(CharsetLabel, FoundWhereTheBodyNamesTheRecordedEncoding) {
    const std::string far = "<html>" + std::string(70000, ' ') + "<meta charset=utf-8>";
    struct Case {
        const char* what;
        std::string text;
        const char* encoding;
        std::string label;   // the text at the offset; empty: offset 0
    } cases[] = {
        {"meta charset", "<html><head><meta charset=\"iso-8859-1\">", "iso-8859-1", "iso-8859-1"},
        {"in any case", "<HTML><META CHARSET='UTF-8'/>", "utf-8", "UTF-8"},
        {"http-equiv content", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">",
         "windows-1252", "windows-1252"},
        {"XML declaration", "\xef\xbb\xbf<?xml version='1.0' encoding='ISO-8859-1'?><html/>", "ISO-8859-1", "ISO-8859-1"},
        {"a commented meta passed over", "<!-- <meta charset=\"utf-8\"> --><meta charset=\"utf-8\">", "utf-8", "utf-8"},
        {"a meta without charset passed over", "<meta name=\"a\" content=\"b>c\"><meta charset=utf-8>", "utf-8", "utf-8"},
        {"another name", "<meta charset=\"latin1\">", "iso-8859-1", ""},
        {"a longer name", "<meta charset=\"utf-8x\">", "utf-8", ""},
        {"no label", "<html><body>charset=utf-8</body></html>", "utf-8", ""},
        {"not a meta tag", "<metadata charset=\"utf-8\">", "utf-8", ""},
        {"an open comment", "<!-- <meta charset=\"utf-8\">", "utf-8", ""},
        {"an open tag", "<meta charset=\"utf-8", "utf-8", ""},
        {"past the head that is read", far, "utf-8", ""},
        {"no encoding given", "<meta charset=\"utf-8\">", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t at = qelhost::publish::charsetLabelOffset(c.text, c.encoding);
        if (c.label.empty()) {
            EXPECT_EQ(at, 0);
        } else {
            ASSERT_GT(at, 0);
            EXPECT_EQ(c.text.substr(static_cast<size_t>(at), c.label.size()), c.label);
        }
    }
}

}  // namespace
