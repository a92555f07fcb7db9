// Data sets on SQLite: open, create, read, write, variables, options.
#include "host/datasets/dataset_engine.h"
#include <sqlite3.h>
#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/expr.h"
#include "host/datasets/formats.h"
#include "host/files/file_calls.h"

namespace qelhost::data {
namespace {
// Marks a live data set object. vxDataSetOpen sets it, destroy clears it, and asDataSet accepts a
// handle only while it is there, which is how the entry points turn a wrong handle into
// VX_E_BAD_OBJECT.
constexpr uint64_t kDataSetMagic = 0x5145444154415345ull;   // "QEDATASE"
const DataSetEngineInfo kEngineInfo = {{'S', 'Q', 'L', 'I', 'T', 'E', ' ', ' '}, {}, 0x0f, {}};

// The parsed form of one options text. The defaults stand for "not given": obs -1 is no limit,
// firstObs 0 is no start row, and empty keep and drop lists select nothing. Names to look up are
// held in upper case, while the new names of a rename keep the case they were written in.
struct OpenOptions {
    int64_t firstObs = 0, obs = -1;
    std::vector<std::string> keep, drop;
    // Kept apart from the text so that LABEL='' can clear a label, which an empty string alone
    // could not tell from no option.
    bool hasLabel = false;
    std::string label;
    std::string compress;
    std::vector<std::pair<std::string, std::string>> renames;   // old (upper case), new
    std::string where;
    std::string refused;   // the option that made the text fail, for the message
};
// Options wait here between vxDataSetApplyOptions, which files them under a number, and
// vxDataSetOpen, which takes them out again. Both hold dataMutex() while they touch the map.
std::map<uint64_t, OpenOptions>& optionTable() {
    static std::map<uint64_t, OpenOptions> m;
    return m;
}
// Starts at 1 because an optionsId of 0 in the open block means that no options are waiting.
std::atomic<uint64_t> g_nextOptionsId{1};
// Together with the process id this gives each creation its own temporary file name, also when one
// process creates the same data set twice.
std::atomic<uint64_t> g_tempCounter{1};

// For fixed-width fields, which need not end in a null: at most n bytes are looked at, an earlier
// null ends the text, and the padding blanks go.
std::string blockText(const char* field, int n) { return trimBlanks(std::string_view(field, strnlen(field, n))); }

// Tokens of a data set options text: words, quoted texts, '=' and parentheses.
struct OptionToken {
    std::string text;
    // Lets the parser tell '=' given as a quoted text from a real equals sign, and refuse a quoted
    // text where an option name must stand.
    bool quoted = false;
};
// Brackets count as mere separators here, so KEEP=(a b) and KEEP=a b give the same tokens. That is
// why options whose brackets matter have to be taken out by extractGroup first. The result is
// false only for a quoted text that does not end.
bool tokenize(std::string_view s, std::vector<OptionToken>& out) {
    size_t p = 0;
    while (p < s.size()) {
        char c = s[p];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')') { ++p; continue; }
        if (c == '=') { out.push_back({"=", false}); ++p; continue; }
        if (c == '\'' || c == '"') {
            std::string t;
            ++p;
            for (;;) {
                if (p >= s.size()) return false;
                if (s[p] == c) {
                    // A doubled quote inside a quoted text stands for one: 'it''s' becomes it's.
                    if (p + 1 < s.size() && s[p + 1] == c) { t += c; p += 2; continue; }
                    ++p;
                    break;
                }
                t += s[p++];
            }
            out.push_back({t, true});
            continue;
        }
        size_t q = p;
        while (q < s.size() && !std::strchr(" \t\r\n=()'\"", s[q])) ++q;
        out.push_back({std::string(s.substr(p, q - p)), false});
        p = q;
    }
    return true;
}

// Takes "NAME = ( ... )" out of the text (outside quotes and brackets) and hands out what is
// between the brackets; false when the option is absent. A group that does not close: error.
bool extractGroup(std::string& text, std::string_view name, std::string& inner, bool& error) {
    // The scan keeps track of quotes and bracket depth, so that the option's name inside a label
    // text or inside another option's brackets is not taken for the option itself.
    char quote = 0;
    int depth = 0;
    for (size_t p = 0; p < text.size(); ++p) {
        char c = text[p];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') { quote = c; continue; }
        if (c == '(') { ++depth; continue; }
        if (c == ')') { --depth; continue; }
        // The name must start the text or follow a blank or a closing bracket. Otherwise WHERE
        // would be found inside a longer word such as SOMEWHERE.
        if (depth != 0 || (p > 0 && !std::strchr(" \t\r\n)", text[p - 1]))) continue;
        if (p + name.size() > text.size() || upper(text.substr(p, name.size())) != name) continue;
        size_t q = p + name.size();
        while (q < text.size() && std::strchr(" \t\r\n", text[q])) ++q;
        if (q >= text.size() || text[q] != '=') continue;
        ++q;
        while (q < text.size() && std::strchr(" \t\r\n", text[q])) ++q;
        // The option is there but has no bracket after its equals sign, as in WHERE=x. It is
        // reported as found and in error, so that the caller can name it in the message.
        if (q >= text.size() || text[q] != '(') { error = true; return true; }
        size_t open = q;
        // Looks for the bracket that closes the group. Nested brackets raise the level and quoted
        // ones are skipped, so WHERE=((x>1) and n=')') ends at its last bracket.
        int level = 0;
        char inQuote = 0;
        for (; q < text.size(); ++q) {
            char d = text[q];
            if (inQuote) { if (d == inQuote) inQuote = 0; continue; }
            if (d == '\'' || d == '"') inQuote = d;
            else if (d == '(') ++level;
            else if (d == ')' && --level == 0) break;
        }
        if (q >= text.size()) { error = true; return true; }
        inner = text.substr(open + 1, q - open - 1);
        // The whole group leaves the text, so the tokenizer that runs afterwards does not meet the
        // equals signs and brackets of the expression.
        text.erase(p, q + 1 - p);
        text.insert(p, " ");
        return true;
    }
    return false;
}

// RENAME=(old=new ...): pairs of valid names.
bool parseRenames(const std::string& inner, OpenOptions& o) {
    // Each pair must come out as three tokens: old name, equals sign, new name. "a=b c=d" gives
    // six and is accepted, "a=b c" gives four and is refused, and so is an empty list.
    std::vector<OptionToken> t;
    if (!tokenize(inner, t) || t.empty() || t.size() % 3 != 0) return false;
    for (size_t i = 0; i < t.size(); i += 3) {
        if (t[i].quoted || t[i + 2].quoted || t[i + 1].text != "=" || !validName(t[i].text) || !validName(t[i + 2].text))
            return false;
        // The order of the pairs is kept, and vxDataSetOpen applies them in that order.
        o.renames.emplace_back(upper(t[i].text), t[i + 2].text);
    }
    return true;
}

// "(options)": the enclosing brackets go, so that grouped options inside are found.
std::string unwrap(std::string_view given) {
    size_t b = given.find_first_not_of(" \t\r\n"), e = given.find_last_not_of(" \t\r\n");
    if (b == std::string_view::npos || given[b] != '(' || given[e] != ')') return std::string(given);
    // The outer brackets go only when the first one is closed by the very last one. In "(KEEP=(a)
    // OBS=3)" the level returns to 0 only at the end, so the inside is returned.
    int level = 0;
    char quote = 0;
    for (size_t i = b; i <= e; ++i) {
        char c = given[i];
        if (quote) { if (c == quote) quote = 0; continue; }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(') ++level;
        else if (c == ')' && --level == 0 && i != e) return std::string(given);   // "(a) b (c)"
    }
    return std::string(given.substr(b + 1, e - b - 1));
}

// Works in two steps: WHERE and RENAME are cut out as whole groups, then the rest is read as a row
// of NAME=value tokens. While an option is being worked on its name stands in o.refused; a failure
// leaves it there for the message and success clears it.
StatusCode parseOptions(std::string_view given, OpenOptions& o) {
    std::string text = unwrap(given);
    for (const char* grouped : {"WHERE", "RENAME"}) {
        std::string inner;
        bool error = false;
        // Only the first group of each name is taken. A second WHERE= or RENAME= stays in the text
        // and is refused below as an option that is not known there.
        if (!extractGroup(text, grouped, inner, error)) continue;
        o.refused = grouped;
        if (error) return VX_E_BAD_OPTIONS;
        if (std::string_view(grouped) == "WHERE") {
            // An empty condition is refused rather than read as "no condition".
            if (inner.find_first_not_of(" \t\r\n") == std::string::npos) return VX_E_BAD_OPTIONS;
            o.where = inner;
        } else if (!parseRenames(inner, o)) {
            return VX_E_BAD_OPTIONS;
        }
        o.refused.clear();
    }
    std::vector<OptionToken> t;
    if (!tokenize(text, t)) return VX_E_BAD_OPTIONS;
    size_t i = 0;
    // An unquoted word followed by an unquoted equals sign starts the next option. This is what
    // ends a KEEP or DROP list: in "KEEP=a b OBS=5" the names are a and b, because OBS has an
    // equals sign after it.
    auto isKey = [&](size_t k) { return k + 1 < t.size() && !t[k].quoted && t[k + 1].text == "=" && !t[k + 1].quoted; };
    while (i < t.size()) {
        if (!isKey(i)) return VX_E_BAD_OPTIONS;
        std::string key = upper(t[i].text);
        o.refused = key;
        i += 2;
        // These two take as many names as follow, and a repeated option adds to its list. With no
        // names the list stays empty, which has the same effect as leaving the option out.
        if (key == "KEEP" || key == "DROP") {
            auto& list = key == "KEEP" ? o.keep : o.drop;
            while (i < t.size() && !isKey(i)) {
                if (!validName(t[i].text)) return VX_E_BAD_OPTIONS;
                list.push_back(upper(t[i++].text));
            }
            continue;
        }
        // Every option from here on takes exactly one token as its value. Further tokens must
        // begin a new option, or the next round refuses them.
        if (i >= t.size()) return VX_E_BAD_OPTIONS;
        const OptionToken& v = t[i++];
        if (key == "COMPRESS") {
            std::string v2 = upper(v.text);
            if (v2 != "YES" && v2 != "NO" && v2 != "CHAR" && v2 != "BINARY") return VX_E_BAD_OPTIONS;
            // YES is only another way to write CHAR; the other words are kept as they are.
            o.compress = v2 == "YES" ? "CHAR" : v2;
        } else if (key == "LABEL") {
            o.hasLabel = true;
            o.label = v.text;
        } else if (key == "OBS" || key == "FIRSTOBS") {
            // The whole text must be a number: "12x" stops at the x and is refused, as is a
            // negative one. MAX becomes -1, which for OBS means no limit.
            char* end = nullptr;
            long long n = std::strtoll(v.text.c_str(), &end, 10);
            if (upper(v.text) == "MAX") n = -1;
            else if (!end || *end || n < 0) return VX_E_BAD_OPTIONS;
            (key == "OBS" ? o.obs : o.firstObs) = n;
        } else {
            return VX_E_BAD_OPTIONS;
        }
    }
    o.refused.clear();
    return VX_OK;
}

// The options a data set being created cannot take (they select what is read).
std::string readOnlyOption(const OpenOptions& o) {
    // OBS=0 counts as given, since 0 is a real limit, while OBS=MAX leaves -1 and passes as if it
    // had not been written.
    if (o.obs >= 0) return "OBS";
    if (o.firstObs > 0) return "FIRSTOBS";
    return {};
}

// Issues the message given with the option's name in it, and returns VX_E_BAD_OPTIONS whichever
// message that was, so callers can return its result directly.
StatusCode refuseOption(const std::string& name, StatusCode message) {
    // The name is empty when the text failed before any option was recognised, for example at a
    // quote that is not closed. The copy has to live until the message is issued, because the
    // insertion is built from its bytes.
    std::string n = name.empty() ? std::string("?") : name;
    Insertion ins[] = {insText(n.data(), static_cast<int64_t>(n.size()))};
    hostsvc::vxMessageIssue(message, ins, 1);
    return VX_E_BAD_OPTIONS;
}

// Returns the first column of the first row, or -1 when the statement cannot be prepared or gives
// no row. Finalizing a null statement does nothing, so the failure path needs no test.
int64_t queryCount(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// The observations stored: the count the header kept at close when the table agrees with it
// (rows are only ever appended, so their last rowid is their number), else counted, which
// reads the whole table.
int64_t observationCount(sqlite3* db, int64_t headerCount) {
    // The largest rowid is found at the end of the table's tree without a scan. It is 0 for an
    // empty table, which agrees with a header count of 0. A header without a count arrives as -1
    // and always leads to counting.
    if (headerCount >= 0 && queryCount(db, "SELECT coalesce(max(rowid), 0) FROM obs") == headerCount) return headerCount;
    return std::max<int64_t>(queryCount(db, "SELECT count(*) FROM obs"), 0);
}

// Fills the object from the tables of an open file: header, variables, row count, indexes,
// constraints, attributes. The variables must come before the constraints, because check
// expressions are bound to variables by name. Nothing is released on failure; the caller passes
// the object to destroy.
StatusCode loadDataSet(DataSetImpl* ds) {
    sqlite3_stmt* st = nullptr;
    int64_t headerCount = -1;
    if (sqlite3_prepare_v2(ds->db, "SELECT k, v FROM header", -1, &st, nullptr) != SQLITE_OK) return VX_E_IO;
    // Header entries come in no fixed order and unknown keys are passed over. Whatever is absent
    // leaves the object's default, so an entry can be added without making files that lack it
    // unreadable.
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Texts are stored as blobs and read with their byte count, so they keep any byte. SQLite
        // gives a null pointer for an empty blob, hence the test before the string is built.
        auto text = [&] { return std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)) ? static_cast<const char*>(sqlite3_column_blob(st, 1)) : "", sqlite3_column_bytes(st, 1)); };
        int64_t n = sqlite3_column_int64(st, 1);
        if (k == "label") ds->label = text();
        else if (k == "type") ds->typeText = text();
        else if (k == "text2") ds->text2 = text();
        else if (k == "text3") ds->text3 = text();
        else if (k == "compression") ds->compression = text();
        else if (k == "word") ds->word = static_cast<int32_t>(n);
        else if (k == "createflags") ds->createFlags = static_cast<uint32_t>(n);
        else if (k == "sortcheck") ds->sortCheck = static_cast<int16_t>(n);
        else if (k == "sorttext") ds->sortText = text();
        else if (k == "sortword") ds->sortWord = static_cast<int16_t>(n);
        else if (k == kShortCharsKey) ds->shortChars = n != 0;
        else if (k == "count") headerCount = n;
        else if (k == "sortkeys") {
            std::string s = text();
            // Splits a list such as "3,-1" at its commas. Here the numbers are variable numbers,
            // with a minus sign for a descending key.
            for (size_t p = 0; p < s.size();) {
                size_t q = s.find(',', p);
                if (q == std::string::npos) q = s.size();
                ds->sortKeys.push_back(std::atoi(s.substr(p, q - p).c_str()));
                p = q + 1;
            }
        } else if (k.rfind("pair", 0) == 0 && k.size() == 5) ds->pairs[k[4] - '0'] = static_cast<int32_t>(n);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(ds->db,
                           "SELECT name, label, type, length, fmt, fw, fd, ifmt, iw, id, flags, sortpos FROM vars ORDER BY num",
                           -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    // Fields lie in the record without gaps, in variable order. Lengths 8, 3 and 8 give offsets 0,
    // 8 and 11 and a record of 19 bytes, so a numeric field may start at any address and must be
    // copied, not read through a double pointer.
    int32_t offset = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto v = std::make_unique<VarInfo>();
        auto col = [&](int i) { const void* b = sqlite3_column_blob(st, i); return std::string(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(st, i)); };
        v->name = col(0);
        v->label = col(1);
        v->desc.type = static_cast<uint8_t>(sqlite3_column_int(st, 2));
        v->desc.length = sqlite3_column_int(st, 3);
        v->format = col(4);
        v->desc.formatWidth = static_cast<int16_t>(sqlite3_column_int(st, 5));
        v->desc.formatDecimals = static_cast<int16_t>(sqlite3_column_int(st, 6));
        v->informat = col(7);
        v->desc.informatWidth = static_cast<int16_t>(sqlite3_column_int(st, 8));
        v->desc.informatDecimals = static_cast<int16_t>(sqlite3_column_int(st, 9));
        v->desc.flags = static_cast<uint32_t>(sqlite3_column_int64(st, 10));
        v->desc.sortPosition = static_cast<uint8_t>(sqlite3_column_int(st, 11));
        // The number follows from the position, so variable n is always at vars[n - 1]. The entry
        // points rely on this.
        v->desc.number = static_cast<int32_t>(ds->vars.size() + 1);
        v->desc.offset = offset;
        offset += v->desc.length;
        // Must follow the assignment of the four texts, since the descriptor points into them.
        // Each VarInfo has its own allocation, so these pointers stay good while the vector grows.
        v->bind();
        ds->vars.push_back(std::move(v));
    }
    sqlite3_finalize(st);
    ds->variableCount = static_cast<int32_t>(ds->vars.size());
    ds->visible.assign(ds->vars.size(), true);
    ds->outLength = offset;
    // Preparing a query that returns no rows is a cheap test for the table's existence. Without
    // the table the count is not looked up.
    ds->obsTable = sqlite3_exec(ds->db, "SELECT 1 FROM obs LIMIT 0", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ds->obsTable) ds->count = observationCount(ds->db, headerCount);
    // Unlike header and vars, the idx, cons and attrs tables may be missing: a statement that
    // cannot be prepared just leaves that list empty.
    if (sqlite3_prepare_v2(ds->db, "SELECT name, flags, word, vars FROM idx ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            IndexInfoRec r;
            r.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            r.flags = static_cast<int16_t>(sqlite3_column_int(st, 1));
            r.word = static_cast<int16_t>(sqlite3_column_int(st, 2));
            std::string s = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            for (size_t p = 0; p < s.size();) {
                size_t q = s.find(',', p);
                if (q == std::string::npos) q = s.size();
                r.vars.push_back(std::atoi(s.substr(p, q - p).c_str()));
                p = q + 1;
            }
            ds->indexes.push_back(std::move(r));
        }
        sqlite3_finalize(st);
    }
    if (sqlite3_prepare_v2(ds->db,
                           "SELECT kind, name, vars, expr, rule1, rule2, reflib, refmem, refname, refflags, message, active "
                           "FROM cons ORDER BY seq",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            ConstraintInfo c;
            auto col = [&](int i) { const void* b = sqlite3_column_blob(st, i); return std::string(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(st, i)); };
            c.kind = sqlite3_column_int(st, 0);
            c.name = col(1);
            std::string s = col(2);
            for (size_t p = 0; p < s.size();) {
                size_t q = s.find(',', p);
                if (q == std::string::npos) q = s.size();
                c.vars.push_back(std::atoi(s.substr(p, q - p).c_str()));
                p = q + 1;
            }
            c.expr = col(3);
            c.rule1 = sqlite3_column_int(st, 4);
            c.rule2 = sqlite3_column_int(st, 5);
            c.refLibrary = col(6);
            c.refMember = col(7);
            c.refName = col(8);
            c.refFlags = static_cast<uint32_t>(sqlite3_column_int64(st, 9));
            c.message = col(10);
            c.active = sqlite3_column_int(st, 11) != 0;
            // Only the text of a check is stored, so the tree is built again at each open. The
            // callback turns a name into a variable number from 1, with 0 for an unknown one, and
            // hands back the spelling stored. This happens before RENAME= is applied, so the
            // expression is matched against the stored names. destroy frees the tree.
            if (c.kind == kConstraintCheck) {
                c.tree = parseExpr(c.expr, [ds](std::string_view n, std::string& stored) {
                    int32_t i = ds->varIndex(n);
                    if (i >= 0) stored = ds->vars[i]->name;
                    return i + 1;
                }, nullptr);
            }
            ds->constraints.push_back(std::move(c));
        }
        sqlite3_finalize(st);
    }
    if (sqlite3_prepare_v2(ds->db, "SELECT owner, name, flags, value FROM attrs ORDER BY seq", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            AttrInfo a;
            auto col = [&](int i) { const void* b = sqlite3_column_blob(st, i); return std::string(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(st, i)); };
            a.owner = col(0);
            a.name = col(1);
            a.flags = static_cast<uint32_t>(sqlite3_column_int64(st, 2));
            a.value = col(3);
            ds->attributes.push_back(std::move(a));
        }
        sqlite3_finalize(st);
    }
    return VX_OK;
}

