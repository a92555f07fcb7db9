// Entry-filter expressions: tokeniser, recursive-descent parser and evaluator.
#include "viewer/entry_filter.h"
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "viewer/viewer_records.h"

// Names stand here in upper case without their underscores, because compare() strips those from
// _NAME_ and then matches length and bytes exactly.
const EntryFilterField kEntryFilterFields[2] = {
    {"DESCRIPTION", 11, kEntryDescriptionOffset, kEntryDescriptionLengthOffset, 0},
    {"MIMETYPE", 8, kEntryMimeTypeOffset, kEntryMimeTypeLengthOffset, 0},
};
const EntryFilterField kPackageFilterFields[2] = {
    {"ABSTRACT", 8, kPackageAbstractOffset, kPackageAbstractLengthOffset, 0},
    {"DESCRIPTION", 11, kPackageDescriptionOffset, kPackageDescriptionLengthOffset, 0},
};

namespace {

enum TokenKind : int32_t {
    tkOpen, tkClose, tkAnd, tkOr, tkEqual, tkNotEqual, tkContains, tkComma, tkQuoted, tkPlain
};

// A slice of the filter text by offset; a quoted token's length includes both quotes.
struct Token {
    int32_t kind;
    int32_t start;
    int32_t length;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// strchr also finds the terminating zero of its list, so the second test keeps a zero byte inside
// a plain token. Quotes are not in the list: a quote after the first character belongs to the
// plain token.
bool endsPlain(char c) { return std::strchr(" )&|=!?\t,", c) != nullptr && c != '\0'; }

// Catalog text describing what was expected (two texts joined by a blank when asked).
struct Expected {
    // Two texts of at most 96 bytes and the blank between them need 193 bytes.
    char text[200];
    int64_t length = 0;
};
Expected expectedText(StatusCode first, StatusCode second = 0) {
    Expected e;
    int64_t n = 0;
    vxMessageFormat(first, nullptr, 0, e.text, 96, &n);
    // The reported length is limited to the 96 bytes offered, so later insertions cannot read past
    // what this part of the buffer holds.
    e.length = n < 0 ? 0 : (n > 96 ? 96 : n);
    if (second) {
        e.text[e.length++] = ' ';
        int64_t m = 0;
        vxMessageFormat(second, nullptr, 0, e.text + e.length, 96, &m);
        e.length += m < 0 ? 0 : (m > 96 ? 96 : m);
    }
    return e;
}

StatusCode failExpected(StatusCode status, const char* expected, int64_t expectedLength) {
    vxMsgArgsSet({insText(expected, expectedLength)});
    return status;
}

// Parses the tokens by recursive descent and links each node at the head of the filter's list as
// soon as it is complete. Operands are pushed before their operator, so the finished list reads
// backwards: "A & B" pushes A, B, And and leaves And, B, A. The evaluator depends on this order. A
// failed parse leaves its nodes on the list, where viewerFilterFree finds them.
class Compiler {
public:
    Compiler(EntryFilter* filter, Token* tokens, int32_t count) : f_(filter), t_(tokens), n_(count) {}

    StatusCode run() {
        StatusCode s = expression();
        if (s) return s;
        if (i_ < n_) {   // e.g. a ')' without its '('
            const Token& k = t_[i_];
            vxMsgArgsSet({insInt(k.length), insText(f_->text + k.start, k.length)});
            return PUB_E_VIEWER_249;
        }
        return 0;
    }

private:
    const Token* peek() const { return i_ < n_ ? &t_[i_] : nullptr; }

    StatusCode wrongToken(const Expected& e, const Token& k) {
        vxMsgArgsSet({insText(e.text, e.length), insText(f_->text + k.start, k.length)});
        return PUB_E_VIEWER_250;
    }

    StatusCode push(int32_t kind, int32_t valueCount, EntryFilterNode** out) {
        // The header takes 40 bytes and each value 16, with room for one at least so the node is
        // never smaller than its struct: no value or one gives 56, three give 88.
        int32_t size = 40 + 16 * (valueCount < 1 ? 1 : valueCount);
        auto* node = static_cast<EntryFilterNode*>(f_->allocator->alloc(f_->allocator, size, kAllocZero));
        if (!node) return VX_E_NOMEM;
        node->allocatedSize = size;
        node->kind = kind;
        node->next = f_->nodes;
        f_->nodes = node;
        if (out) *out = node;
        return 0;
    }

