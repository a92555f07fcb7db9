// The host's option scanner: texts are pushed in front of what is left to read, and read
// back as tokens (words, quoted texts, "=", ";"). Fileref options are parsed from it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "host/arcread/file_options.h"
#include "host/libraries/data_state.h"
#include "host/core/host_services_impl.h"

// Turns pushed text into tokens, builds fileref option lists from them, and packs such lists into
// short strings and back. vxScanTextAdd supplies text, vxScanNext makes one token current, and
// both parse calls go through parseOne, which appends one option and reports how many tokens the
// caller must step over. A token must therefore have been read before an option is parsed. Packing
// flattens a list to a string, and unpacking rebuilds it as one shared block.
struct HostScanner {
    uint64_t magic = 0x5343414e4e455231ull;
    HostSession* session = nullptr;
    std::string pending;        // text not yet read: from `pos` on
    size_t pos = 0;
    int32_t code = kScanEnd;    // current token
    std::string token;          // its text (quotes removed)
    // Owned by the scanner until vxScanValueFree or vxScannerFree deletes them.
    std::vector<char*> values;  // values handed out by vxConfigValueFetch
};

// A list from parseOne is made of separate allocations and is freed by vxFileOptionsFree. One from
// blockCopy lives inside a single shared block and must not be passed there.
struct FileOptionList {
    FileOption* first = nullptr;
    FileOption* last = nullptr;
};

namespace {

bool live(const HostScanner* s) { return s && s->magic == 0x5343414e4e455231ull; }

// Reads one token of p from pos on, and moves pos past it (to the end when nothing usable is
// left). The text itself is never changed, so a look-ahead needs only a position of its own.
void readTokenAt(const std::string& p, size_t& pos, int32_t& code, std::string& token) {
    // The text MEMBER="a b"; gives four tokens in turn: the word MEMBER, an equals sign, the
    // quoted text a b, and a statement end.
    size_t i = pos;
    while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    token.clear();
    if (i == p.size()) {
        pos = p.size();
        code = kScanEnd;
        return;
    }
    char c = p[i];
    if (c == '=' || c == ';') {
        code = c == '=' ? kScanEquals : kScanStatementEnd;
        token.assign(1, c);
        pos = i + 1;
        return;
    }
    if (c == '"' || c == '\'') {
        size_t j = i + 1;
        for (;;) {
            if (j >= p.size()) {   // unterminated: the rest is unusable
                code = kScanError;
                pos = p.size();
                return;
            }
            // Only the quote character that opened the text can close it, and doubling it stands
            // for itself: 'it''s' reads as it's, while "it's" needs no doubling.
            if (p[j] == c) {
                if (j + 1 < p.size() && p[j + 1] == c) {
                    token += c;
                    j += 2;
                    continue;
                }
                break;
            }
            token += p[j++];
        }
        code = kScanQuoted;
        pos = j + 1;
        return;
    }
    // The character at i is no blank, separator or quote, so a word has at least one character and
    // the position moves on. A quote ends a word, so abc"d" is a word followed by a quoted text.
    size_t j = i;
    while (j < p.size() && !std::isspace(static_cast<unsigned char>(p[j])) && p[j] != '=' && p[j] != ';' &&
           p[j] != '"' && p[j] != '\'')
        ++j;
    token.assign(p, i, j - i);
    code = kScanWord;
    pos = j;
}

void readToken(HostScanner* s) { readTokenAt(s->pending, s->pos, s->code, s->token); }

char* dupText(std::string_view t) {
    char* r = new char[t.size() + 1];
    std::memcpy(r, t.data(), t.size());
    r[t.size()] = 0;
    return r;
}

// Works from the current token, which is the option's name. The count reported is 1 for a bare
// name, 3 for name, equals and value, and 0 with VX_OK when no option is left, which tells a
// calling loop to stop.
StatusCode parseOne(HostScanner* s, int32_t* outUsed, FileOptionList** inOut) {
    if (outUsed) *outUsed = 0;
    if (!live(s) || !inOut) return VX_E_BAD_ARGUMENT;
    if (s->code == kScanEnd || s->code == kScanStatementEnd) return VX_OK;
    if (s->code != kScanWord) return VX_E_BAD_ARGUMENT;   // an option begins with its name
    auto* opt = new FileOption{};
    // Upper case lets users of the list compare names exactly.
    std::string name = qelhost::data::upper(s->token);
    opt->name = dupText(name);
    opt->nameLength = static_cast<int32_t>(name.size());
    int32_t used = 1;
    // Look ahead without consuming: the caller steps over the tokens we report.
    size_t probe = s->pos;
    int32_t code = kScanEnd;
    std::string token;
    // If this is not an equals sign, the option stands without a value and the token is left for
    // the caller to read next.
    readTokenAt(s->pending, probe, code, token);
    if (code == kScanEquals) {
        readTokenAt(s->pending, probe, code, token);
        // The option has not joined the list yet, so it is freed here and the caller's list stays
        // as it was.
        if (code != kScanWord && code != kScanQuoted) {
            delete[] opt->name;
            delete opt;
            return VX_E_BAD_ARGUMENT;
        }
        opt->value = dupText(token);
        opt->valueLength = static_cast<int32_t>(token.size());
        opt->quoted = code == kScanQuoted;
        used = 3;
    }
    // Created only once an option is complete, so a failure on the first one leaves the caller's
    // pointer null.
    if (!*inOut) *inOut = new FileOptionList{};
    if ((*inOut)->last)
        (*inOut)->last->next = opt;
    else
        (*inOut)->first = opt;
    (*inOut)->last = opt;
    if (outUsed) *outUsed = used;
    return VX_OK;
}

}  // namespace