// Writes the header entries that loadDataSet reads back, replacing those already there, so it
// serves both a new data set and an update. It runs inside the transaction that vxDataSetClose
// commits afterwards.
StatusCode saveHeader(DataSetImpl* ds) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db, "INSERT OR REPLACE INTO header(k, v) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    // The key is bound without a copy because the callers pass literals that live as long as the
    // program. Resetting the statement after each step makes it ready for the next pair.
    auto putText = [&](const char* k, const std::string& v) {
        sqlite3_bind_text(st, 1, k, -1, SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    };
    auto putInt = [&](const char* k, int64_t v) {
        sqlite3_bind_text(st, 1, k, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, v);
        sqlite3_step(st);
        sqlite3_reset(st);
    };
    putText("label", ds->label);
    putText("type", ds->typeText);
    putText("text2", ds->text2);
    putText("text3", ds->text3);
    putText("compression", ds->compression);
    putInt("word", ds->word);
    putInt("createflags", ds->createFlags);
    putInt("sortcheck", ds->sortCheck);
    putText("sorttext", ds->sortText);
    putInt("sortword", ds->sortWord);
    // Saves the next open from counting the rows, as long as it still matches the table.
    putInt("count", ds->count);
    std::string keys;
    // Keys 2 and -1 become "2,-1", the form loadDataSet splits again. Without keys the text is
    // empty and loads as an empty list.
    for (size_t i = 0; i < ds->sortKeys.size(); ++i) keys += (i ? "," : "") + std::to_string(ds->sortKeys[i]);
    putText("sortkeys", keys);
    static const char* pairNames[] = {"pair0", "pair1", "pair2", "pair3", "pair4", "pair5"};
    for (int i = 0; i < 6; ++i) putInt(pairNames[i], ds->pairs[i]);
    sqlite3_finalize(st);
    return VX_OK;
}

