// Reading a CSV file into a data set, row by row: a names row (or var0, var1, ...), a labels row
// unless told there is none, then the data rows. Rows and fields are read by the rules the
// modules' loader reads by too (common/csv_fields.h); the types are not. The loader reads the
// CSV text a data set was written as, so it types a column by the first data row; this reads
// files from outside, where any later value may show a column to be text: a column is numeric
// when it holds a value and every value in it is a number (a number its double does not keep as
// given, or given with leading zeros, is named in a note), unless the caller names it as text; a
// character column is as wide as its widest value without trailing blanks. An empty line is a
// value of a file of one column (how a sheet saves an empty cell there) and passed over, counted
// in a note, in any other. Bytes the file's encoding does not take are refused with the encoding
// they suggest.
#include <fcntl.h>
#include <sys/stat.h>
#include <iconv.h>
#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/csv_fields.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"
#include "host/datasets/csv_numbers.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/formats.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {
namespace {

constexpr size_t kIoBuffer = 1 << 20;
constexpr int32_t kLongestValue = 32767;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A refusal with its insertions, for the caller's message.
StatusCode refuse(StatusCode code, std::initializer_list<Insertion> insertions) {
    hostsvc::vxMsgArgsSet(insertions.begin(), static_cast<int32_t>(insertions.size()));
    return code;
}
Insertion text(std::string_view s) { return insText(s.data(), static_cast<int64_t>(s.size())); }

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// windows-1252 gives every byte 0x80-0x9F a character but five.
bool inWindows1252(unsigned char c) { return c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D; }

// The file's bytes in the session encoding, block by block: converted from the encoding the
// caller names, or checked when the file is taken to be in the session's own encoding (UTF-8);
// a leading UTF-8 byte-order mark is dropped. A block of plain ASCII passes as it is.
class CsvBytes {
public:
    CsvBytes(int fd, std::string_view path) : fd_(fd), path_(path), raw_(kIoBuffer) {}
    CsvBytes(const CsvBytes&) = delete;
    CsvBytes& operator=(const CsvBytes&) = delete;
    ~CsvBytes() {
        if (cd_ != kNoConverter) iconv_close(cd_);
    }

    // `from` empty: the session's encoding. An encoding iconv does not know is refused.
    StatusCode setEncoding(std::string_view from) {
        const char* session = iconvNameOf(state()->locale.sessionEncoding);
        if (!session) session = "UTF-8";
        session_ = session;
        utf8Session_ = std::strcmp(session, "UTF-8") == 0;
        if (from.empty() && !utf8Session_) return VX_OK;   // single-byte session: every byte is text
        name_ = from.empty() ? std::string(session) : std::string(from);
        cd_ = iconv_open(session, name_.c_str());
        if (cd_ == kNoConverter) return refuse(VX_E_CSV_ENCODING, {text(name_)});
        return VX_OK;
    }
    const std::string& encoding() const { return name_; }
    bool sawByteOrderMark() const { return byteOrderMark_; }

    // What to do about bytes the encoding does not take, from what the file holds; every
    // encoding it names reads the file. A UTF-32 or UTF-16 file says so by its byte-order mark,
    // or without one by the zero bytes beside the letters of its first names; bytes 0x80-0x9F
    // (control characters in Latin-1, never text) are Windows' quotes, dashes and euro sign,
    // unless one of them is a byte windows-1252 has no character for: latin1 takes every byte.
    std::string advice() const {
        unsigned char head[4] = {};
        const bool four = ::pread(fd_, head, 4, 0) == 4;
        const bool mark32 = four && ((head[0] == 0xFF && head[1] == 0xFE && head[2] == 0 && head[3] == 0) ||
                                     (head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF));
        const bool mark16 = (head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF);
        if (mark32 && !given("UTF-32"))
            return "the file begins with a UTF-32 byte-order mark, so it is UTF-32 text: read it with --encoding UTF-32";
        if (mark16 && !mark32 && !given("UTF-16"))
            return "the file begins with a UTF-16 byte-order mark, so it is UTF-16 text: read it with --encoding UTF-16";
        if (const char* form = four && !mark16 ? unmarkedWideForm(head) : nullptr; form && !given(form))
            return std::string("its first characters have zero bytes beside them, so it is ") + form +
                   " text without a byte-order mark: read it with --encoding " + form;
        const int high = firstHighControlByte();
        if (high >= 0 && !inWindows1252(static_cast<unsigned char>(high)))
            return "its byte " + hexByte(high) + " is no character of windows-1252 or UTF-8: read it with --encoding "
                   "latin1, which takes every byte";
        if (!windowsEncoding(name_) && high >= 0)
            return "its bytes 0x80 to 0x9F are Windows' quotes, dashes or euro sign: read it with --encoding windows-1252";
        return "name the file's encoding with --encoding (for example --encoding latin1)";
    }

