// Helpers of the data tests: a scratch library, data set dumps, Python checkers.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"

namespace datatest {

// Returns an empty folder under the system's temporary directory. The process ID keeps test runs
// at the same time apart, and the removal clears what an earlier process with the same ID may have
// left. Callers put the path into shell commands without quotes, so the tag should hold no blanks
// or shell characters.
inline std::string scratchDir(const std::string& tag) {
    std::string d = std::filesystem::temp_directory_path().string() + "/qel-data-" + tag + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

inline double num(double v) { return v; }
inline qelhost::data::Value text(const std::string& s) { return s; }

// A text form of a data set that shows every byte that matters (numbers as bit patterns).
inline std::string dump(const qelhost::data::DataSetSpec& s) {
    using namespace qelhost::data;
    std::string out = "label=" + s.label + "\n";
    for (auto& v : s.variables) {
        char b[512];
        std::snprintf(b, sizeof b, "var %s t%d l%d label=%s fmt=%s%d.%d inf=%s%d.%d flags=%u sort=%u\n", v.name.c_str(),
                      v.type, v.length, v.label.c_str(), v.format.c_str(), v.formatWidth, v.formatDecimals,
                      v.informat.c_str(), v.informatWidth, v.informatDecimals, v.flags, v.sortPosition);
        out += b;
    }
    for (auto& r : s.rows) {
        out += "row";
        for (auto& val : r) {
            if (std::holds_alternative<double>(val)) {
                char b[40];
                // The bit pattern shows the code of a missing value and the last bit of a
                // fraction, which a decimal text could hide: 1.0 prints as 3ff0000000000000.
                std::snprintf(b, sizeof b, " %016llx", static_cast<unsigned long long>(bitsOf(std::get<double>(val))));
                out += b;
            } else {
                // The brackets make trailing blanks visible, so padding counts in a comparison.
                out += " [" + std::get<std::string>(val) + "]";
            }
        }
        out += "\n";
    }
    for (auto& i : s.indexes) {
        out += "index " + i.name + (i.unique ? " unique" : "") + " word=" + std::to_string(i.word);
        for (auto& v : i.variables) out += " " + v;
        out += "\n";
    }
    for (auto& c : s.constraints) {
        out += "constraint " + std::to_string(c.kind) + " " + c.name + " check=" + c.check + " ref=" + c.refLibrary + "." +
               c.refMember + " active=" + std::to_string(c.active) + " msg=" + c.message;
        for (auto& v : c.variables) out += " " + v;
        out += "\n";
    }
    for (auto& a : s.attributes) {
        char b[40];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(bitsOf(a.number)));
        out += "attr " + a.owner + "." + a.name + " " + (a.numeric ? std::string(b) : a.text) + "\n";
    }
    out += "sort";
    for (int32_t k : s.sortKeys) out += " " + std::to_string(k);
    return out + "\n";
}

// Runs a command and returns its standard output; *rc gets the exit status.
inline std::string run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // If the command can't be started, *rc is left alone; callers set it to -1 beforehand to
    // notice.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output has been read to its end before this waits for the command. A command ended by a
    // signal gives -1 instead of an exit status. Standard error is captured only if the command
    // redirects it.
    int st = pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace datatest