// Starts or restarts the reading: an earlier statement is dropped and both counters return to 0.
// Without variables or without the table no statement is made, and readRoutine then works from the
// count alone.
StatusCode prepareRead(DataSetImpl* ds) {
    if (ds->readStmt) sqlite3_finalize(ds->readStmt);
    ds->readStmt = nullptr;
    ds->delivered = 0;
    ds->observation = 0;
    if (!ds->obsTable || ds->vars.empty()) return VX_OK;
    std::string sql = "SELECT ";
    // All variables are selected, also those hidden by KEEP= or DROP=, so that column i of the
    // result is always variable i, as fetchRow expects.
    for (size_t i = 0; i < ds->vars.size(); ++i) sql += (i ? ", " : "") + column(static_cast<int32_t>(i));
    // FIRSTOBS=3 becomes OFFSET 2. SQLite accepts OFFSET only after a LIMIT, and LIMIT -1 means
    // none. The rows skipped are counted before WHERE= is looked at.
    sql += " FROM obs ORDER BY rowid LIMIT -1 OFFSET " + std::to_string(std::max<int64_t>(ds->firstObs, 1) - 1);
    return sqlStatus(sqlite3_prepare_v2(ds->db, sql.c_str(), -1, &ds->readStmt, nullptr));
}

void fetchRow(DataSetImpl* ds);

