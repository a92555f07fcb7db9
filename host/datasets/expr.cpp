// Check-constraint expressions.
#include "host/datasets/expr.h"
#include <cmath>
#include <cstring>
#include <vector>
#include "host/libraries/data_state.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {

// Turns expression text into a tree of nodes, then evaluates that tree or writes it back as text.
// parseExpr runs a recursive-descent Parser whose methods call each other from the loosest
// operator down to single values, building nodes through newNode and addChild. The caller owns the
// resulting tree and releases it with freeExpr. exprHolds walks the tree with evaluate, fetching
// variables through the getter, and reduces the result to true or false. Missing values travel as
// doubles with special bit patterns, so comparisons go through orderKey and not plain
// floating-point tests.
ExprNode* newNode(int16_t kind) {
    auto* n = new ExprNode{};
    n->kind = kind;
    return n;
}
// Takes ownership of child. The inline array fills first and later children go to a heap vector
// created on demand; childCount covers both, and exprChild relies on this split.
void addChild(ExprNode* parent, ExprNode* child) {
    if (parent->childCount < kExprInlineChildren) {
        parent->children[parent->childCount++] = child;
        return;
    }
    if (!parent->more) parent->more = new std::vector<ExprNode*>();
    static_cast<std::vector<ExprNode*>*>(parent->more)->push_back(child);
    parent->childCount++;
}
// Copies the characters so the node doesn't depend on the source text staying alive. The caller
// owns the array, which must be released with delete[].
char* copyText(std::string_view s) {
    char* t = new char[s.size() + 1];
    std::memcpy(t, s.data(), s.size());
    t[s.size()] = 0;
    return t;
}

// Each parsing method handles one precedence level and leaves p just after what it consumed. On
// failure it returns null, having set error at the point of failure and freed the subtrees it
// held, so callers only free their own operands.
struct Parser {
    std::string_view s;
    size_t p = 0;
    const NameResolver& resolve;
    std::string error;

