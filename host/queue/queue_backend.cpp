// What both queue backends share: queue paths, selections and correlation ids.
#include <cctype>
#include "host/queue/queue_backend.h"

namespace qelqueue {

bool splitQueuePath(const std::string& path, QueueName& out) {
    size_t cut = path.find_first_of("/:\\");
    if (cut == std::string::npos) {
        out.manager = "default";
        out.queue = path;
    } else {
        out.manager = cut == 0 ? "default" : path.substr(0, cut);
        out.queue = path.substr(cut + 1);
    }
    // A manager names a file: keep it to a safe alphabet.
    for (char& c : out.manager)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') || c == '.') c = '_';
    return !out.queue.empty();
}

std::string trimCorrelation(std::string c) {
    while (!c.empty() && c.back() == '\0') c.pop_back();
    return c;
}

bool selects(const Selection& sel, const Message& m) {
    if (sel.type && *sel.type != m.type) return false;
    if (sel.correlation && trimCorrelation(*sel.correlation) != trimCorrelation(m.correlation)) return false;
    if (sel.id && *sel.id != m.id) return false;
    return true;
}

}  // namespace qelqueue