namespace hostsvc {

HostScanner* vxScannerCreate(HostSession* session, int32_t) {
    auto* s = new HostScanner{};
    s->session = session;
    return s;
}

// Drops the text and the current token but keeps the fetched values, which callers may still hold.
StatusCode vxScannerInit(HostScanner* scanner) {
    if (!live(scanner)) return VX_E_BAD_OBJECT;
    scanner->pending.clear();
    scanner->pos = 0;
    scanner->token.clear();
    scanner->code = kScanEnd;
    return VX_OK;
}

StatusCode vxScanTextAdd(HostScanner* scanner, const char* text, int32_t length) {
    if (!live(scanner)) return VX_E_BAD_OBJECT;
    if (length < 0 || (length > 0 && !text)) return VX_E_BAD_ARGUMENT;
    // Pushed in front; a separating blank keeps the pieces apart.
    std::string& p = scanner->pending;
    std::string joined;
    joined.reserve(static_cast<size_t>(length) + 1 + p.size() - scanner->pos);
    // With "B;" still unread, adding "A=1" gives "A=1 B;". Text already read is dropped here, and
    // the current token does not change until the next vxScanNext.
    joined.append(text, static_cast<size_t>(length)).append(1, ' ').append(p, scanner->pos);
    p.swap(joined);
    scanner->pos = 0;
    return VX_OK;
}

int32_t vxScanNext(HostScanner* scanner, int32_t) {
    if (!live(scanner)) return kScanEnd;
    readToken(scanner);
    return scanner->code;
}

int32_t vxScanToken(HostScanner* scanner, const char** outText, int32_t* outLength) {
    if (!live(scanner)) return kScanEnd;
    // Points into the scanner's own token, so it holds only until the next token is read or the
    // scanner is reset or freed.
    if (outText) *outText = scanner->token.c_str();
    if (outLength) *outLength = static_cast<int32_t>(scanner->token.size());
    return scanner->code;
}

void vxScannerFree(HostScanner* scanner) {
    if (!live(scanner)) return;
    for (char* v : scanner->values) delete[] v;
    scanner->magic = 0;
    delete scanner;
}

int32_t vxScanTextRewrite(HostScanner*, char*, int64_t) { return 0; }   // no macro text here

// Gives -1 for a bad call, and 0 with a null value when the lookup fails or finds nothing.
// Otherwise the scanner keeps the copy it hands out, so a value the caller does not give back goes
// with the scanner.
int64_t vxConfigValueFetch(HostScanner* scanner, const char* name, int32_t length, int32_t, int32_t,
                           char** outValue) {
    if (outValue) *outValue = nullptr;
    if (!live(scanner) || !name || length <= 0) return -1;
    char buffer[1024];
    int64_t got = 0;
    if (vxConfigValueGet(name, length, buffer, sizeof buffer, &got) != VX_OK || got <= 0) return 0;
    char* v = dupText(std::string_view(buffer, static_cast<size_t>(std::min<int64_t>(got, sizeof buffer))));
    scanner->values.push_back(v);
    if (outValue) *outValue = v;
    return got;
}

// Deletes only a pointer found among the scanner's values; any other is ignored.
void vxScanValueFree(HostScanner* scanner, char* value) {
    if (!live(scanner) || !value) return;
    for (auto it = scanner->values.begin(); it != scanner->values.end(); ++it)
        if (*it == value) {
            delete[] value;
            scanner->values.erase(it);
            return;
        }
}

// Only the scanner and the two outputs are used, so both parse calls accept the same grammar.
StatusCode vxExtFileOptionsParse(const char*, HostSession*, const char*, int32_t, HostScanner* scanner,
                                 int32_t* outUsed, FileOptionList** inOutOptions) {
    return parseOne(scanner, outUsed, inOutOptions);
}

StatusCode vxFileOptionsParse(const char*, const char*, int32_t, HostScanner* scanner, int32_t* outUsed,
                              FileOptionList** inOutOptions) {
    return parseOne(scanner, outUsed, inOutOptions);
}

const FileOption* vxFileOptionsFirst(const FileOptionList* options) { return options ? options->first : nullptr; }

void vxFileOptionsFree(FileOptionList* options) {
    if (!options) return;
    for (FileOption* o = options->first; o;) {
        // Fetched first, because o is deleted before the loop moves on.
        FileOption* n = o->next;
        delete[] o->name;
        delete[] o->value;
        delete o;
        o = n;
    }
    delete options;
}

}  // namespace hostsvc