    // The next block into `out` (its size is what it holds); false at the end or after a
    // failure (failure()).
    bool read(std::vector<char>& out) {
        for (;;) {
            if (bad_) return false;
            ssize_t n = ::read(fd_, raw_.data() + rawLength_, raw_.size() - rawLength_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure_ = fileFailure(VX_E_IO, path_, errno);
                return false;
            }
            if (n == 0) {
                if (rawLength_ == 0) return false;
                bad_ = true;   // the file ends inside a character
                return false;
            }
            rawLength_ += static_cast<size_t>(n);
            if (convert(out)) return true;
        }
    }
    // Why read() answered false: 0 at the end, VX_E_IO, or VX_E_CSV_TEXT (insertions: the
    // encoding; the line is the caller's).
    StatusCode failure() const {
        return failure_ ? failure_ : !bad_ ? VX_OK : unheld_ ? VX_E_CSV_UNHELD : VX_E_CSV_TEXT;
    }
    // The session's encoding, named for a character of the file it has none for.
    const std::string& sessionEncoding() const { return session_; }

private:
    // Converts what raw_ holds into `out`; keeps a character cut at the end for the next
    // block. False when nothing came out yet.
    bool convert(std::vector<char>& out) {
        size_t skip = 0;
        if (first_ && (cd_ == kNoConverter || utf8Session_)) {
            if (rawLength_ < kByteOrderMark.size() &&
                std::string_view(raw_.data(), rawLength_) == kByteOrderMark.substr(0, rawLength_))
                return false;   // too little to tell yet
            if (std::string_view(raw_.data(), std::min(rawLength_, kByteOrderMark.size())) == kByteOrderMark)
                skip = kByteOrderMark.size();
            byteOrderMark_ = skip > 0;
        }
        first_ = false;
        const char* from = raw_.data() + skip;
        size_t left = rawLength_ - skip;
        if (cd_ == kNoConverter || (plainAscii(from, left) && name_ == "UTF-8")) {
            out.assign(from, from + left);
            rawLength_ = 0;
            return !out.empty();
        }
        out.resize(left * 4 + 16);
        char* in = const_cast<char*>(from);
        char* to = out.data();
        size_t room = out.size();
        size_t r = iconv(cd_, &in, &left, &to, &room);
        out.resize(out.size() - room);
        if (r == static_cast<size_t>(-1) && errno == EILSEQ) {   // after what came out
            bad_ = true;
            unheld_ = characterOfTheFile(in, left);
        }
        std::memmove(raw_.data(), in, left);
        rawLength_ = bad_ ? 0 : left;
        return !out.empty() || bad_;
    }
    // Whether the bytes the conversion stopped at begin a character of the file's encoding (so
    // that the session's encoding is what lacks it), judged by a converter of their own.
    bool characterOfTheFile(const char* at, size_t left) const {
        iconv_t judge = iconv_open("UTF-32BE", name_.c_str());
        if (judge == kNoConverter) return false;
        bool whole = false;
        for (size_t n = 1; n <= std::min<size_t>(left, 4) && !whole; ++n) {
            iconv(judge, nullptr, nullptr, nullptr, nullptr);
            char* in = const_cast<char*>(at);
            size_t inLeft = n;
            char code[4];
            char* to = code;
            size_t room = sizeof code;
            const size_t r = iconv(judge, &in, &inLeft, &to, &room);
            if (r == static_cast<size_t>(-1) && errno == EILSEQ) break;
            whole = room == 0;   // one character came out; too few bytes (EINVAL) asks for more
        }
        iconv_close(judge);
        return whole;
    }
    static bool windowsEncoding(const std::string& name) {
        return strcasecmp(name.c_str(), "windows-1252") == 0 || strcasecmp(name.c_str(), "cp1252") == 0;
    }
    bool given(const char* name) const { return strcasecmp(name_.c_str(), name) == 0; }
    // ASCII names written in UTF-16 or UTF-32 without a byte-order mark: a letter and a zero
    // byte, or a letter and three, in the order of the form's byte order.
    static const char* unmarkedWideForm(const unsigned char h[4]) {
        if (h[0] && !h[1] && !h[2] && !h[3]) return "UTF-32LE";
        if (!h[0] && !h[1] && !h[2] && h[3]) return "UTF-32BE";
        if (h[0] && !h[1] && h[2] && !h[3]) return "UTF-16LE";
        if (!h[0] && h[1] && !h[2] && h[3]) return "UTF-16BE";
        return nullptr;
    }
    static std::string hexByte(int b) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        return std::string("0x") + kDigits[(b >> 4) & 0xF] + kDigits[b & 0xF];
    }
    // The first byte 0x80-0x9F of the file that windows-1252 has no character for, else the
    // first of those bytes at all; -1 when the file holds none.
    int firstHighControlByte() const {
        std::vector<unsigned char> block(kIoBuffer);
        int first = -1;
        off_t at = 0;
        for (ssize_t n; (n = ::pread(fd_, block.data(), block.size(), at)) > 0; at += n)
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char c = block[static_cast<size_t>(i)];
                if (c < 0x80 || c > 0x9F) continue;
                if (!inWindows1252(c)) return c;
                if (first < 0) first = c;
            }
        return first;
    }
    static bool plainAscii(const char* p, size_t n) {
        return std::none_of(p, p + n, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }

    int fd_;
    std::string path_;
    std::vector<char> raw_;
    size_t rawLength_ = 0;
    iconv_t cd_ = kNoConverter;
    std::string name_;
    std::string session_;
    bool utf8Session_ = true;
    bool first_ = true;
    bool byteOrderMark_ = false;
    bool bad_ = false;
    bool unheld_ = false;   // what stopped the conversion is a character the session lacks
    StatusCode failure_ = VX_OK;
};

