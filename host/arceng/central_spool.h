// The central directory of an archive being written, kept as the bytes it will be written as:
// a member costs its entry (46 bytes, its name, extra fields and comment) and one slot of a
// name table, however many members the archive has.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>
#include "host/arceng/name_table.h"

namespace arceng {

class CentralSpool {
public:
    // The entry's bytes (a central header, then its name) are appended; its name is known
    // from then on. False when memory runs out (nothing was added).
    bool add(std::string_view entry);
    bool contains(std::string_view name) const;
    uint64_t count() const { return count_; }
    // Calls put(bytes, length) for the spool's bytes in order until it returns false.
    template <class Put>
    bool each(Put&& put) const {
        for (const Block& b : blocks_)
            if (b.used && !put(b.bytes.get(), b.used)) return false;
        return true;
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t used = 0, capacity = 0;
    };
    struct EntryName {
        std::string_view operator()(const char* entry) const;
    };
    std::vector<Block> blocks_;
    NameTable<const char*, EntryName> names_;   // the entries, by their names
    uint64_t count_ = 0;
};

}  // namespace arceng