// The read function vxDataSetOpen puts into the handle. Each call brings one observation into
// ds->current, where the vxDataSetGet functions find it, or answers VX_S_END_OF_DATA.
StatusCode readRoutine(DataSetHandle* self, int32_t request, uint32_t) {
    DataSetImpl* ds = asDataSet(self);
    if (!ds) return VX_E_BAD_OBJECT;
    if (request != kReadNext) return VX_E_NOT_SUPPORTED;
    if (ds->mode != kDataSetModeRead) return VX_E_NOT_SUPPORTED;
    // Only observations handed out count towards the limit, so those WHERE= turns away do not use
    // it up. The test comes before the step, so OBS=0 ends at once.
    if (ds->obsLimit >= 0 && ds->delivered >= ds->obsLimit) return VX_S_END_OF_DATA;
    if (!ds->readStmt) {
        // A data set without variables still has its observations.
        if (ds->delivered + std::max<int64_t>(ds->firstObs, 1) - 1 >= ds->count) return VX_S_END_OF_DATA;
        // With 5 observations and FIRSTOBS=3, three calls succeed; on the fourth 3 + 2 reaches 5
        // and the data ends.
        ds->delivered++;
        ds->observation = ds->delivered;
        return VX_OK;
    }
    // Observations that WHERE= turns away are passed over.
    do {
        int rc = sqlite3_step(ds->readStmt);
        if (rc == SQLITE_DONE) return VX_S_END_OF_DATA;
        if (rc != SQLITE_ROW) return sqlStatus(rc);
        fetchRow(ds);
    } while (!whereHolds(ds, ds->current.data()));
    ds->delivered++;
    // Numbers the observations as they are handed out, not by their place in the table: with
    // FIRSTOBS=3 the first one read is 1.
    ds->observation = ds->delivered;
    return VX_OK;
}

void fetchRow(DataSetImpl* ds) {
    uint8_t* rec = ds->current.data();
    for (size_t i = 0; i < ds->vars.size(); ++i) {
        const VariableDescriptor& d = ds->vars[i]->desc;
        if (d.type == kVarNumeric) {
            // Numbers are stored as the integer with the same 8 bytes, since SQLite would turn a
            // NaN into NULL and lose which missing value it was. The copy with memcpy brings the
            // bits back unchanged.
            int64_t bits = sqlite3_column_int64(ds->readStmt, static_cast<int>(i));
            double v;
            std::memcpy(&v, &bits, 8);
            // The field may be shorter than 8 bytes, so the value goes through the function that
            // stores a number in d.length bytes.
            hostsvc::vxNumericFieldStore(v, rec + d.offset, d.length);
        } else {
            // A stored text may be shorter than the variable. The rest is filled with blanks,
            // which also wipes out what the previous row left in the buffer. An empty value gives
            // a null pointer, so nothing is copied when n is 0.
            const void* b = sqlite3_column_blob(ds->readStmt, static_cast<int>(i));
            int32_t n = std::min(sqlite3_column_bytes(ds->readStmt, static_cast<int>(i)), d.length);
            if (n > 0) std::memcpy(rec + d.offset, b, n);
            if (n < d.length) std::memset(rec + d.offset + n, ' ', d.length - n);
        }
    }
}

// The pointers are cleared so that a second call does nothing: vxDataSetClose calls this first,
// and destroy calls it again.
void closeStatements(DataSetImpl* ds) {
    if (ds->readStmt) sqlite3_finalize(ds->readStmt);
    if (ds->insertStmt) sqlite3_finalize(ds->insertStmt);
    ds->readStmt = ds->insertStmt = nullptr;
}