// The rows of a CSV file one at a time: a row ends at a line feed outside quotes, without
// it and a carriage return before it; a quoted field may hold line ends. Read in large blocks:
// this runs once per row of files of millions of rows.
class CsvRows {
public:
    CsvRows(CsvBytes& bytes, char sep) : bytes_(bytes), sep_(sep) { buffer_.reserve(kIoBuffer); }
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

    // The next row; false at the end of the file, after an unclosed quote and after a read
    // or text error (endStatus()).
    bool next(std::string& row) {
        row.clear();
        CsvQuoteScan quotes;
        rowLine_ = lineNumber_ + 1;
        for (;;) {
            if (pos_ == buffer_.size() && !fill()) {
                // The file ends without a line feed: a last line, unless there was none.
                bad_ = quotes.inQuotes && !bytes_.failure();
                if (row.empty() || bad_ || bytes_.failure()) return false;
                ++lineNumber_;
                trimCarriageReturn(row);
                return true;
            }
            const char* b = buffer_.data() + pos_;
            const char* e = buffer_.data() + buffer_.size();
            const char* lf = static_cast<const char*>(std::memchr(b, '\n', static_cast<size_t>(e - b)));
            const char* stop = lf ? lf : e;
            quotes.scan(b, stop, sep_);
            row.append(b, static_cast<size_t>(stop - b));
            pos_ = static_cast<size_t>(stop - buffer_.data());
            if (!lf) continue;   // the line goes on in the next block
            ++pos_;
            ++lineNumber_;
            if (quotes.inQuotes) {
                row += '\n';
                quotes.scan(row.data() + row.size() - 1, row.data() + row.size(), sep_);
                continue;
            }
            trimCarriageReturn(row);
            return true;
        }
    }
    // Why next() answered false: `atEnd` at the end of the file.
    StatusCode endStatus(StatusCode atEnd) const {
        if (StatusCode st = bytes_.failure()) {
            if (st == VX_E_CSV_UNHELD)
                return refuse(st, {insInt(lineNumber_ + 1), text(bytes_.encoding()), text(bytes_.sessionEncoding())});
            if (st != VX_E_CSV_TEXT) return st;
            std::string encoding = bytes_.encoding(), advice = bytes_.advice();
            return refuse(st, {insInt(lineNumber_ + 1), text(encoding), text(advice)});
        }
        return bad_ ? unclosedQuote() : atEnd;
    }
    StatusCode unclosedQuote() const { return refuse(VX_E_CSV_QUOTE, {insInt(rowLine_)}); }
    // The row just read is no text of the file's encoding, with what to read it with.
    StatusCode notText() const {
        std::string encoding = bytes_.encoding(), advice = bytes_.advice();
        return refuse(VX_E_CSV_TEXT, {insInt(rowLine_), text(encoding), text(advice)});
    }
    bool sawByteOrderMark() const { return bytes_.sawByteOrderMark(); }
    // The line of the file on which the last row began (1 for the first).
    int64_t rowLine() const { return rowLine_; }

private:
    static void trimCarriageReturn(std::string& row) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
    }
    bool fill() {
        pos_ = 0;
        buffer_.clear();
        return bytes_.read(buffer_);
    }

    CsvBytes& bytes_;
    char sep_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    int64_t lineNumber_ = 0, rowLine_ = 0;
    bool bad_ = false;
};

