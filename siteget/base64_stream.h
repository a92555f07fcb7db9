// Base64 content of a Stream element, decoded as the text comes: the XML parser may split
// character data anywhere, so up to three characters carry into the next piece; whitespace
// is skipped and '=' padding ends the content.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class Base64Stream {
public:
    // Appends the bytes of the text's whole groups to out; false on a character outside the
    // alphabet or misplaced padding. Text after a padded group is ignored.
    bool feed(std::string_view text, std::string& out);
    // True when the content ended on a whole group.
    bool complete() const { return held_ == 0; }
    void reset() { held_ = 0, ended_ = false; }

private:
    uint8_t group_[4] = {};
    int held_ = 0;
    int pad_ = 0;
    bool ended_ = false;
};