// Releases everything an object holds, whatever state it has reached. Statements go before the
// connection, because sqlite3_close refuses to close one that still has statements. It neither
// commits nor removes files; vxDataSetClose does that beforehand.
void destroy(DataSetImpl* ds) {
    endCsvTee(ds, false);
    closeStatements(ds);
    if (ds->db) sqlite3_close(ds->db);
    for (void* p : ds->indexDescs) std::free(p);
    for (auto& c : ds->constraints) freeExpr(c.tree);
    freeExpr(ds->where);
    // Cleared before the memory is given back, as asDataSet takes this value as the sign of a live
    // object.
    ds->magic = 0;
    delete ds;
}

// The tables every data set has from the start. The obs table is not among them, since its columns
// depend on the variables; completeVariables creates it. In vars, the column id holds the
// informat's decimals.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS header(k TEXT PRIMARY KEY, v);"
    "CREATE TABLE IF NOT EXISTS vars(num INTEGER PRIMARY KEY, name TEXT, label BLOB, type INT, length INT, fmt BLOB,"
    " fw INT, fd INT, ifmt BLOB, iw INT, id INT, flags INT, sortpos INT);"
    "CREATE TABLE IF NOT EXISTS idx(name TEXT PRIMARY KEY, flags INT, word INT, vars TEXT);"
    "CREATE TABLE IF NOT EXISTS cons(seq INTEGER PRIMARY KEY, kind INT, name TEXT, vars TEXT, expr BLOB, rule1 INT,"
    " rule2 INT, reflib BLOB, refmem BLOB, refname BLOB, refflags INT, message BLOB, active INT);"
    "CREATE TABLE IF NOT EXISTS attrs(seq INTEGER PRIMARY KEY, owner BLOB, name BLOB, flags INT, value BLOB);";

}  // namespace

// Columns are named by position, c1 for index 0, so variable names of any form need no quoting and
// a renamed variable leaves the table as it is.
std::string column(int32_t i) { return "c" + std::to_string(i + 1); }

// Points the descriptor at this object's own texts without copying them. It has to be called again
// after any of the four texts changes, since a changed string may move its buffer and has another
// length.
void VarInfo::bind() {
    desc.name = name.c_str();
    desc.nameLength = static_cast<int16_t>(name.size());
    desc.label = label.c_str();
    desc.labelLength = static_cast<int16_t>(label.size());
    desc.formatName = format.c_str();
    desc.formatNameLength = static_cast<int16_t>(format.size());
    desc.informatName = informat.c_str();
    desc.informatNameLength = static_cast<int16_t>(informat.size());
}

// Gives an index from 0, while the numbers handed to callers start at 1. Blanks around the name
// and its case do not matter, and -1 means there is no such variable.
int32_t DataSetImpl::varIndex(std::string_view name) const {
    std::string n = trimBlanks(name);
    for (size_t i = 0; i < vars.size(); ++i)
        if (equalNoCase(vars[i]->name, n)) return static_cast<int32_t>(i);
    return -1;
}

// The check made by the entry points that need the object: null, or an object without the magic
// value, gives a null pointer.
DataSetImpl* asDataSet(DataSetHandle* h) {
    auto* ds = static_cast<DataSetImpl*>(h);
    return ds && ds->magic == kDataSetMagic ? ds : nullptr;
}