bool splitFields(const std::string& row, char sep, std::vector<std::string>& out) {
    size_t count = 0;
    bool ok = csvSplitFields(row, sep, out, count);
    out.resize(count);
    return ok;
}

// A carriage return outside quotes inside a row: the file ends its lines with CR alone, so
// all of it reads as one row.
bool holdsLoneCarriageReturn(const std::string& row, char sep) {
    CsvQuoteScan quotes;
    for (const char* p = row.data(); p < row.data() + row.size(); ++p) {
        if (*p == '\r' && !quotes.inQuotes) return true;
        quotes.scan(p, p + 1, sep);
    }
    return false;
}

// A names row of one column split by another character than ','; why, or empty.
std::string otherSeparator(const std::vector<VariableSpec>& vars, const std::string& row, char sep) {
    if (sep != ',' || vars.size() != 1) return {};
    for (char other : {';', '\t', '|'})
        if (size_t n = static_cast<size_t>(std::count(row.begin(), row.end(), other)); n > 0)
            return "holds no ',' but " + std::to_string(n) + (other == '\t' ? " tab" : std::string(" '") + other + "'") +
                   (n == 1 ? " character" : " characters");
    return {};
}

// Excel's first line "sep=X" names the separator it used: with ',' the rows after it read once
// it is removed; with another, the file is saved with commas (which Excel writes without it).
StatusCode excelSeparatorLine(const std::string& row, char sep, int64_t line) {
    if (row.size() != 5 || strncasecmp(row.c_str(), "sep=", 4) != 0) return VX_OK;
    const std::string what = row.back() == sep ? "remove that line and the names row after it is read"
                                               : "only ',' separates values: save the file with commas (a spreadsheet's "
                                                 "\"CSV (comma delimited)\"), which Excel writes without that line";
    return refuse(VX_E_CSV_EXCEL_LINE, {insInt(line), text(row), text(what)});
}

// A names row that ',' cannot split (a quote followed by other text) but another separator
// splits into quoted names ("id";"name"): the separator is named.
StatusCode quotedOtherSeparator(const std::string& row, char sep, int64_t line) {
    if (sep != ',') return VX_OK;
    std::vector<std::string> fields;
    for (char other : {';', '\t', '|'})
        if (splitFields(row, other, fields) && fields.size() > 1)
            return refuse(VX_E_CSV_SEPARATOR,
                          {insInt(line), text(other == '\t' ? std::string("separates its names by tabs")
                                                             : std::string("separates its names by '") + other + "'")});
    return VX_OK;
}

// Every column needs a name the data set can take, once (names compare without case).
StatusCode checkNames(const std::vector<VariableSpec>& vars, const std::string& row, char sep, int64_t line) {
    if (holdsLoneCarriageReturn(row, sep)) return refuse(VX_E_CSV_CR_ONLY, {insInt(line)});
    if (std::string why = otherSeparator(vars, row, sep); !why.empty()) return refuse(VX_E_CSV_SEPARATOR, {insInt(line), text(why)});
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::string& name = vars[i].name;
        const int64_t column = static_cast<int64_t>(i + 1);
        if (name.empty()) {
            if (i + 1 == vars.size() && i > 0 && !row.empty() && row.back() == sep)
                return refuse(VX_E_CSV_NAME_TRAILING, {insInt(line), insInt(column), insText(&sep, 1)});
            return refuse(VX_E_CSV_NAME_EMPTY, {insInt(line), insInt(column)});
        }
        if (name.size() > 32)
            return refuse(VX_E_CSV_NAME_LONG,
                          {insInt(line), insInt(column), text(name), insInt(static_cast<int64_t>(name.size()))});
        if (!validName(name)) return refuse(VX_E_CSV_NAME_BAD, {insInt(line), insInt(column), text(name)});
        for (size_t k = 0; k < i; ++k)
            if (equalNoCase(vars[k].name, name))
                return refuse(VX_E_CSV_NAME_TWICE,
                              {insInt(line), insInt(static_cast<int64_t>(k + 1)), insInt(column), text(name)});
    }
    return VX_OK;
}

