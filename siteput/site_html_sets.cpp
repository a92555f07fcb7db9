// HTML sets: a set with a folder name becomes a "QEL HTML Set" folder holding its pieces;
// a loose set's pieces stay in the package folder, tied together by an id in their subtype.
#include <cstring>
#include <vector>
#include "common/host_services.h"
#include "common/name_rules.h"
#include "siteput/site_reply_status.h"
#include "webio/dav_property_set.h"
#include "webio/site_columns.h"
#include "pkgio/entry_versions.h"

namespace {

// Publishes one HTML set by uploading its bodies, frame, contents, pages and framesets as separate
// file items. The pieces are gathered into one list and sent in that order through a copy of the
// caller's context, so the item fields set for a piece do not reach the caller. A set with a given
// or generated name gets its folder first, then its own numbering and name list for the pieces; a
// loose set goes on with the package's and gets an id instead. The first upload that fails ends
// the set.
struct Piece {
    const HtmlPiece* piece;
    const char* word;
    // Null except for a frameset, whose MIME type uploadPiece copies into the entry it sends.
    const HtmlFramesetPiece* frameset;
};

// Must run while set.counter is still the package's: the folder is numbered among the package's
// items, its pieces by a counter of their own.
StatusCode createSetFolder(SiteItemContext& set, const PublishEntry* entry) {
    SiteFieldList fields;
    auto field = [&](std::string_view name, std::string_view value) { fields.emplace_back(name, value); };
    // Taken before the folder is made because it is one of the fields sent, but reported as used
    // only once the folder exists.
    int32_t position = siteputTakePosition(set, siteputServerPath(set, set.folderPath));
    field("ContentType", "QEL HTML Set");
    if (entry->description && entry->descriptionLength)
        field(siteColumn(SiteColumn::description),
              std::string_view(entry->description, static_cast<size_t>(entry->descriptionLength)));
    if (entry->nameValue && entry->nameValueLength)
        field(siteColumn(SiteColumn::nameValuePairs),
              std::string_view(entry->nameValue, static_cast<size_t>(entry->nameValueLength)));
    field(siteColumn(SiteColumn::position), std::to_string(position));
    field(siteColumn(SiteColumn::type), davprop::kHtmlSet);
    field(siteColumn(SiteColumn::version), kHtmlSetFolderVersion);
    SiteItemState made;
    if (StatusCode st = siteputNewFolder(set, set.folderPath, fields, PUB_E_SITE_HTML_FOLDER, &made)) return st;
    siteputPositionUsed(set, position);
    return 0;
}

// The result points into the entry and copies nothing, so the entry must outlive it.
std::vector<Piece> piecesOf(const EntryHtmlSetFields& h) {
    std::vector<Piece> out;
    for (int32_t i = 0; i < h.bodyCount && h.bodies; ++i)
        if (h.bodies[i]) out.push_back({h.bodies[i], "htmlType=body", nullptr});
    // A path length of 0 means the set has no such piece. Bodies and framesets are pointer arrays
    // instead, where null slots are skipped.
    if (h.frame.pathLength) out.push_back({&h.frame, "htmlType=frame", nullptr});
    if (h.contents.pathLength) out.push_back({&h.contents, "htmlType=contents", nullptr});
    if (h.pages.pathLength) out.push_back({&h.pages, "htmlType=pages", nullptr});
    for (int32_t i = 0; i < h.framesetCount && h.framesets; ++i)
        if (h.framesets[i]) out.push_back({&h.framesets[i]->piece, "htmlType=frameset", h.framesets[i]});
    return out;
}

StatusCode uploadPiece(SiteItemContext& set, const PublishEntry& head, const Piece& p) {
    PublishEntry d;
    std::memset(&d, 0, sizeof d);
    // Only the fields common to all entry kinds are copied; the zeroed rest is then filled as a
    // file entry.
    std::memcpy(&d, &head, kEntryKindFieldsOffset);
    if (p.frameset) {
        d.mimeType = p.frameset->mimeType;
        d.mimeTypeLength = p.frameset->mimeTypeLength;
    }
    d.file.path = p.piece->path;
    d.file.pathLength = p.piece->pathLength;
    d.file.sourceKind = p.piece->sourceKind;
    set.itemType = entryKindWord(ENTRY_HTML);
    set.itemSubtype = p.word;
    set.textFlag = false;
    // The context is reused from piece to piece, so name and encoding are emptied when a piece has
    // none; otherwise the previous piece's would stay.
    set.itemName = p.piece->url && p.piece->urlLength > 0
                       ? std::string(p.piece->url, static_cast<size_t>(p.piece->urlLength)) : std::string();
    set.encoding = p.piece->encoding && p.piece->encodingLength > 0
                       ? std::string(p.piece->encoding, static_cast<size_t>(p.piece->encodingLength)) : std::string();
    set.encodingOffset = p.piece->encodingOffset + p.piece->encodingOffset2;
    return siteputUploadFileItem(set, &d);
}

}  // namespace

StatusCode siteputPublishHtmlSet(SiteItemContext& ctx, const PublishEntry* entry) {
    const EntryHtmlSetFields& h = entry->html;
    std::string name;
    bool generated = false;
    if (h.setName && h.setNameLength > 0) {
        name.assign(h.setName, static_cast<size_t>(h.setNameLength));
        if (!pubSafeName(name)) return PUB_E_BAD_FOLDER;
    } else if (h.setFolderFlag) {
        if (StatusCode st = siteputGenerateFolderName(ctx, &name)) return st;
        generated = true;
    }
    // Claimed before anything is created, so a name the package's list turns down leaves no folder
    // behind.
    if (!name.empty() && ctx.names)
        if (StatusCode st = ctx.names->take(ctx.instance->journal, name, "HTML set " + name)) return st;
    std::vector<Piece> pieces = piecesOf(h);
    SiteItemContext set = ctx;
    PubFolderNames setNames(true);
    PositionCounter own{1, 0};
    PublishEntry head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(&head, entry, kEntryKindFieldsOffset);
    StatusCode folderStatus = 0;
    if (!name.empty()) {
        set.folderPath = siteputJoin(ctx.folderPath, name);
        folderStatus = createSetFolder(set, entry);
        // A generated name gets one second try under a fresh name; a name given by the entry is
        // never replaced.
        if (folderStatus != 0 && generated) {
            if (StatusCode st = siteputGenerateFolderName(ctx, &name)) return st;
            set.folderPath = siteputJoin(ctx.folderPath, name);
            folderStatus = createSetFolder(set, entry);
        }
        // The folder already carries the description and name/value pairs, so its pieces go
        // without them. Pieces of a loose set keep them, having no folder to hold them.
        head.description = nullptr;
        head.descriptionLength = 0;
        head.nameValue = nullptr;
        head.nameValueLength = 0;
        set.counter = &own;
        set.existing = nullptr;
        set.existingRead = false;   // what the set's folder holds is not known
        // Pieces are checked against each other only, so two sets in folders of their own can both
        // hold "body.html".
        set.names = &setNames;
    } else {
        set.idFlag = true;
        // The count lives in the destination, which nested packages share, so loose sets in
        // different folders also get different ids.
        set.id = ++ctx.destination->looseHtmlSetCount;
    }
    StatusCode st = 0;
    for (const Piece& p : pieces) {
        st = uploadPiece(set, head, p);
        if (st) break;
    }
    set.existing = nullptr;   // the folder's list stays the folder's
    if (st) return st;
    return pieces.empty() ? folderStatus : 0;
}
