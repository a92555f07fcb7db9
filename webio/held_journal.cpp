// A journal that holds its lines until they are known to stand.
#include "webio/held_journal.h"

// Takes the place of a journal's log routine: each line is copied whole, insertion texts included,
// so the caller's buffers may go once the call returns. `last_` changes at once, while the line
// waits in `lines_` until pass replays it or forget drops it.
StatusCode HeldJournal::keep(Journal* self, int32_t severity, StatusCode status, const Insertion* ins, int32_t count) {
    auto* held = static_cast<HeldJournal*>(self);
    held->last_ = status;
    Line line{severity, status, {}, {}};
    line.texts.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int32_t i = 0; i < count && ins; ++i) {
        Insertion copy = ins[i];
        if (copy.kind == InsertionKind::text || copy.kind == InsertionKind::wideText) {
            // Wide text counts two-byte units, so a length of 5 copies 10 bytes; a negative length
            // copies none.
            const int64_t bytes = copy.kind == InsertionKind::text ? copy.length : copy.length * 2;
            line.texts.emplace_back(static_cast<const char*>(copy.data), static_cast<size_t>(bytes > 0 ? bytes : 0));
        } else {
            // The empty entry keeps `texts` and `insertions` at the same index.
            line.texts.emplace_back();
        }
        line.insertions.push_back(copy);
    }
    // Pointers are set once the texts no longer move.
    for (size_t i = 0; i < line.insertions.size(); ++i)
        if (line.insertions[i].kind != InsertionKind::integer) line.insertions[i].data = line.texts[i].data();
    // Moving the line hands over the vectors' buffers, so the data pointers stay valid.
    held->lines_.push_back(std::move(line));
    return 0;
}

StatusCode HeldJournal::lastOf(Journal* self, StatusCode* out) {
    *out = static_cast<HeldJournal*>(self)->last_;
    return 0;
}

// With a null `to` the lines are dropped unwritten; `last_` stays either way.
void HeldJournal::pass(Journal* to) {
    for (const Line& line : lines_)
        if (to) to->log(to, line.severity, line.status, line.insertions.data(), static_cast<int32_t>(line.insertions.size()));
    lines_.clear();
}
