// The Apache WebDAV server of a benchmark program: started once, on first use, and kept for the
// program's life; null when it does not start.
#pragma once
#include "tests/peers/peer_servers.h"

inline peers::Apache* benchApache() {
    static peers::Apache* apache = [] {
        auto* a = new peers::Apache();
        if (!a->start()) {
            delete a;
            return static_cast<peers::Apache*>(nullptr);
        }
        return a;
    }();
    return apache;
}