    // Each '(' and each '&' or '|' nests one level of the parser and of the evaluator.
    StatusCode expression() {
        // Counts the calls now active, the outermost included: "A & B & C" is at depth 3 while C
        // is parsed.
        if (depth_ >= kFilterMaxNesting) {
            vxMsgArgsSet({insInt(kFilterMaxNesting)});
            return PUB_E_FILTER_NESTING;
        }
        ++depth_;
        StatusCode s = operation();
        --depth_;
        return s;
    }

    // The right operand is a whole expression, so "A & B | C" means A & (B | C). A ')' ends the
    // operation but is left unread, for term() to consume or run() to report.
    StatusCode operation() {
        StatusCode s = term();
        if (s) return s;
        const Token* k = peek();
        if (!k || k->kind == tkClose) return 0;
        // Two terms side by side, as in "A B", end up here with B as the wrong token.
        if (k->kind != tkAnd && k->kind != tkOr) return wrongToken(expectedText(PUB_M_FILTER_TERM, PUB_M_FILTER_OPERATOR), *k);
        int32_t kind = k->kind == tkAnd ? kFilterNodeAnd : kFilterNodeOr;
        ++i_;
        if (!peek()) {
            Expected e = expectedText(PUB_M_FILTER_NAME);
            return failExpected(PUB_E_VIEWER_248, e.text, e.length);
        }
        s = expression();
        if (s) return s;
        return push(kind, 0, nullptr);   // after its right operand
    }

    StatusCode term() {
        const Token* k = peek();
        if (!k) {
            Expected e = expectedText(PUB_M_FILTER_NAME);
            return failExpected(PUB_E_VIEWER_248, e.text, e.length);
        }
        if (k->kind == tkOpen) {
            ++i_;
            const Token* in = peek();
            if (!in) return failExpected(PUB_E_VIEWER_248, ")", 1);
            // Only a name or another '(' may follow, so "()" and "('x')" fail at the token after
            // the parenthesis.
            if (in->kind != tkPlain && in->kind != tkOpen) return wrongToken(expectedText(PUB_M_FILTER_NAME), *in);
            StatusCode s = expression();
            if (s) return s;
            const Token* close = peek();
            if (!close) return failExpected(PUB_E_VIEWER_248, ")", 1);
            ++i_;   // expression() stops only at ')' or the end
            return 0;
        }
        return comparison();
    }

    // Works in two passes over the values: the first checks and counts them, because the node's
    // size depends on the count, and the second fills them in. A name without an operator becomes
    // a node with kFilterOpNone and no values.
    StatusCode comparison() {
        const Token& nameToken = t_[i_];
        if (nameToken.kind != tkPlain) return wrongToken(expectedText(PUB_M_FILTER_NAME), nameToken);
        ++i_;
        const uint8_t* fold = qelControl()->caseFold;
        char* name = f_->text + nameToken.start;
        // Folds in place inside the filter's own copy of the text, so the caller's text is
        // unchanged and the node can point straight at the folded name.
        for (int32_t j = 0; j < nameToken.length; ++j) name[j] = static_cast<char>(fold[static_cast<uint8_t>(name[j])]);

        int32_t op = kFilterOpNone;
        const Token* k = peek();
        if (k && (k->kind == tkEqual || k->kind == tkNotEqual || k->kind == tkContains)) {
            op = k->kind == tkEqual ? kFilterOpEqual : k->kind == tkNotEqual ? kFilterOpNotEqual : kFilterOpContains;
            ++i_;
        }
        int32_t first = i_, count = 0;
        if (op != kFilterOpNone) {
            const Token* v = peek();
            if (!v) {
                Expected e = expectedText(PUB_M_FILTER_VALUE);
                return failExpected(PUB_E_VIEWER_248, e.text, e.length);
            }
            if (v->kind == tkQuoted || v->kind == tkPlain) {
                count = 1;
                ++i_;
            } else if (v->kind == tkOpen) {
                ++i_;
                first = i_;
                // Commas between values are optional, so (a b, c) holds three values. While a
                // value is due, a comma or ')' is refused, which rules out "()", "(,a)", "(a,,b)"
                // and "(a,)".
                bool needValue = true;   // at the start and after a comma
                for (;;) {
                    const Token* w = peek();
                    if (!w) return failExpected(PUB_E_VIEWER_248, ")", 1);
                    if (w->kind == tkQuoted || w->kind == tkPlain) {
                        ++count;
                        needValue = false;
                    } else if (w->kind == tkComma && !needValue) {
                        needValue = true;
                    } else if (w->kind == tkClose && !needValue) {
                        ++i_;
                        break;
                    } else {
                        return wrongToken(expectedText(PUB_M_FILTER_VALUE), *w);
                    }
                    ++i_;
                }
            } else {
                return wrongToken(expectedText(PUB_M_FILTER_VALUE), *v);
            }
        }
        EntryFilterNode* node = nullptr;
        StatusCode s = push(kFilterNodeCompare, count, &node);
        if (s) return s;
        node->name = name;
        node->nameLength = nameToken.length;
        node->op = op;
        node->valueCount = count;
        int32_t v = 0;
        // Starts at the first value token and passes over commas; it stops once count values are
        // stored, so it does not reach the closing ')'.
        for (int32_t j = first; v < count; ++j) {
            const Token& w = t_[j];
            if (w.kind == tkQuoted) {   // compared without its quotes, as pair values are
                // For 'ab' at offset 5 the token is 4 long, and the value starts at 6 with length
                // 2. An empty pair of quotes gives a value of length 0.
                node->values[v++] = {f_->text + w.start + 1, w.length - 2, 0};
            } else if (w.kind == tkPlain) {
                node->values[v++] = {f_->text + w.start, w.length, 0};
            }
        }
        return 0;
    }

