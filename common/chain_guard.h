// Walks of linked records that someone else built: a chain that comes back on itself ends the
// walk instead of spinning for ever. Brent's method: a mark moves to the current record after
// 1, 2, 4, ... steps, so a cycle of any length is met again within twice its length, with no
// memory beyond two words.
#pragma once
#include <cstddef>

template <class T>
class ChainGuard {
public:
    // True when `record` was met before on this walk (the chain is a cycle from here on).
    bool revisits(const T* record) {
        if (record == mark_) return true;
        if (++steps_ == span_) {
            mark_ = record;
            span_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    const T* mark_ = nullptr;
    size_t span_ = 1;
    size_t steps_ = 0;
};
