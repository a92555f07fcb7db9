// Running commands, reading and writing files: for the tests that drive qelhost and outside tools.
#pragma once
#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shelltest {

// One shell word holding s exactly.
inline std::string quoteShell(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Outcome {
    int rc;
    std::string out;   // standard output and error together
};

inline Outcome run(const std::string& cmd) {
    Outcome r{-1, {}};
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the file's folder first, so a test can lay out a tree by writing its files.
inline void writeFile(const std::filesystem::path& p, const std::string& data) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Whether a command's output (or any text) holds a piece.
inline bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace shelltest

#ifdef QELHOST_PATH
// The qelhost this build made, for the test programs that run it (their CMakeLists name it).
inline const std::string kQelhost = QELHOST_PATH;
#endif
