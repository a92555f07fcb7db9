// Check-constraint expressions: parse from text, print back, evaluate over an observation.
// Trees are ExprNode records the host owns; variable leaves carry their name in text.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "common/services/data_types.h"

namespace qelhost::data {

// Resolves a variable name to its number (0 when unknown) and returns its stored name.
using NameResolver = std::function<int32_t(std::string_view name, std::string& storedName)>;

// Parses e.g. "x > 0 and (y ne 'A' or z in (1, 2, 3))"; null with *error on failure.
ExprNode* parseExpr(std::string_view text, const NameResolver& resolve, std::string* error);
void freeExpr(ExprNode* node);
std::string exprText(const ExprNode* node);
ExprNode* exprChild(const ExprNode* node, int32_t index);

struct ExprValue {
    bool isText = false;
    double number = 0;
    std::string text;
};
using ValueGetter = std::function<ExprValue(int32_t number)>;
// True when the expression holds (a missing or zero result does not).
bool exprHolds(const ExprNode* node, const ValueGetter& get);

}  // namespace qelhost::data