// The head of a CSV file: the names row (or var0, var1, ... when flags has 1, the row then
// being data) and the labels row unless flags has 2. Leaves `pending` holding a data row
// already read, if any. A name given with blanks around it is taken without them: `trimmed`
// gets each such column and its name as given.
StatusCode readHead(CsvRows& rows, char sep, uint32_t flags, DataSetSpec& s, std::optional<std::string>& pending,
                    std::vector<std::pair<size_t, std::string>>& trimmed) {
    std::string row;
    std::vector<std::string> fields;
    pending.reset();
    if (!rows.next(row)) {
        if (StatusCode st = rows.endStatus(VX_OK)) return st;
        return refuse(VX_E_CSV_EMPTY, {text(rows.sawByteOrderMark() ? " (it holds a byte-order mark only)" : "")});
    }
    // Zero bytes in the first line: text of two or four bytes a character read as bytes.
    if (row.find('\0') != std::string::npos) return rows.notText();
    if (StatusCode st = excelSeparatorLine(row, sep, rows.rowLine())) return st;
    if (!splitFields(row, sep, fields)) {
        if (StatusCode st = quotedOtherSeparator(row, sep, rows.rowLine())) return st;
        return rows.unclosedQuote();
    }
    size_t count = fields.size();
    s.variables.assign(count, VariableSpec{});
    trimmed.clear();
    for (size_t i = 0; i < count; ++i) {
        s.variables[i].name = (flags & 0x01) ? "var" + std::to_string(i) : trimBlanks(fields[i]);
        if (!(flags & 0x01) && s.variables[i].name != fields[i] && !s.variables[i].name.empty())
            trimmed.emplace_back(i, fields[i]);
    }
    if (flags & 0x01) pending = row;
    else if (StatusCode st = checkNames(s.variables, row, sep, rows.rowLine())) return st;
    if (flags & 0x02) return VX_OK;
    if (pending) {
        row = std::move(*pending);
        pending.reset();
    } else if (!rows.next(row)) {
        return rows.endStatus(VX_OK);
    }
    if (!splitFields(row, sep, fields)) return rows.unclosedQuote();
    for (size_t i = 0; i < count && i < fields.size(); ++i) s.variables[i].label = fields[i];
    return VX_OK;
}

StatusCode raggedRow(int64_t line, size_t fields, size_t count) {
    return refuse(VX_E_CSV_ROW_WIDTH,
                  {insInt(line), insInt(static_cast<int64_t>(fields)), insInt(static_cast<int64_t>(count))});
}

// Empty lines (or lines of blanks) passed over in a file of more than one column.
struct EmptyLines {
    int64_t count = 0;
    int64_t first = 0;   // the line of the first
};

bool blankLine(const std::string& row) { return row.find_first_not_of(" \t") == std::string::npos; }

// The next data row split into exactly `count` fields; false at the end, or with `st` set at a
// row of another width. With more than one column an empty line is no row: it is counted.
bool nextDataRow(CsvRows& rows, std::optional<std::string>& pending, char sep, size_t count, std::string& row,
                 std::vector<std::string>& fields, StatusCode& st, EmptyLines& empty) {
    for (;;) {
        if (pending) {
            row = std::move(*pending);
            pending.reset();
        } else if (!rows.next(row)) {
            st = rows.endStatus(VX_OK);
            return false;
        }
        if (count > 1 && blankLine(row)) {
            if (empty.count++ == 0) empty.first = rows.rowLine();
            continue;
        }
        if (!splitFields(row, sep, fields)) {
            st = rows.unclosedQuote();
            return false;
        }
        if (fields.size() != count) {
            st = raggedRow(rows.rowLine(), fields.size(), count);
            return false;
        }
        return true;
    }
}

// Each variable's type and its format and informat; character lengths start at 1 and grow
// with the rows (widen()).
void describeColumns(std::vector<VariableSpec>& vars, const std::vector<bool>& numeric) {
    for (size_t i = 0; i < vars.size(); ++i) {
        VariableSpec& var = vars[i];
        var.type = numeric[i] ? kVarNumeric : kVarCharacter;
        var.length = numeric[i] ? 8 : 1;
        const CsvColumnFormat format = csvColumnFormat(numeric[i], var.length);
        var.format.assign(format.padded, static_cast<size_t>(format.nameLength));
        var.formatWidth = format.formatWidth;
        var.informat = var.format;
        var.informatWidth = format.informatWidth;
    }
}