    void skip() { while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p; }
    // Matches w without regard to case and moves p past it only on success; leading blanks are
    // skipped either way.
    bool word(const char* w) {
        skip();
        size_t n = std::strlen(w);
        if (p + n > s.size() || !equalNoCase(s.substr(p, n), w)) return false;
        // A word operator must not run on into a longer name: "or" doesn't match the start of
        // "order". Symbols skip this test, so "a<b" needs no blanks.
        if (std::isalnum(static_cast<unsigned char>(w[0])) && p + n < s.size() &&
            (std::isalnum(static_cast<unsigned char>(s[p + n])) || s[p + n] == '_'))
            return false;
        p += n;
        return true;
    }
    ExprNode* binary(int16_t op, ExprNode* a, ExprNode* b) {
        ExprNode* n = newNode(kExprOperator);
        n->op = op;
        addChild(n, a);
        addChild(n, b);
        return n;
    }
    // The loop makes the operator left-associative: "a or b or c" becomes ((a or b) or c).
    ExprNode* orExpr() {
        ExprNode* a = andExpr();
        while (a && (word("or") || word("|"))) {
            ExprNode* b = andExpr();
            if (!b) { freeExpr(a); return nullptr; }
            a = binary(kExprOpOr, a, b);
        }
        return a;
    }
    ExprNode* andExpr() {
        ExprNode* a = notExpr();
        while (a && (word("and") || word("&"))) {
            ExprNode* b = notExpr();
            if (!b) { freeExpr(a); return nullptr; }
            a = binary(kExprOpAnd, a, b);
        }
        return a;
    }
    // Recursion allows repeated negation, and the operand is a whole comparison, so "not a = b"
    // means not (a = b).
    ExprNode* notExpr() {
        if (word("not") || word("^") || word("~")) {
            ExprNode* a = notExpr();
            if (!a) return nullptr;
            ExprNode* n = newNode(kExprOperator);
            n->op = kExprOpNot;
            addChild(n, a);
            return n;
        }
        return compare();
    }
    // Accepts at most one comparison. In "a < b < c" the second "<" stays unread here, and
    // parseExpr rejects it as leftover text unless an enclosing level fails first.
    ExprNode* compare() {
        ExprNode* a = additive();
        if (!a) return nullptr;
        // Tried in order, so the two-character symbols must precede their prefixes. With "<"
        // first, "a <= b" would match "<" and then fail on "= b".
        static const struct { const char* w; int16_t op; } ops[] = {
            {"<=", kExprOpLe}, {">=", kExprOpGe}, {"^=", kExprOpNe}, {"~=", kExprOpNe}, {"=", kExprOpEq},
            {"<", kExprOpLt}, {">", kExprOpGt}, {"eq", kExprOpEq}, {"ne", kExprOpNe}, {"lt", kExprOpLt},
            {"le", kExprOpLe}, {"gt", kExprOpGt}, {"ge", kExprOpGe}};
        for (auto& o : ops) {
            if (word(o.w)) {
                ExprNode* b = additive();
                if (!b) { freeExpr(a); return nullptr; }
                return binary(o.op, a, b);
            }
        }
        if (word("in")) {
            skip();
            if (p >= s.size() || s[p] != '(') { error = "( expected after IN"; freeExpr(a); return nullptr; }
            ++p;
            // Child 0 is the tested value and the candidates follow from 1; evaluate and exprText
            // depend on that layout. Once a is attached, freeing n frees it too. An empty list
            // fails because primary can't start at ")".
            ExprNode* n = newNode(kExprInList);
            addChild(n, a);
            for (;;) {
                ExprNode* v = additive();
                if (!v) { freeExpr(n); return nullptr; }
                addChild(n, v);
                skip();
                if (p < s.size() && s[p] == ',') { ++p; continue; }
                if (p < s.size() && s[p] == ')') { ++p; break; }
                error = ", or ) expected in IN list";
                freeExpr(n);
                return nullptr;
            }
            return n;
        }
        return a;
    }
    // Folds to the left as it reads, so 10 - 4 - 3 is built as (10 - 4) - 3 and gives 3.
    ExprNode* additive() {
        ExprNode* a = term();
        for (;;) {
            skip();
            if (!a || p >= s.size() || (s[p] != '+' && s[p] != '-')) return a;
            int16_t op = s[p] == '+' ? kExprOpAdd : kExprOpSub;
            ++p;
            ExprNode* b = term();
            if (!b) { freeExpr(a); return nullptr; }
            a = binary(op, a, b);
        }
    }
    ExprNode* term() {
        ExprNode* a = unary();
        for (;;) {
            skip();
            if (!a || p >= s.size() || (s[p] != '*' && s[p] != '/')) return a;
            int16_t op = s[p] == '*' ? kExprOpMul : kExprOpDiv;
            ++p;
            ExprNode* b = unary();
            if (!b) { freeExpr(a); return nullptr; }
            a = binary(op, a, b);
        }
    }
    // The sign binds tighter than * and /, so -2 * 3 is parsed as (-2) * 3.
    ExprNode* unary() {
        skip();
        if (p < s.size() && s[p] == '-') {
            ++p;
            ExprNode* a = unary();
            if (!a) return nullptr;
            ExprNode* n = newNode(kExprOperator);
            n->op = kExprOpNeg;
            addChild(n, a);
            return n;
        }
        return primary();
    }
    ExprNode* primary() {
        skip();
        if (p >= s.size()) { error = "unexpected end"; return nullptr; }
        char c = s[p];
        if (c == '(') {
            ++p;
            ExprNode* a = orExpr();
            skip();
            if (!a) return nullptr;
            if (p >= s.size() || s[p] != ')') { error = ") expected"; freeExpr(a); return nullptr; }
            ++p;
            return a;
        }
        if (c == '\'' || c == '"') {
            std::string t;
            ++p;
            for (;;) {
                if (p >= s.size()) { error = "unterminated quote"; return nullptr; }
                if (s[p] == c) {
                    // A doubled quote stands for one quote character inside the text: 'it''s'
                    // yields it's. The other kind of quote needs no doubling.
                    if (p + 1 < s.size() && s[p + 1] == c) { t += c; p += 2; continue; }
                    ++p;
                    break;
                }
                t += s[p++];
            }
            ExprNode* n = newNode(kExprText);
            n->text = copyText(t);
            n->textLength = static_cast<int32_t>(t.size());
            return n;
        }
        if (c == '.' && (p + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p + 1])))) {
            // Missing value literal: . ._ .A-.Z
            size_t q = p + 1;
            uint8_t code = kMissingDot;
            if (q < s.size() && s[q] == '_') { code = kMissingUnderscore; ++q; }
            else if (q < s.size() && std::isalpha(static_cast<unsigned char>(s[q])) &&
                     (q + 1 >= s.size() || !std::isalnum(static_cast<unsigned char>(s[q + 1])))) {
                code = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(s[q])));
                ++q;
            }
            p = q;
            ExprNode* n = newNode(kExprMissing);
            uint64_t b = missingBits(code);
            std::memcpy(&n->value, &b, 8);
            return n;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            size_t q = p;
            // A sign belongs to the number only right after e or E: "1e-3" is read whole, while
            // "1-3" stops at the minus and leaves a subtraction.
            while (q < s.size() && (std::isdigit(static_cast<unsigned char>(s[q])) || s[q] == '.' || s[q] == 'e' ||
                                    s[q] == 'E' || ((s[q] == '-' || s[q] == '+') && (s[q - 1] == 'e' || s[q - 1] == 'E'))))
                ++q;
            double v;
            if (!readNumber("", s.substr(p, q - p), 0, v)) { error = "bad number"; return nullptr; }
            p = q;
            ExprNode* n = newNode(kExprNumber);
            n->value = v;
            return n;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t q = p;
            while (q < s.size() && (std::isalnum(static_cast<unsigned char>(s[q])) || s[q] == '_')) ++q;
            std::string name(s.substr(p, q - p));
            p = q;
            std::string stored = name;
            ExprNode* n = newNode(kExprVariable);
            // stored begins as the typed name, which remains the node's text when there is no
            // resolver; the variable number is then 0.
            n->number = resolve ? resolve(name, stored) : 0;
            n->text = copyText(stored);
            n->textLength = static_cast<int32_t>(stored.size());
            return n;
        }
        error = std::string("unexpected character ") + c;
        return nullptr;
    }
};

