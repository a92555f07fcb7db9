// Owner of every record and text the host builds for one publish request; the records point
// into it and go with it.
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace qelhost::publish {

class RequestArena {
public:
    RequestArena() = default;
    RequestArena(const RequestArena&) = delete;
    RequestArena& operator=(const RequestArena&) = delete;
    char* text(const std::string& s) {
        texts_.push_back(s);
        return texts_.back().data();
    }
    char* textOrNull(const std::string& s) { return s.empty() ? nullptr : text(s); }
    template <class T>
    T* record() {
        auto* block = static_cast<T*>(::operator new(sizeof(T)));
        std::memset(static_cast<void*>(block), 0, sizeof(T));
        blocks_.push_back(block);
        return block;
    }
    template <class T>
    T** array(size_t n) {
        auto* block = static_cast<T**>(::operator new(sizeof(T*) * (n ? n : 1)));
        std::memset(static_cast<void*>(block), 0, sizeof(T*) * (n ? n : 1));
        blocks_.push_back(block);
        return block;
    }
    ~RequestArena() {
        for (void* b : blocks_) ::operator delete(b);
    }

private:
    std::deque<std::string> texts_;
    std::vector<void*> blocks_;
};

}  // namespace qelhost::publish