// A character variable as wide as its widest value.
void widen(std::vector<VariableSpec>& vars, const std::vector<size_t>& widths) {
    for (size_t i = 0; i < vars.size(); ++i) {
        VariableSpec& var = vars[i];
        if (var.type == kVarNumeric) continue;
        var.length = static_cast<int32_t>(std::max<size_t>(widths[i], 1));
        const CsvColumnFormat format = csvColumnFormat(false, var.length);
        var.formatWidth = format.formatWidth;
        var.informatWidth = format.informatWidth;
    }
}

// A failure of the data set itself (not of the file): named with the library's folder and
// the cause, so that a full disk there is not taken for a fault of the file.
StatusCode storeFailure(std::string_view libref, std::string_view member, StatusCode cause) {
    std::string dir, why = statusText(cause);
    libraryDirectory(libref, dir);
    return refuse(VX_E_CSV_STORE, {text(member), text(dir), text(why)});
}

// Ends a load whose types the rows have not settled yet; it starts again with the types all
// rows give (never seen outside this file).

// One CSV file into one data set. A column is numeric when it holds a value and every value
// it holds reads as a number, so the whole file settles the types: the first pass takes them
// from the first data row and stores the rows as they come; when a later row (or the end)
// shows another type, the rest is only read and a second pass stores every row with the
// types of all of them. A file that is not a regular file (a pipe) is copied into the work
// folder first so that it can be read twice.
class CsvImport {
public:
    CsvImport(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
              uint32_t flags, std::string_view encoding, std::vector<CsvLoadNote>* notes,
              const std::vector<std::string>& textColumns)
        : libref_(libref), member_(member), path_(path), sep_(separator ? static_cast<char>(separator) : ','),
          flags_(flags), encoding_(encoding), notes_(notes), textNames_(textColumns) {}
    CsvImport(const CsvImport&) = delete;
    CsvImport& operator=(const CsvImport&) = delete;
    ~CsvImport() {
        if (fd_ >= 0) ::close(fd_);
        if (!copy_.empty()) ::unlink(copy_.c_str());
    }

    StatusCode run() {
        if (StatusCode st = openSource()) return st;
        bool again = false;
        if (StatusCode st = pass(true, again)) return st;
        return again ? pass(false, again) : VX_OK;
    }

private:
    StatusCode openSource() {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return VX_E_NOT_FOUND;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return VX_OK;
        return copySource();
    }

    // The bytes of a pipe into a file of the data set's library, read from there.
    StatusCode copySource() {
        std::string dir;
        libraryDirectory(libref_, dir);
        copy_ = dir + "/.csv-source." + member_;
        int out = ::open(copy_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return storeFailure(libref_, member_, fileFailure(VX_E_IO, copy_, errno));
        std::vector<char> block(kIoBuffer);
        for (;;) {
            ssize_t n = ::read(fd_, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(out);
                return fileFailure(VX_E_IO, path_, errno);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, block.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    StatusCode cause = fileFailure(VX_E_IO, copy_, w < 0 ? errno : ENOSPC);
                    ::close(out);
                    return storeFailure(libref_, member_, cause);
                }
                done += w;
            }
        }
        ::close(fd_);
        fd_ = out;
        return VX_OK;
    }

    // Reads one data row's fields: each one's value, what it shows of its column's type, the
    // width of a text; a text longer than a variable can hold is refused where it stands.
    StatusCode classify(const std::vector<std::string>& fields, int64_t line) {
        for (size_t i = 0; i < values_.size(); ++i) {
            const size_t n = rightTrimmed(fields[i]).size();
            if (n > static_cast<size_t>(kLongestValue))
                return refuse(VX_E_CSV_VALUE_LONG,
                              {insInt(line), insInt(static_cast<int64_t>(i + 1)), insInt(static_cast<int64_t>(n))});
            values_[i] = readCsvValue(fields[i]);
            if (values_[i].kind != CsvValueKind::kEmpty) seen_[i].anyValue = true;
            if (!values_[i].numeric() || textOnly_[i]) seen_[i].allNumbers = false;
            widths_[i] = std::max(widths_[i], n);
        }
        return VX_OK;
    }

    // Whether every column's type is the one all rows read so far give it.
    bool typesHold(bool atEnd) const {
        for (size_t i = 0; i < numeric_.size(); ++i) {
            if (numeric_[i] && !seen_[i].allNumbers) return false;
            if (atEnd && numeric_[i] != seen_[i].numeric()) return false;
        }
        return true;
    }