// Turns the variables defined so far into the obs table and the rows of vars. It does its work
// once; when the table exists it returns at once. It leaves the transaction to the caller.
StatusCode completeVariables(DataSetImpl* ds) {
    if (ds->obsTable) return VX_OK;
    if (ds->vars.size() > kMostVariables) {
        // The two numbers, found and allowed, are set as arguments for the message of this status.
        const Insertion counts[] = {insInt(static_cast<int64_t>(ds->vars.size())), insInt(static_cast<int64_t>(kMostVariables))};
        hostsvc::vxMsgArgsSet(counts, 2);
        return VX_E_TOO_MANY_VARIABLES;
    }
    std::string sql = "CREATE TABLE obs(";
    // The columns get no type, so SQLite keeps each value as it was bound and does not convert the
    // integers that carry the bits of a number.
    for (size_t i = 0; i < ds->vars.size(); ++i) sql += (i ? ", " : "") + column(static_cast<int32_t>(i));
    // SQLite cannot create a table without columns. This one lets a data set without variables
    // still have rows.
    if (ds->vars.empty()) sql += "dummy";
    sql += ")";
    if (StatusCode st = execSql(ds->db, sql.c_str())) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db,
                           "INSERT INTO vars(num, name, label, type, length, fmt, fw, fd, ifmt, iw, id, flags, sortpos)"
                           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr) != SQLITE_OK)
        return sqlDbStatus(ds->db, sqlite3_extended_errcode(ds->db));
    for (auto& v : ds->vars) {
        const VariableDescriptor& d = v->desc;
        // The texts are bound without a copy, which is enough because the VarInfo holds them until
        // the step below is done.
        sqlite3_bind_int(st, 1, d.number);
        sqlite3_bind_text(st, 2, v->name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(st, 3, v->label.data(), static_cast<int>(v->label.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 4, d.type);
        sqlite3_bind_int(st, 5, d.length);
        sqlite3_bind_blob(st, 6, v->format.data(), static_cast<int>(v->format.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 7, d.formatWidth);
        sqlite3_bind_int(st, 8, d.formatDecimals);
        sqlite3_bind_blob(st, 9, v->informat.data(), static_cast<int>(v->informat.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 10, d.informatWidth);
        sqlite3_bind_int(st, 11, d.informatDecimals);
        sqlite3_bind_int64(st, 12, d.flags);
        sqlite3_bind_int(st, 13, d.sortPosition);
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            sqlite3_finalize(st);
            return sqlDbStatus(ds->db, rc);
        }
    }
    sqlite3_finalize(st);
    ds->obsTable = true;
    ds->variableCount = static_cast<int32_t>(ds->vars.size());
    ds->visible.assign(ds->vars.size(), true);
    return VX_OK;
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

// Checks the options text and stores the result for the vxDataSetOpen that is later given the same
// block. Label and compression go straight into the block. Everything is checked before the block
// is changed, and a null text is accepted as no options.
StatusCode vxDataSetApplyOptions(int32_t kind, const char* options, DataSetOpenBlock* block, int32_t) {
    if (!block) return VX_E_BAD_ARGUMENT;
    if (!options) return VX_OK;
    OpenOptions o;
    if (parseOptions(options, o)) return refuseOption(o.refused, VX_E_OPTION_NOT_VALID);
    // Options that limit what is read make no sense for a data set being written, and COMPRESS
    // below is refused the other way round, for anything but a creation.
    if (kind == kOptionsForCreate && !readOnlyOption(o).empty())
        return refuseOption(readOnlyOption(o), VX_E_OPTION_NOT_HERE);
    if (!o.compress.empty()) {
        if (kind != kOptionsForCreate) return refuseOption("COMPRESS", VX_E_OPTION_NOT_HERE);
        padField(block->compression, 8, o.compress);
    }
    if (o.hasLabel) {
        // The block's label field takes 256 bytes; a longer label is cut.
        size_t n = std::min<size_t>(o.label.size(), 256);
        std::memcpy(block->label, o.label.data(), n);
        block->labelLength = static_cast<uint16_t>(n);
    }
    std::lock_guard g(dataMutex());
    // A second call for the same block replaces the waiting options as a whole, so those filed by
    // the first call must go or they would stay in the map.
    if (block->optionsId) optionTable().erase(block->optionsId);
    block->optionsId = g_nextOptionsId++;
    optionTable()[block->optionsId] = std::move(o);
    return VX_OK;
}

// Opens in one of two ways. A creation writes a new temporary file that takes the final name only
// at close. Read and update work on the file itself, loaded whole except for its rows. The handle
// is returned only on success.
StatusCode vxDataSetOpen(DataSetHandle** out, DataSetOpenBlock* block) {
    if (!out || !block) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    OpenOptions o;
    {
        std::lock_guard g(dataMutex());
        auto it = optionTable().find(block->optionsId);
        if (block->optionsId && it != optionTable().end()) {
            // The options are used up by this open even when it fails further on, so a later open
            // with the same block starts without them.
            o = it->second;
            optionTable().erase(it);
        }
        block->optionsId = 0;
    }
    if (block->mode != kDataSetModeRead && block->mode != kDataSetModeCreate && block->mode != kDataSetModeUpdate)
        return VX_E_BAD_ARGUMENT;
    std::string libref = blockText(block->library, 8);
    std::string member = trimBlanks(std::string_view(block->name, std::min<size_t>(block->nameLength, 32)));
    // While no connection is open, an early return lets the unique_ptr delete the object. Once
    // there is one, failures call destroy(ds.release()), which closes the connection and deletes
    // the object, so the pointer must no longer own it.
    auto ds = std::make_unique<DataSetImpl>();
    ds->magic = kDataSetMagic;
    ds->read = readRoutine;
    ds->mode = block->mode;
    ds->libref = upper(libref);
    ds->member = upper(member);
    if (StatusCode st = memberPath(libref, member, "qds", ds->path)) return st;
    // Taken before the file is looked at. The second argument tells a writer, for create and
    // update, from a reader.
    if (StatusCode st = ds->lock.acquire(ds->path, ds->mode != kDataSetModeRead)) return st;
    if (ds->mode == kDataSetModeCreate) {
        // Writing beside the target leaves an existing data set of that name untouched until the
        // new one is complete.
        ds->tempPath = ds->path + ".new" + std::to_string(::getpid()) + "-" + std::to_string(g_tempCounter++);
        std::error_code gone;
        qelhost::os::remove(ds->tempPath, gone);
        if (sqlite3_open_v2(ds->tempPath.c_str(), &ds->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            // SQLite usually hands out a connection even when opening fails. It holds the error
            // code, so it is asked first and closed afterwards.
            StatusCode failed = sqlDbStatus(ds->db, ds->db ? sqlite3_extended_errcode(ds->db) : SQLITE_IOERR);
            if (ds->db) sqlite3_close(ds->db);
            ds->db = nullptr;
            return failed;
        }
        // A new file: no journal on disk, but statements still roll back alone on failure.
        execSql(ds->db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;");
        if (StatusCode st = execSql(ds->db, kSchema)) { destroy(ds.release()); return st; }
        // The whole creation is one transaction, ended by the COMMIT in vxDataSetClose.
        execSql(ds->db, "BEGIN");
        // A LABEL= option needs no handling here, as vxDataSetApplyOptions has already put it into
        // the block.
        ds->label.assign(block->label, std::min<size_t>(block->labelLength, 256));
        // The image's member type comes at +0xe0, the header text at +0x84.
        std::string type = blockText(block->text2, 8);
        if (!type.empty()) ds->typeText = type;
        ds->text3 = blockText(block->typeText, 8);
        std::string comp = blockText(block->compression, 8);
        if (!comp.empty()) ds->compression = comp;
        ds->word = block->word;
        ds->createFlags = block->createFlags;
        // The variables are not defined yet, so the options that refer to them are only kept with
        // the object.
        ds->keepNames = o.keep;
        ds->dropNames = o.drop;
        ds->renames = o.renames;
        ds->whereText = o.where;
        int32_t p[6] = {block->pair1[0], block->pair1[1], block->pair2[0], block->pair2[1], block->pair3[0], block->pair3[1]};
        std::memcpy(ds->pairs, p, sizeof p);
    } else {
        // Tested apart from the open, so that an absent data set answers VX_E_NOT_FOUND and not
        // the general VX_E_IO.
        if (!std::filesystem::exists(ds->path)) return VX_E_NOT_FOUND;
        int flags = ds->mode == kDataSetModeRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        if (sqlite3_open_v2(ds->path.c_str(), &ds->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            if (ds->db) sqlite3_close(ds->db);
            ds->db = nullptr;
            return VX_E_IO;
        }
        // Lets SQLite wait up to two seconds for another connection's lock before it gives up.
        sqlite3_busy_timeout(ds->db, 2000);
        // IMMEDIATE takes the write lock now. A data set in use is therefore reported when it is
        // opened, and not at the first change.
        if (ds->mode == kDataSetModeUpdate && execSql(ds->db, "BEGIN IMMEDIATE")) {
            destroy(ds.release());
            return VX_E_LOCKED;
        }
        if (StatusCode st = loadDataSet(ds.get())) { destroy(ds.release()); return st; }
        if (ds->mode == kDataSetModeUpdate && ds->shortChars)
            if (StatusCode st = padShortChars(ds.get())) { destroy(ds.release()); return st; }
        // Only an update keeps the new label, as saveHeader writes it at close. A read ignores it.
        if (o.hasLabel && ds->mode == kDataSetModeUpdate) ds->label = o.label;
        // The later start wins: FIRSTOBS=5 with 3 in the block starts at 5. The result is at least
        // 1.
        ds->firstObs = std::max<int64_t>(o.firstObs, block->firstObservation > 0 ? block->firstObservation : 1);
        ds->obsLimit = o.obs;
        // The smaller limit wins, and a negative one is no limit: -1 with 10 in the block gives
        // 10, OBS=5 with 10 gives 5.
        if (block->observationLimit >= 0 && (ds->obsLimit < 0 || block->observationLimit < ds->obsLimit))
            ds->obsLimit = block->observationLimit;
        // Hidden variables stay in the record and keep their numbers; only the flag changes. DROP
        // wins over KEEP for a name in both. This comes before the renames, so both lists use the
        // stored names.
        for (size_t i = 0; i < ds->vars.size(); ++i) {
            const std::string n = upper(ds->vars[i]->name);
            bool keep = o.keep.empty() || std::find(o.keep.begin(), o.keep.end(), n) != o.keep.end();
            bool drop = std::find(o.drop.begin(), o.drop.end(), n) != o.drop.end();
            ds->visible[i] = keep && !drop;
        }
        // An unknown name in KEEP= is an error, while one in DROP= has no effect.
        for (auto& k : o.keep)
            if (ds->varIndex(k) < 0) { destroy(ds.release()); return refuseOption("KEEP", VX_E_OPTION_NOT_VALID); }
        if (ds->mode == kDataSetModeRead) {
            for (const auto& [from, to] : o.renames) {
                int32_t i = ds->varIndex(from);
                // The renames are applied one after the other, so a new name must be free at that
                // moment: RENAME=(a=b b=a) is refused, because b still exists at the first pair. A
                // pair that only changes the case of a name finds the same variable and passes.
                if (i < 0 || (ds->varIndex(to) >= 0 && ds->varIndex(to) != i)) {
                    destroy(ds.release());
                    return refuseOption("RENAME", VX_E_OPTION_NOT_VALID);
                }
                ds->vars[i]->name = to;
                ds->vars[i]->bind();
            }
            ds->whereText = o.where;
            // Follows the renames, so the variables already carry their new names when the
            // condition is prepared.
            if (StatusCode st = prepareWhere(ds.get())) { destroy(ds.release()); return st; }
        }
        // At least one byte, so that a data set without variables still has a buffer whose address
        // is not null.
        ds->current.assign(std::max(ds->outLength, 1), ' ');
        ds->output.assign(std::max(ds->outLength, 1), ' ');
        if (ds->mode == kDataSetModeRead) {
            if (StatusCode st = prepareRead(ds.get())) { destroy(ds.release()); return st; }
        }
    }
    ds->record = ds->current.empty() ? nullptr : ds->current.data();
    ds->recordLength = ds->outLength;
    noteCsvCapture(ds.get());
    block->dataSet = ds.get();
    *out = ds.release();
    return VX_OK;
}

// Ends the work according to the mode and frees the object in every case, also when the result is
// a failure; the handle must not be used again.
StatusCode vxDataSetClose(DataSetHandle* handle, int32_t flags) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    StatusCode result = VX_OK;
    // Has to come before the connection is closed, which SQLite refuses while statements are open.
    closeStatements(ds);
    // A creation that is discarded, or in which an earlier step failed, only removes the temporary
    // file. The data set that had the name before stays as it was.
    if (ds->mode == kDataSetModeCreate && ((flags & kDataSetCloseDiscard) || ds->failed)) {
        sqlite3_close(ds->db);
        ds->db = nullptr;
        std::error_code gone;
        qelhost::os::remove(ds->tempPath, gone);
    } else if (ds->mode == kDataSetModeCreate) {
        // A data set that never got an observation may still lack its table and its variable rows.
        if (!ds->obsTable) result = completeVariables(ds);
        if (!result) result = saveHeader(ds);
        if (!result) result = sqlFileStatus(sqlite3_exec(ds->db, "COMMIT", nullptr, nullptr, nullptr), ds->path);
        sqlite3_close(ds->db);
        ds->db = nullptr;
        if (!result) {
            std::error_code ec;
            // Only a file that is committed and closed takes the final name, replacing the one
            // that had it.
            qelhost::os::rename(ds->tempPath, ds->path, ec);
            if (ec) result = VX_E_IO;
        }
        std::error_code gone;
        // Reached with a failure from any step above, including the rename, so no temporary file
        // is left behind.
        if (result) qelhost::os::remove(ds->tempPath, gone);
        endCsvTee(ds, result == VX_OK);
    } else if (ds->mode == kDataSetModeUpdate && (flags & kDataSetCloseDiscard)) {
        execSql(ds->db, "ROLLBACK");
    } else if (ds->mode == kDataSetModeUpdate) {
        // The header is written inside the transaction opened by BEGIN IMMEDIATE, so it is
        // committed together with the changed rows, or rolled back with them.
        result = saveHeader(ds);
        if (!result) result = execSql(ds->db, "COMMIT");
        if (result) execSql(ds->db, "ROLLBACK");
    }
    destroy(ds);
    return result;
}

// Clears the pending mark and passes the caller's status through unchanged, so it can wrap a
// return value. A null handle is accepted.
StatusCode vxDataIoFinish(DataSetHandle* handle, StatusCode status) {
    if (handle) handle->ioFlags &= ~kIoFinishPending;
    return status;
}

// May be called again to start over from the first selected observation.
StatusCode vxDataSetStartRead(DataSetHandle* handle) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (ds->mode != kDataSetModeRead) return VX_E_NOT_SUPPORTED;
    return prepareRead(ds);
}

// Counts the hidden variables too, because the numbers run over all of them.
StatusCode vxDataSetVarCount(DataSetHandle* handle, int32_t* out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !out) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    *out = static_cast<int32_t>(ds->vars.size());
    return VX_OK;
}

StatusCode vxVarInfoGet(DataSetHandle* handle, int32_t number, const VariableDescriptor** out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !out) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    *out = nullptr;
    // A hidden variable answers like one that does not exist. A loop from 1 to the variable count
    // must therefore expect VX_W_VAR_ABSENT and go on.
    if (number < 1 || number > static_cast<int32_t>(ds->vars.size()) || !ds->visible[number - 1]) return VX_W_VAR_ABSENT;
    *out = &ds->vars[number - 1]->desc;
    return VX_OK;
}

// A name that is unknown or hidden gives VX_W_VAR_ABSENT and the number 0, which no variable has.
// The caller may pass null when only the status matters.
StatusCode vxDataSetFindVar(DataSetHandle* handle, const char* name, int32_t length, int32_t* outNumber, int32_t) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !name || length < 0) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    int32_t i = ds->varIndex(std::string_view(name, length));
    if (i < 0 || !ds->visible[i]) {
        if (outNumber) *outNumber = 0;
        return VX_W_VAR_ABSENT;
    }
    if (outNumber) *outNumber = i + 1;
    return VX_OK;
}