const char* opText(int16_t op) {
    switch (op) {
    case kExprOpAnd: return "and"; case kExprOpOr: return "or"; case kExprOpNot: return "not";
    case kExprOpEq: return "="; case kExprOpNe: return "ne"; case kExprOpLt: return "<";
    case kExprOpLe: return "<="; case kExprOpGt: return ">"; case kExprOpGe: return ">=";
    case kExprOpAdd: return "+"; case kExprOpSub: return "-"; case kExprOpMul: return "*";
    case kExprOpDiv: return "/"; case kExprOpNeg: return "-";
    }
    return "?";
}

// Tests for an exponent field of all ones, which covers every NaN and also the infinities.
bool isMissingValue(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return ((b >> 52) & 0x7ff) == 0x7ff;
}
// Missing values sort below every number: ._ lowest, then ., then .A to .Z.
double orderKey(double v, int* rank) {
    if (!isMissingValue(v)) { *rank = 100; return v; }
    uint64_t b;
    std::memcpy(&b, &v, 8);
    uint8_t code = static_cast<uint8_t>(~(b >> 40));
    *rank = code == kMissingUnderscore ? 0 : code == kMissingDot ? 1 : (code >= 'A' && code <= 'Z') ? 2 + (code - 'A') : 1;
    return 0;
}
// If either side is text, both compare as text padded with blanks to the same length, so 'ab'
// equals 'ab  '. A numeric side then counts as empty text.
int compareValues(const ExprValue& a, const ExprValue& b) {
    if (a.isText || b.isText) {
        std::string x = a.isText ? a.text : std::string(), y = b.isText ? b.text : std::string();
        size_t n = std::max(x.size(), y.size());
        x.resize(n, ' ');
        y.resize(n, ' ');
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int ra, rb;
    double ka = orderKey(a.number, &ra), kb = orderKey(b.number, &rb);
    if (ra != rb) return ra < rb ? -1 : 1;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}
ExprValue numberValue(double v) { ExprValue r; r.number = v; return r; }
double missingDot() { uint64_t b = missingBits(kMissingDot); double v; std::memcpy(&v, &b, 8); return v; }
// Zero, missing values and text that trims to nothing are false; everything else is true.
bool truthy(const ExprValue& v) {
    if (v.isText) return !trimBlanks(v.text).empty();
    return !isMissingValue(v.number) && v.number != 0;
}

// Needs a non-null node with as many children as its operator uses, which the parser guarantees.
ExprValue evaluate(const ExprNode* n, const ValueGetter& get) {
    switch (n->kind) {
    case kExprVariable: return get(n->number);
    case kExprNumber: case kExprMissing: return numberValue(n->value);
    case kExprText: { ExprValue r; r.isText = true; r.text.assign(n->text, n->textLength); return r; }
    case kExprInList: {
        ExprValue x = evaluate(exprChild(n, 0), get);
        // Stops at the first match, so later candidates are not evaluated.
        for (int32_t i = 1; i < n->childCount; ++i)
            if (compareValues(x, evaluate(exprChild(n, i), get)) == 0) return numberValue(1);
        return numberValue(0);
    }
    default: break;
    }
    ExprValue a = evaluate(exprChild(n, 0), get);
    if (n->op == kExprOpNot) return numberValue(truthy(a) ? 0 : 1);
    // A missing operand is passed through with its code, so negating .A still gives .A.
    if (n->op == kExprOpNeg) return numberValue(isMissingValue(a.number) ? a.number : -a.number);
    // The right operand is evaluated only when the left one hasn't settled the result, so its
    // variables may never be requested from the getter. The same goes for "or" below.
    if (n->op == kExprOpAnd) return numberValue(truthy(a) && truthy(evaluate(exprChild(n, 1), get)) ? 1 : 0);
    if (n->op == kExprOpOr) return numberValue(truthy(a) || truthy(evaluate(exprChild(n, 1), get)) ? 1 : 0);
    ExprValue b = evaluate(exprChild(n, 1), get);
    // Comparisons return before the missing check below because missing values have an order: with
    // x missing, x < 5 is true, since rank 1 is under 100.
    switch (n->op) {
    case kExprOpEq: return numberValue(compareValues(a, b) == 0);
    case kExprOpNe: return numberValue(compareValues(a, b) != 0);
    case kExprOpLt: return numberValue(compareValues(a, b) < 0);
    case kExprOpLe: return numberValue(compareValues(a, b) <= 0);
    case kExprOpGt: return numberValue(compareValues(a, b) > 0);
    case kExprOpGe: return numberValue(compareValues(a, b) >= 0);
    default: break;
    }
    // Arithmetic on text or on a missing operand gives the plain dot, whatever the operand's code:
    // .A + 1 is ., not .A. Division by zero gives the same result.
    if (a.isText || b.isText || isMissingValue(a.number) || isMissingValue(b.number)) return numberValue(missingDot());
    switch (n->op) {
    case kExprOpAdd: return numberValue(a.number + b.number);
    case kExprOpSub: return numberValue(a.number - b.number);
    case kExprOpMul: return numberValue(a.number * b.number);
    case kExprOpDiv: return numberValue(b.number == 0 ? missingDot() : a.number / b.number);
    }
    return numberValue(missingDot());
}
}  // namespace