    // One row's values: a number as read (a value it does not keep as given, or one given with
    // leading zeros, is counted for the column's note), or the text without its trailing blanks.
    void takeRow(const std::vector<std::string>& fields, int64_t line, std::vector<FieldValue>& out) {
        for (size_t i = 0; i < values_.size(); ++i) {
            if (!numeric_[i]) {
                out[i].text = rightTrimmed(fields[i]);
                if (int c1 = firstC1Control(out[i].text); c1 >= 0)
                    note(inWindows1252(static_cast<unsigned char>(c1)) ? CsvLoadNote::kControlChars
                                                                       : CsvLoadNote::kControlCharsNotWindows,
                         i, line, {}, 0);
                continue;
            }
            out[i].number = values_[i].number;
            if (values_[i].kind == CsvValueKind::kInexact || values_[i].kind == CsvValueKind::kOverflow)
                note(CsvLoadNote::kNotKept, i, line, fields[i], values_[i].number);
            else if (values_[i].leadingZeros)
                note(CsvLoadNote::kLeadingZeros, i, line, fields[i], values_[i].number);
        }
    }

    // U+0080-U+009F: no text has them; a Windows file read as Latin-1 gives them for its quotes,
    // dashes and euro sign. The first that windows-1252 lacks (U+0081, ...), else the first of
    // them (its code point), or -1.
    static int firstC1Control(std::string_view t) {
        int first = -1;
        for (size_t at = 0; (at = t.find('\xC2', at)) != std::string_view::npos && at + 1 < t.size(); ++at) {
            const auto c = static_cast<unsigned char>(t[at + 1]);
            if (c > 0x9F) continue;
            if (!inWindows1252(c)) return c;
            if (first < 0) first = c;
        }
        return first;
    }

    // The control-character notes of a column are one note.
    static bool sameNote(CsvLoadNote::Kind a, CsvLoadNote::Kind b) {
        auto control = [](CsvLoadNote::Kind k) {
            return k == CsvLoadNote::kControlChars || k == CsvLoadNote::kControlCharsNotWindows;
        };
        return a == b || (control(a) && control(b));
    }

    void note(CsvLoadNote::Kind kind, size_t column, int64_t line, const std::string& field, double stored) {
        if (!notes_) return;
        for (CsvLoadNote& n : *notes_)
            if (sameNote(n.kind, kind) && n.column == static_cast<int64_t>(column + 1)) {
                ++n.count;
                // One value windows-1252 cannot give makes its advice void for the column.
                if (kind == CsvLoadNote::kControlCharsNotWindows) n.kind = kind;
                return;
            }
        // A number of any length may be given; the note shows its first 100 characters.
        std::string given(blanksTrimmed(field));
        if (given.size() > 100) given = given.substr(0, 97) + "...";
        notes_->push_back(CsvLoadNote{kind, variables_[column].name, static_cast<int64_t>(column + 1), 1, line, given,
                                      csvNumberText(stored)});
    }

    // The columns the caller names as text, by their place; a name the file lacks is refused.
    StatusCode markTextColumns(const std::vector<VariableSpec>& vars, int64_t line) {
        textOnly_.assign(vars.size(), false);
        for (const std::string& name : textNames_) {
            auto at = std::find_if(vars.begin(), vars.end(), [&](const VariableSpec& v) { return equalNoCase(v.name, name); });
            if (at == vars.end()) return refuse(VX_E_CSV_NO_COLUMN, {insInt(line), text(name), text(columnList(vars))});
            textOnly_[static_cast<size_t>(at - vars.begin())] = true;
        }
        return VX_OK;
    }
    // "a, b and c" (the first few of a wide file).
    static std::string columnList(const std::vector<VariableSpec>& vars) {
        constexpr size_t kShown = 8;
        std::string out;
        for (size_t i = 0; i < vars.size() && i < kShown; ++i)
            out += (i == 0 ? "" : i + 1 == vars.size() ? " and " : ", ") + vars[i].name;
        if (vars.size() > kShown) out += " and " + std::to_string(vars.size() - kShown) + " more";
        return out;
    }

