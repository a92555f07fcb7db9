// Helpers of the call-routine tests: a call built from numeric and character variables.
#pragma once
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "host/callrt/call_api.h"
#include "tests/support/shell_run.h"

namespace calltest {

using qelhost::callrt::Arg;
using qelhost::callrt::CharVar;

// Builds one call argument by argument and keeps the variables it points to. n and c append in
// call order, run passes the list, and the accessors then read what the routine wrote back.
// Positions count from 1, as in the routines' own argument lists. Each variable has its own heap
// allocation, so the pointers in args_ stay valid while the vectors grow.
class Call {
public:
    Call& n(double v = 0) {
        nums_.push_back(std::make_unique<double>(v));
        // The null keeps both vectors in step, so position k is index k - 1 in either; reading an
        // argument as the wrong type dereferences null.
        chars_.push_back(nullptr);
        args_.push_back(Arg::num(*nums_.back()));
        return *this;
    }
    Call& c(std::string_view v = {}, uint16_t capacity = 200) {
        chars_.push_back(std::make_unique<CharVar>(capacity, v));
        nums_.push_back(nullptr);
        args_.push_back(Arg::chr(*chars_.back()));
        return *this;
    }
    StatusCode run(std::string_view routine, uint8_t environment = 'h') {
        return qelhost::callrt::callRoutine(routine, args_, environment);
    }
    double num(int k) const { return *nums_.at(static_cast<size_t>(k - 1)); }
    // The status as environment 'h' leaves it in a return-code argument.
    StatusCode status(int k) const { return static_cast<StatusCode>(static_cast<int32_t>(num(k))); }
    std::string str(int k) const { return chars_.at(static_cast<size_t>(k - 1))->value(); }
    CharVar& var(int k) { return *chars_.at(static_cast<size_t>(k - 1)); }

private:
    std::vector<std::unique_ptr<double>> nums_;
    std::vector<std::unique_ptr<CharVar>> chars_;
    std::vector<Arg> args_;
};

inline double missing() { return std::nan(""); }

using shelltest::readFile;

}  // namespace calltest
