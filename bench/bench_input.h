// Inputs shared by the file benchmarks: a file of half random bytes, half text lines.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace bench {

// QEL_BENCH_FILE_MIB overrides the size (default 64, or the benchmark's own).
inline int64_t fileMiB(int64_t fallback = 64) {
    const char* v = std::getenv("QEL_BENCH_FILE_MIB");
    return v ? std::atoll(v) : fallback;
}

inline std::filesystem::path makeInput(const std::filesystem::path& dir, int64_t mib) {
    std::filesystem::path p = dir / "input.dat";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int64_t m = 0; m < mib; ++m) {
        if (m < mib / 2) {
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                uint64_t r = rng();
                std::memcpy(&block[i], &r, 8);
            }
        } else {
            size_t i = 0;
            while (i < block.size()) {
                std::string line = "line " + std::to_string(rng() % 100000) + " of plain text, repeated words words words\n";
                size_t n = std::min(line.size(), block.size() - i);
                std::memcpy(&block[i], line.data(), n);
                i += n;
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
}

}  // namespace bench