ExprNode* parseExpr(std::string_view text, const NameResolver& resolve, std::string* error) {
    Parser p{text, 0, resolve, {}};
    ExprNode* n = p.orExpr();
    p.skip();
    // A valid prefix isn't enough; the whole text must be consumed. Testing n first keeps the
    // error of a parse that already failed.
    if (n && p.p != text.size()) {
        p.error = "unexpected text after the expression";
        freeExpr(n);
        n = nullptr;
    }
    // The caller's string is written only on failure, so a null result and not the string's
    // content signals an error.
    if (!n && error) *error = p.error;
    return n;
}

// Gives null for an index out of range. The first index past the inline array maps to element 0 of
// the vector.
ExprNode* exprChild(const ExprNode* node, int32_t index) {
    if (!node || index < 0 || index >= node->childCount) return nullptr;
    if (index < kExprInlineChildren) return node->children[index];
    return (*static_cast<std::vector<ExprNode*>*>(node->more))[index - kExprInlineChildren];
}

// Children go first because exprChild reads the overflow vector, which must still exist during the
// loop. Each node must have a single parent, or it would be deleted twice.
void freeExpr(ExprNode* node) {
    if (!node) return;
    for (int32_t i = 0; i < node->childCount; ++i) freeExpr(exprChild(node, i));
    delete static_cast<std::vector<ExprNode*>*>(node->more);
    delete[] node->text;
    delete node;
}

// Every operator is wrapped in parentheses, so grouping survives without precedence rules: a + b *
// c becomes (a + (b * c)).
std::string exprText(const ExprNode* n) {
    if (!n) return {};
    switch (n->kind) {
    case kExprVariable: return std::string(n->text, n->textLength);
    // Seventeen significant digits are enough to restore the same double, at the cost of output
    // such as 0.10000000000000001 for 0.1.
    case kExprNumber: { char b[64]; std::snprintf(b, sizeof b, "%.17g", n->value); return b; }
    case kExprMissing: return missingText(n->value);
    case kExprText: {
        std::string r = "'";
        // Inner single quotes are doubled, matching what primary undoes when it reads quoted text.
        for (int32_t i = 0; i < n->textLength; ++i) { r += n->text[i]; if (n->text[i] == '\'') r += '\''; }
        return r + "'";
    }
    case kExprInList: {
        std::string r = "(" + exprText(exprChild(n, 0)) + " in (";
        for (int32_t i = 1; i < n->childCount; ++i) r += (i > 1 ? ", " : "") + exprText(exprChild(n, i));
        return r + "))";
    }
    default: break;
    }
    if (n->op == kExprOpNot) return "(not " + exprText(exprChild(n, 0)) + ")";
    if (n->op == kExprOpNeg) return "(-" + exprText(exprChild(n, 0)) + ")";
    return "(" + exprText(exprChild(n, 0)) + " " + opText(n->op) + " " + exprText(exprChild(n, 1)) + ")";
}

// The node must not be null. A missing result, such as that of 1 / 0, counts as not holding.
bool exprHolds(const ExprNode* node, const ValueGetter& get) { return truthy(evaluate(node, get)); }

}  // namespace qelhost::data
