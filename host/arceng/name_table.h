// A table of names that live elsewhere (in a directory's text arena, in a spool of central
// entries): its slots hold small handles, and `NameOf` turns a handle back into its name. Open
// addressing, at most half full: a lookup costs a few probes however many names there are, and a
// name costs two slots.
#pragma once
#include <cstddef>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

namespace arceng {

template <class Handle, class NameOf>
class NameTable {
public:
    explicit NameTable(NameOf nameOf = {}) : nameOf_(nameOf) {}

    // The handle of that name; `none` when there is none.
    Handle find(std::string_view name, Handle none) const {
        if (slots_.empty()) return none;
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash(name) & mask; slots_[at] != Handle{}; at = (at + 1) & mask)
            if (nameOf_(slots_[at]) == name) return slots_[at];
        return none;
    }
    // Adds h (never Handle{}, which marks a free slot). False when memory runs out.
    bool add(Handle h) {
        if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
        place(h);
        ++count_;
        return true;
    }
    void reserve(size_t names) {
        while (slots_.size() < names * 2)
            if (!grow()) return;
    }
    void clear() { slots_ = {}, count_ = 0; }

private:
    static size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
    void place(Handle h) {
        const size_t mask = slots_.size() - 1;
        size_t at = hash(nameOf_(h)) & mask;
        while (slots_[at] != Handle{}) at = (at + 1) & mask;
        slots_[at] = h;
    }
    bool grow() {
        std::vector<Handle> old;
        try {
            old.assign(slots_.empty() ? 64 : slots_.size() * 2, Handle{});
        } catch (const std::bad_alloc&) {
            return false;
        }
        old.swap(slots_);
        for (Handle h : old)
            if (h != Handle{}) place(h);
        return true;
    }
    NameOf nameOf_;
    std::vector<Handle> slots_;
    size_t count_ = 0;
};

}  // namespace arceng