StatusCode vxDataSetControl(DataSetHandle* handle, int32_t request, int32_t number, int32_t count) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (request != kControlPrepareVars) return VX_E_NOT_SUPPORTED;
    // Checks the range and does nothing else, since a row is always fetched whole. With 3
    // variables, number 2 and count 2 end at 3 and pass; count 3 ends at 4 and is refused.
    if (number < 1 || count < 0 || number + count - 1 > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
    return VX_OK;
}

StatusCode vxDataSetGetNum(DataSetHandle* handle, int32_t number, double* out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !out) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    if (number < 1 || number > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
    const VariableDescriptor& d = ds->vars[number - 1]->desc;
    if (d.type != kVarNumeric) return VX_E_BAD_ARGUMENT;
    *out = vxNumericFieldLoad(ds->current.data() + d.offset, d.length);
    return VX_OK;
}

StatusCode vxDataSetGetChar(DataSetHandle* handle, int32_t number, int32_t width, char* buffer) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !buffer || width < 0) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    if (number < 1 || number > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
    const VariableDescriptor& d = ds->vars[number - 1]->desc;
    if (d.type == kVarNumeric) return VX_E_BAD_ARGUMENT;
    // Exactly width bytes are written, with no null at the end. A value of length 5 gets 3 blanks
    // at width 8 and is cut to its first 3 bytes at width 3.
    int32_t n = std::min(width, d.length);
    std::memcpy(buffer, ds->current.data() + d.offset, n);
    if (n < width) std::memset(buffer + n, ' ', width - n);
    return VX_OK;
}