namespace qelhost {

namespace {

// The list, its options and their texts in one block.
struct PackedOptions {
    FileOptionList list;
    size_t count = 0;
    // The options begin directly behind this struct, and their texts follow the last option.
    FileOption* items() { return reinterpret_cast<FileOption*>(this + 1); }
};
// Keeps that first option correctly aligned.
static_assert(sizeof(PackedOptions) % alignof(FileOption) == 0);

// Must count just what blockCopy writes: each text takes its length plus a closing NUL, and a
// missing value takes nothing. MEMBER with value a needs 7 + 2 = 9 bytes of text besides its
// FileOption.
size_t packedSize(const FileOptionList* options, size_t* count) {
    size_t texts = 0;
    *count = 0;
    for (const FileOption* o = options->first; o; o = o->next, ++*count)
        texts += static_cast<size_t>(o->nameLength) + 1 + (o->value ? static_cast<size_t>(o->valueLength) + 1 : 0);
    return sizeof(PackedOptions) + *count * sizeof(FileOption) + texts;
}

// Moves the caller's write position past the text and its NUL, so successive calls lay texts end
// to end.
char* packText(char*& at, const char* text, int32_t length) {
    char* out = at;
    if (length > 0) std::memcpy(out, text, static_cast<size_t>(length));
    out[length] = 0;
    at += length + 1;
    return out;
}

}  // namespace

namespace {

// Goes over the list twice, first to measure and then to place, since the block cannot grow once
// pointers lead into it.
std::shared_ptr<const FileOptionList> blockCopy(const FileOptionList* options) {
    if (!options) return nullptr;
    size_t count = 0;
    size_t size = packedSize(options, &count);
    // One allocation for the count, the list and its texts.
    auto words = std::make_shared<uint64_t[]>((size + 7) / 8);
    // The storage is released as plain integers and no destructor runs for what is placed in it,
    // so these types must not come to own anything.
    auto* block = new (words.get()) PackedOptions{};
    block->count = count;
    FileOption* items = block->items();
    char* texts = reinterpret_cast<char*>(items + count);
    size_t k = 0;
    for (const FileOption* o = options->first; o; o = o->next, ++k) {
        FileOption* c = new (items + k) FileOption{};
        c->name = packText(texts, o->name ? o->name : "", o->name ? o->nameLength : 0);
        c->nameLength = o->name ? o->nameLength : 0;
        if (o->value) {
            c->value = packText(texts, o->value, o->valueLength);
            c->valueLength = o->valueLength;
        }
        c->quoted = o->quoted;
        if (k > 0) items[k - 1].next = c;
    }
    // An empty list still yields a block with null ends, which keeps it distinct from no list at
    // all.
    block->list.first = count ? items : nullptr;
    block->list.last = count ? items + count - 1 : nullptr;
    // The result points at the list but shares ownership of the whole block, so options and texts
    // live as long as any holder.
    return std::shared_ptr<const FileOptionList>(std::move(words), &block->list);
}

}  // namespace

// Each option packed: name length, value length + 1 (0: no value) and quoted as variable-length
// numbers (7 bits a byte), then the name and the value bytes. A list, even an empty one,
// begins with 'L'; no list packs to nothing.
void packNumber(std::string& out, uint32_t v) {
    // Low bits go first, and the top bit says that more follow: 300 becomes the bytes 0xAC 0x02.
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
}

uint32_t unpackNumber(std::string_view packed, size_t& at) {
    uint32_t v = 0;
    // Five bytes cover 32 bits, so the loop ends there, at the end of the text, or after a byte
    // without the top bit.
    for (int shift = 0; at < packed.size() && shift < 35; shift += 7) {
        auto b = static_cast<uint8_t>(packed[at++]);
        v |= uint32_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

// MEMBER=a without quotes packs to 11 bytes: L, the numbers 6, 2 and 0, then MEMBER and a.
std::string packFileOptions(const FileOptionList* options) {
    if (!options) return {};
    std::string out(1, 'L');
    for (const FileOption* o = options->first; o; o = o->next) {
        int32_t nameLength = o->name ? std::max(o->nameLength, 0) : 0;
        // A missing value counts as -1 and is stored as 0, while an empty one is stored as 1, so
        // the two stay apart when unpacked.
        int32_t valueLength = o->value ? std::max(o->valueLength, 0) : -1;
        packNumber(out, static_cast<uint32_t>(nameLength));
        packNumber(out, static_cast<uint32_t>(valueLength + 1));
        packNumber(out, static_cast<uint32_t>(o->quoted));
        out.append(o->name ? o->name : "", static_cast<size_t>(nameLength));
        if (valueLength > 0) out.append(o->value, static_cast<size_t>(valueLength));
    }
    return out;
}

// Expects text made by packFileOptions and reads the fields in the order it writes them. A lone L
// gives an empty list, not null.
std::shared_ptr<const FileOptionList> unpackFileOptions(std::string_view packed) {
    if (packed.empty() || packed[0] != 'L') return nullptr;
    std::vector<FileOption> items;
    for (size_t at = 1; at < packed.size();) {
        FileOption o{};
        o.nameLength = static_cast<int32_t>(unpackNumber(packed, at));
        auto valueLength = static_cast<int32_t>(unpackNumber(packed, at)) - 1;
        o.quoted = static_cast<int32_t>(unpackNumber(packed, at));
        // Names and values point into the packed text for now and are only read; blockCopy takes
        // its own copies before this function returns.
        o.name = const_cast<char*>(packed.data() + at);
        at += static_cast<size_t>(o.nameLength);
        if (valueLength >= 0) {
            o.value = const_cast<char*>(packed.data() + at);
            o.valueLength = valueLength;
            at += static_cast<size_t>(valueLength);
        }
        items.push_back(o);
    }
    FileOptionList list;
    // Linked only after the vector is complete, because growing it moves the items and would leave
    // earlier links dangling.
    for (size_t k = 0; k < items.size(); ++k) items[k].next = k + 1 < items.size() ? &items[k + 1] : nullptr;
    list.first = items.empty() ? nullptr : items.data();
    list.last = items.empty() ? nullptr : &items.back();
    return blockCopy(&list);
}

}  // namespace qelhost