    // The file from its start: the head, then the rows into the data set. `again` when the
    // rows gave other types than the first pass took (only then is there a second pass).
    StatusCode pass(bool first, bool& again) {
        again = false;
        if (::lseek(fd_, 0, SEEK_SET) != 0) return fileFailure(VX_E_IO, path_, errno);
        CsvBytes bytes(fd_, path_);
        if (StatusCode st = bytes.setEncoding(encoding_)) return st;
        CsvRows rows(bytes, sep_);
        DataSetSpec s;
        std::optional<std::string> pending;
        std::vector<std::pair<size_t, std::string>> trimmed;
        if (StatusCode hs = readHead(rows, sep_, flags_, s, pending, trimmed)) return hs;
        const size_t count = s.variables.size();
        if (count > kMostVariables)
            return refuse(VX_E_CSV_COLUMNS, {insInt(rows.rowLine()), insInt(static_cast<int64_t>(count)),
                                             insInt(static_cast<int64_t>(kMostVariables))});
        variables_ = s.variables;
        if (StatusCode st = markTextColumns(s.variables, rows.rowLine())) return st;
        values_.assign(count, CsvValue{});
        seen_.assign(count, ColumnSeen{});
        widths_.assign(count, 1);
        if (notes_) notes_->clear();
        if (notes_ && !trimmed.empty())
            notes_->push_back(CsvLoadNote{CsvLoadNote::kTrimmedNames, s.variables[trimmed[0].first].name,
                                          static_cast<int64_t>(trimmed[0].first + 1), static_cast<int64_t>(trimmed.size()),
                                          1, trimmed[0].second, {}});
        std::string row;
        std::vector<std::string> fields;
        StatusCode st = VX_OK;
        EmptyLines empty;
        bool held = nextDataRow(rows, pending, sep_, count, row, fields, st, empty);   // the first pass's types
        if (st) return st;
        if (held && (st = classify(fields, rows.rowLine()))) return st;
        if (first) {
            numeric_.assign(count, false);
            for (size_t i = 0; held && i < count; ++i)
                numeric_[i] = !textOnly_[i] && values_[i].kind != CsvValueKind::kEmpty && values_[i].numeric();
        }
        describeColumns(s.variables, numeric_);
        bool fileFault = false;
        StatusCode stored = createDataSetSizedByRows(libref_, member_, s, [&](std::vector<FieldValue>& out) -> StatusCode {
            if (!held) {
                if (!nextDataRow(rows, pending, sep_, count, row, fields, st, empty)) {
                    fileFault = st != VX_OK;
                    if (st) return st;
                    if (!typesHold(true)) return VX_S_LOAD_AGAIN;
                    widen(s.variables, widths_);
                    return VX_S_END_OF_DATA;
                }
                if ((st = classify(fields, rows.rowLine()))) {
                    fileFault = true;
                    return st;
                }
            }
            held = false;
            if (!typesHold(false)) return VX_S_LOAD_AGAIN;
            takeRow(fields, rows.rowLine(), out);
            return VX_OK;
        });
        if (stored == VX_OK && empty.count > 0 && notes_)
            notes_->push_back(CsvLoadNote{CsvLoadNote::kEmptyLines, {}, 0, empty.count, empty.first, {}, {}});
        if (stored != VX_S_LOAD_AGAIN) return stored && !fileFault ? storeFailure(libref_, member_, stored) : stored;
        if (!first) return fileFailureWhy(VX_E_IO, path_, "the file changed while it was read");
        // The rest of the file settles the types; its faults are reported as in one pass.
        while (nextDataRow(rows, pending, sep_, count, row, fields, st, empty))
            if ((st = classify(fields, rows.rowLine()))) return st;
        if (st) return st;
        for (size_t i = 0; i < count; ++i) numeric_[i] = seen_[i].numeric();
        again = true;
        return VX_OK;
    }

    // What the rows show of a column: whether it holds a value, and every value a number.
    struct ColumnSeen {
        bool anyValue = false;
        bool allNumbers = true;
        bool numeric() const { return anyValue && allNumbers; }
    };

    std::string libref_, member_, path_;
    char sep_;
    uint32_t flags_;
    std::string encoding_;
    std::vector<CsvLoadNote>* notes_;
    std::vector<std::string> textNames_;
    std::vector<bool> textOnly_;
    int fd_ = -1;
    std::string copy_;
    std::vector<VariableSpec> variables_;
    std::vector<bool> numeric_;
    std::vector<CsvValue> values_;
    std::vector<ColumnSeen> seen_;
    std::vector<size_t> widths_;
};

}  // namespace

StatusCode importCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags, std::string_view encoding, std::vector<CsvLoadNote>* notes,
                     const std::vector<std::string>& textColumns) {
    if (notes) notes->clear();
    CsvImport load(libref, member, path, separator, flags, encoding, notes, textColumns);
    StatusCode st = load.run();
    if (notes)
        std::stable_sort(notes->begin(), notes->end(),
                         [](const CsvLoadNote& a, const CsvLoadNote& b) { return a.column < b.column; });
    return st;
}

}  // namespace qelhost::data