// The width is the caller's and not the one in the descriptor, while format name and decimals come
// from the variable. The output is built from the field in the current record.
StatusCode vxDataSetGetFormatted(DataSetHandle* handle, int32_t number, int32_t width, char* buffer) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !buffer || width <= 0) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    if (number < 1 || number > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
    const VarInfo& v = *ds->vars[number - 1];
    const VariableDescriptor& d = v.desc;
    const uint8_t* field = ds->current.data() + d.offset;
    if (d.type == kVarNumeric)
        formatNumber(v.format, width, d.formatDecimals, vxNumericFieldLoad(field, d.length), buffer);
    else
        formatChar(v.format, width, reinterpret_cast<const char*>(field), d.length, buffer);
    return VX_OK;
}

// What value points to depends on the code: a struct, an int64_t or an int16_t, read or written as
// the case says. The caller must pass the matching type, as nothing here can check it.
StatusCode vxDataSetAttr(DataSetHandle* handle, int32_t code, void* value) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!value) return VX_E_BAD_ARGUMENT;
    switch (code) {
    case kAttrHeader: {
        auto* h = static_cast<DataSetHeaderInfo*>(value);
        std::memset(h, 0, sizeof *h);
        padField(h->library, 8, ds->libref);
        h->nameLength = static_cast<int16_t>(ds->member.size());
        padField(h->name, 32, ds->member);
        h->observationCount = ds->count;
        h->word = ds->word;
        h->variableCount = static_cast<int32_t>(ds->vars.size());
        padField(h->typeText, 8, ds->typeText);
        // The label is cut to 256 bytes, and the length given is that of the cut text.
        h->labelLength = static_cast<int16_t>(std::min<size_t>(ds->label.size(), 256));
        std::memcpy(h->label, ds->label.data(), h->labelLength);
        // Points to a constant of this module, so it stays valid after the data set is closed.
        h->engine = &kEngineInfo;
        padField(h->sortText, 8, ds->sortText);
        h->sortWord = ds->sortWord;
        h->sortKeyCount = static_cast<int32_t>(ds->sortKeys.size());
        h->flags = (ds->indexes.empty() ? 0 : kHeaderFlagIndexed) | ((ds->createFlags & kDataSetFormR) ? kHeaderFlagR : 0);
        h->triple1[0] = ds->pairs[0]; h->triple1[1] = ds->pairs[1];
        h->triple2[0] = ds->pairs[2]; h->triple2[1] = ds->pairs[3];
        h->triple3[0] = ds->pairs[4]; h->triple3[1] = ds->pairs[5];
        padField(h->text3, 8, ds->text3);
        padField(h->compression, 8, ds->compression);
        return VX_OK;
    }
    case kAttrObservationCount:
    case kAttrLogicalCount:
        *static_cast<int64_t*>(value) = ds->count;
        return VX_OK;
    case kAttrSortCheckGet:
        *static_cast<int16_t*>(value) = ds->sortCheck;
        return VX_OK;
    case kAttrSortCheckSet:
        ds->sortCheck = *static_cast<const int16_t*>(value);
        return VX_OK;
    case kAttrSortInfo: {
        if (!ds->writable()) return VX_E_READ_ONLY;
        auto* s = static_cast<const SortInfo*>(value);
        if (s->keyCount < 0 || (s->keyCount && !s->keys)) return VX_E_BAD_ARGUMENT;
        ds->sortText = blockText(s->text, 8);
        ds->sortWord = s->word;
        ds->sortKeys.assign(s->keys, s->keys + s->keyCount);
        // Keys are variable numbers from 1, negative for descending; 0 and numbers beyond the last
        // variable are refused.
        for (int32_t k : ds->sortKeys)
            if (k == 0 || std::abs(k) > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
        // The variables' sort positions follow the keys.
        for (auto& v : ds->vars) v->desc.sortPosition = 0;
        for (size_t i = 0; i < ds->sortKeys.size(); ++i) {
            int32_t k = ds->sortKeys[i];
            // The low bits hold the place among the keys and the top bit marks descending. Keys 3
            // and -1 give variable 3 the value 1 and variable 1 the value 0x82.
            ds->vars[std::abs(k) - 1]->desc.sortPosition = static_cast<uint8_t>((i + 1) | (k < 0 ? 0x80 : 0));
        }
        // If the table exists, completeVariables has already written the vars rows and they must
        // be changed here. Otherwise it will write the new positions itself later.
        if (ds->obsTable) {
            for (auto& v : ds->vars) {
                std::string sql = "UPDATE vars SET sortpos=" + std::to_string(v->desc.sortPosition) +
                                  " WHERE num=" + std::to_string(v->desc.number);
                execSql(ds->db, sql.c_str());
            }
        }
        return VX_OK;
    }
    case kAttrSortInfoGet: {
        auto* s = static_cast<SortInfo*>(value);
        padField(s->text, 8, ds->sortText);
        s->word = ds->sortWord;
        // The caller gets a pointer into this copy and not into sortKeys, so setting new keys does
        // not change the list it holds. The next request of this kind replaces it, and closing the
        // data set ends it.
        ds->listedSortKeys = ds->sortKeys;
        s->keyCount = static_cast<int32_t>(ds->listedSortKeys.size());
        s->keys = ds->listedSortKeys.empty() ? nullptr : ds->listedSortKeys.data();
        return VX_OK;
    }
    case kAttrMemberName: {
        auto* n = static_cast<DataSetMemberName*>(value);
        n->length = static_cast<uint16_t>(ds->member.size());
        padField(n->name, 32, ds->member);
        return VX_OK;
    }
    case kAttrAttributeTotal:
        *static_cast<int64_t*>(value) = static_cast<int64_t>(ds->attributes.size());
        return VX_OK;
    }
    return VX_E_NOT_SUPPORTED;
}

StatusCode vxDataSetInfoPairs(DataSetHandle* handle, DataSetInfoPairs* out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds || !out) return ds ? VX_E_BAD_ARGUMENT : VX_E_BAD_OBJECT;
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < 3; ++i) {
        // The six values are kept in one row, two for each pair: triple[2] comes from pairs[4] and
        // pairs[5].
        out->triple[i][0] = ds->pairs[2 * i];
        out->triple[i][1] = ds->pairs[2 * i + 1];
    }
    return VX_OK;
}

// The mode asked for is ignored; only the handle is checked.
StatusCode vxDataSetSetMode(DataSetHandle* handle, uint32_t) {
    return asDataSet(handle) ? VX_OK : VX_E_BAD_OBJECT;
}

}  // namespace hostsvc
