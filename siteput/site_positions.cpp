// QELposition: one counter per destination numbers folders and documents 0, 1, 2, ... in
// upload order; in UPDATE mode an item stored again under a known key keeps its position.
#include "siteput/siteput_internal.h"

const ExistingItem* siteputExistingItem(const SiteItemContext& ctx, std::string_view key) {
    std::string k = siteputKey(key);
    for (const ExistingItem* e = ctx.existing; e; e = e->next)
        if (e->fileRef && static_cast<size_t>(e->length) == k.size() &&
            std::string_view(e->fileRef, static_cast<size_t>(e->length)) == k)
            return e;
    return nullptr;
}

int32_t siteputTakePosition(SiteItemContext& ctx, std::string_view key) {
    if (ctx.viewerPosition) return -1;
    if (ctx.destination->ifExistsUpdate)
        if (const ExistingItem* e = siteputExistingItem(ctx, key)) return e->position;
    PositionCounter* c = ctx.counter;
    if (c->advance) {
        ++c->count;
        c->advance = 0;
    }
    return c->count;
}

// After a successful request: an item that took the counter's number moves it on.
void siteputPositionUsed(SiteItemContext& ctx, int32_t position) {
    if (!ctx.viewerPosition && position == ctx.counter->count) ctx.counter->advance = 1;
}