    EntryFilter* f_;
    Token* t_;
    int32_t n_;
    int32_t i_ = 0;
    int32_t depth_ = 0;
};

// Splits the text in one pass and skips blanks between tokens. Each token uses at least one
// character, so an array with one slot per character is large enough. *count is set only on
// success.
StatusCode tokenise(const char* text, int32_t length, Token* tokens, int32_t* count) {
    int32_t n = 0, depth = 0, i = 0;
    while (i < length) {
        char c = text[i];
        if (isBlank(c)) {
            ++i;
            continue;
        }
        Token t{tkPlain, i, 1};
        switch (c) {
        case '(': t.kind = tkOpen; ++depth; break;
        case ')': t.kind = tkClose; --depth; break;
        case '&': t.kind = tkAnd; break;
        case '|': t.kind = tkOr; break;
        case '=': t.kind = tkEqual; break;
        case '?': t.kind = tkContains; break;
        case ',': t.kind = tkComma; break;
        // '!' is valid only as the first half of "!="; the end of the text and a different next
        // character give separate errors.
        case '!':
            if (i + 1 >= length) {
                vxMsgArgsSet({insText("=", 1)});
                return PUB_E_VIEWER_248;
            }
            if (text[i + 1] != '=') {
                vxMsgArgsSet({insText("=", 1), insText(text + i + 1, 1)});
                return PUB_E_VIEWER_250;
            }
            t.kind = tkNotEqual;
            t.length = 2;
            break;
        case '\'':
        case '"': {
            // Only the same quote character closes the value, so "it's" in double quotes is one
            // token. There is no escape: 'it''s' becomes the two tokens 'it' and 's'.
            const void* close = std::memchr(text + i + 1, c, static_cast<size_t>(length - i - 1));
            if (!close) {
                vxMsgArgsSet({insText(&text[i], 1)});
                return PUB_E_VIEWER_252;
            }
            t.kind = tkQuoted;
            t.length = static_cast<int32_t>(static_cast<const char*>(close) - (text + i)) + 1;
            break;
        }
        default: {
            int32_t j = i + 1;
            while (j < length && !endsPlain(text[j])) ++j;
            t.length = j - i;
            break;
        }
        }
        tokens[n++] = t;
        i += t.length;
    }
    // Only an unclosed '(' is caught here; a stray ')' is text after a complete expression,
    // which the parser reports with the token itself.
    if (depth > 0) {
        vxMsgArgsSet({insText("(", 1)});
        return PUB_E_VIEWER_252;
    }
    *count = n;
    return 0;
}

// Compares bytes without folding, so a pair is found only if its name is stored in the folded form
// the parser gives filter names. The first pair of that name wins.
const NameValuePair* findPair(const NameValuePair* pairs, const char* name, int32_t length) {
    for (const NameValuePair* p = pairs; p; p = p->next)
        if (p->nameLength == length && std::memcmp(p->name, name, static_cast<size_t>(length)) == 0) return p;
    return nullptr;
}

bool pairHasValue(const NameValuePair* p, const EntryFilterValue& v) {
    for (int32_t i = 0; i < p->valueCount; ++i)
        if (p->values[i].length == v.length &&
            (v.length == 0 || std::memcmp(p->values[i].text, v.text, static_cast<size_t>(v.length)) == 0))
            return true;
    return false;
}

int32_t findText(const char* text, int32_t length, const char* sub, int32_t subLength) {
    // An empty search text is found at 0 even in a null or empty field, so this test must come
    // before the null check.
    if (subLength <= 0) return 0;
    if (!text || length < subLength) return -1;
    for (int32_t i = 0; i + subLength <= length; ++i)
        if (std::memcmp(text + i, sub, static_cast<size_t>(subLength)) == 0) return i;
    return -1;
}

bool compareField(const EntryFilterNode* n, const void* record, const EntryFilterField& field) {
    // A fixed field holds a single text, so a bare _NAME_ or a list of several values is false,
    // whatever the operator.
    if (n->op == kFilterOpNone || n->valueCount != 1) return false;
    const auto* base = static_cast<const char*>(record);
    const char* text;
    int32_t length;
    // The record is read as raw bytes at the table's offsets; memcpy does this without assuming
    // its type or alignment.
    std::memcpy(&text, base + field.textOffset, sizeof text);
    std::memcpy(&length, base + field.lengthOffset, sizeof length);
    // A null text counts as empty, so _ABSTRACT_ = '' matches a package that has none.
    if (!text) length = 0;
    const EntryFilterValue& v = n->values[0];
    bool equal = length == v.length && (length == 0 || std::memcmp(text, v.text, static_cast<size_t>(length)) == 0);
    switch (n->op) {
    case kFilterOpEqual: return equal;
    case kFilterOpNotEqual: return !equal;
    // On a fixed field '?' looks for a substring, while on pairs it asks for whole values.
    default: return findText(text, length, v.text, v.length) >= 0;
    }
}

bool compare(const EntryFilterNode* n, const NameValuePair* pairs, const void* record,
             const EntryFilterField* fields, int32_t fieldCount) {
    // Three characters are the least that leave a name between the underscores. A name not in the
    // field table falls through and is looked up among the pairs with its underscores.
    if (n->nameLength >= 3 && n->name[0] == '_' && n->name[n->nameLength - 1] == '_' && record) {
        for (int32_t r = 0; r < fieldCount; ++r)
            if (fields[r].nameLength == n->nameLength - 2 &&
                std::memcmp(fields[r].name, n->name + 1, static_cast<size_t>(n->nameLength - 2)) == 0)
                return compareField(n, record, fields[r]);
    }
    const NameValuePair* p = findPair(pairs, n->name, n->nameLength);
    // A missing pair fails every operator, '!=' included.
    if (!p) return false;
    int32_t have = p->valueCount, want = n->valueCount;
    switch (n->op) {
    case kFilterOpNone: return have == 0;
    case kFilterOpEqual:
        // Equality needs the same number of values but ignores their order: = (a, b) matches a
        // pair holding b, a.
        if (have != want) return false;
        for (int32_t i = 0; i < want; ++i)
            if (!pairHasValue(p, n->values[i])) return false;
        return true;
    case kFilterOpNotEqual:
        // This is not the reverse of '='. With equal counts a single shared value makes it false:
        // for a pair holding a, b, both = (a, c) and != (a, c) are false.
        if (have != want) return true;
        for (int32_t i = 0; i < want; ++i)
            if (pairHasValue(p, n->values[i])) return false;
        return true;
    default:
        // The pair may hold more than was asked for: a, b, c matches ? (a, c).
        if (have < want) return false;
        for (int32_t i = 0; i < want; ++i)
            if (!pairHasValue(p, n->values[i])) return false;
        return true;
    }
}

// Skips the subtree at *node.
void skip(const EntryFilterNode** node) {
    // An operator is followed in the list by its two operand subtrees, so skipping it means
    // skipping two more; a comparison is a single node.
    const EntryFilterNode* n = *node;
    *node = n->next;
    if (n->kind != kFilterNodeCompare) {
        skip(node);
        skip(node);
    }
}

// Evaluates the subtree at the cursor and moves the cursor just past it, right operand first
// because of the list order. Enclosing operators rely on that final position to find their other
// operand.
bool evaluate(const EntryFilterNode** node, const NameValuePair* pairs, const void* record,
              const EntryFilterField* fields, int32_t fieldCount) {
    const EntryFilterNode* n = *node;
    *node = n->next;
    if (n->kind == kFilterNodeCompare) return compare(n, pairs, record, fields, fieldCount);
    bool first = evaluate(node, pairs, record, fields, fieldCount);
    // A false operand settles And and a true one settles Or, but the other subtree must still be
    // passed over. "A | (B & C)" is stored as Or, And, C, B, A: when C is false, B is skipped so
    // that Or goes on with A.
    if (n->kind == kFilterNodeAnd ? !first : first) {
        skip(node);
        return first;
    }
    return evaluate(node, pairs, record, fields, fieldCount);
}

}  // namespace

// Copies the text, splits it into tokens and parses them into nodes. Each failure after the filter
// is allocated goes through viewerFilterFree, which copes with a half-built filter because the
// struct starts zeroed.
StatusCode viewerFilterCompile(HostAllocator* allocator, const char* text, int32_t length, EntryFilter** out) {
    *out = nullptr;
    int32_t k = 0;
    while (k < length && isBlank(text[k])) ++k;
    if (length <= 0 || k == length) return 0;

    auto* filter = static_cast<EntryFilter*>(allocator->alloc(allocator, sizeof(EntryFilter), kAllocZero));
    if (!filter) return VX_E_NOMEM;
    filter->allocator = allocator;
    // The nodes point into this copy, so it must live as long as the filter.
    filter->text = static_cast<char*>(allocator->alloc(allocator, length, 0));
    if (!filter->text) {
        viewerFilterFree(filter);
        return VX_E_NOMEM;
    }
    filter->textLength = length;
    std::memcpy(filter->text, text, static_cast<size_t>(length));

    // Sized for the worst case of one token per character; the product is taken in 64 bits because
    // it can exceed an int32 for a very long text.
    int64_t tokensSize = static_cast<int64_t>(length) * static_cast<int64_t>(sizeof(Token));
    auto* tokens = static_cast<Token*>(allocator->alloc(allocator, tokensSize, 0));
    if (!tokens) {
        viewerFilterFree(filter);
        return VX_E_NOMEM;
    }
    int32_t count = 0;
    StatusCode s = tokenise(filter->text, length, tokens, &count);
    if (!s) s = Compiler(filter, tokens, count).run();
    // Released on success and failure alike: nodes refer to the text and not to the tokens. The
    // size passed is the one allocated.
    allocator->free(allocator, tokens, tokensSize, 0);
    if (s) {
        viewerFilterFree(filter);
        return s;
    }
    *out = filter;
    return 0;
}

int32_t viewerFilterMatch(const EntryFilter* filter, const NameValuePair* pairs, const void* record,
                          const EntryFilterField* fieldTable, int32_t fieldCount) {
    if (!filter || !filter->nodes) return 1;
    // The cursor is a local copy, so matching leaves the filter unchanged and it can be used for
    // many records.
    const EntryFilterNode* node = filter->nodes;
    return evaluate(&node, pairs, record, fieldTable, fieldCount) ? 1 : 0;
}

// Accepts null and partly built filters. The allocator is read first because it is stored in the
// filter, which is freed last, and each block is returned with the size it was allocated with.
void viewerFilterFree(EntryFilter* filter) {
    if (!filter) return;
    HostAllocator* a = filter->allocator;
    for (EntryFilterNode* n = filter->nodes; n;) {
        EntryFilterNode* next = n->next;
        a->free(a, n, n->allocatedSize, 0);
        n = next;
    }
    if (filter->text) a->free(a, filter->text, filter->textLength, 0);
    a->free(a, filter, sizeof(EntryFilter), 0);
}
