// The transport table: one row per transport, its words and its two modules, from the
// transport facts.
#include <cstring>
#include <iterator>
#include "common/contract/retrieval_session.h"
#include "common/transport_facts.h"

static_assert(std::size(kTransportFacts) == kTransportRows);

StatusCode retFillTransportTable(TransportRecord* table) {
    for (int i = 0; i < kTransportRows; ++i) {
        TransportRecord& r = table[i];
        const TransportFacts& f = kTransportFacts[i];
        r.publishWord = f.toWord;
        r.retrieveWord = f.fromWord;
        r.kindWord = f.kindWord;
        r.publishModule = f.publishModule;
        std::memset(r.publishState, 0, sizeof r.publishState);
        r.retrieveModule = f.retrieveModule;
        r.module = nullptr;
        std::memset(&r.ops, 0, sizeof r.ops);
        r.state = 0;
    }
    return 0;
}
