// The run's memory of servers that do not answer 100 Continue (see continue_memory.h).
#include "host/ext_net/continue_memory.h"
#include <mutex>
#include <set>

namespace qelnet {
namespace {

struct Memory {
    std::mutex mutex;
    std::set<std::string> silent;
};
Memory& memory() {
    static Memory m;
    return m;
}

}  // namespace

void rememberNoContinue(const std::string& key) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.silent.insert(key);
}

bool answersNoContinue(const std::string& key) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    return m.silent.count(key) != 0;
}

}  // namespace qelnet
