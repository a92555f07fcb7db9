// Finding the charset name an HTML body carries: the XML declaration's encoding, else the
// charset= of the first meta tag that has one (<meta charset="..."> or the Content-Type of
// <meta http-equiv ... content="text/html; charset=...">).
#include "host/publish/charset_label.h"
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include "host/files/fileref_api.h"

namespace qelhost::publish {
namespace {

// A page names its charset near its start; a longer head is not read for it.
constexpr size_t kScanBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// `word` (lower case) found in text[from, to) in any case, or npos.
size_t findNoCase(std::string_view text, std::string_view word, size_t from, size_t to) {
    for (size_t i = from; i + word.size() <= to; ++i)
        if (equalNoCase(text.substr(i, word.size()), word)) return i;
    return std::string_view::npos;
}

struct Label {
    size_t at = 0;
    size_t length = 0;
};

// The value after a keyword that ends at `from`: blanks, '=', blanks, an optional quote, then
// the name up to a blank, quote, ';' or the end of the tag.
Label valueAfter(std::string_view text, size_t from, size_t to) {
    size_t i = from;
    while (i < to && isSpace(text[i])) ++i;
    if (i >= to || text[i] != '=') return {};
    ++i;
    while (i < to && isSpace(text[i])) ++i;
    if (i < to && (text[i] == '"' || text[i] == '\'')) ++i;
    size_t end = i;
    while (end < to && !isSpace(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != ';' &&
           text[end] != '>' && text[end] != '?')
        ++end;
    return {i, end - i};
}

// The first value of `keyword` in text[from, to) that has one.
Label labelIn(std::string_view text, std::string_view keyword, size_t from, size_t to) {
    for (size_t k = findNoCase(text, keyword, from, to); k != std::string_view::npos;
         k = findNoCase(text, keyword, k + 1, to)) {
        Label l = valueAfter(text, k + keyword.size(), to);
        if (l.length) return l;
    }
    return {};
}

// The '>' that ends the tag opened at `at`, quoted values passed over; npos when none.
size_t tagEnd(std::string_view text, size_t at) {
    char quote = 0;
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

Label bodyLabel(std::string_view text) {
    size_t at = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
    if (findNoCase(text, "<?xml", at, at + 5) == at) {
        const size_t end = text.find("?>", at);
        if (end == std::string_view::npos) return {};
        if (Label l = labelIn(text, "encoding", at, end); l.length) return l;
        at = end + 2;
    }
    for (size_t lt = text.find('<', at); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
        if (text.substr(lt, 4) == "<!--") {
            const size_t close = text.find("-->", lt + 4);
            if (close == std::string_view::npos) return {};
            lt = close + 2;
            continue;
        }
        if (findNoCase(text, "<meta", lt, lt + 5) != lt || lt + 5 >= text.size() ||
            !(isSpace(text[lt + 5]) || text[lt + 5] == '/'))
            continue;
        const size_t end = tagEnd(text, lt);
        if (end == std::string_view::npos) return {};
        if (Label l = labelIn(text, "charset", lt + 5, end); l.length) return l;
        lt = end;
    }
    return {};
}

}  // namespace

int32_t charsetLabelOffset(std::string_view text, std::string_view encoding) {
    if (encoding.empty()) return 0;
    text = text.substr(0, std::min(text.size(), kScanBytes));
    const Label l = bodyLabel(text);
    // The reader puts the new name in place of as many bytes as the recorded name is long: any
    // other name there would be cut or run into the text after it.
    if (l.length == 0 || !equalNoCase(text.substr(l.at, l.length), encoding)) return 0;
    return static_cast<int32_t>(l.at);
}

int32_t fileCharsetLabelOffset(const std::string& location, int32_t sourceKind, std::string_view encoding) {
    if (encoding.empty() || (sourceKind != 1 && sourceKind != 2)) return 0;
    const std::string path = sourceKind == 2 ? data::filerefPath(location) : location;
    std::error_code ec;
    // Only a regular file: a pipe read here would lose its bytes for the publish itself.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return 0;
    std::ifstream in(path, std::ios::binary);
    std::string head(kScanBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return charsetLabelOffset(head, encoding);
}

}  // namespace qelhost::publish
