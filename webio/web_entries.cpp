// Entry records of the WebDAV and SharePoint retrieval transports: release, piece URLs, target names.
#include "webio/web_entries.h"
#include "common/host_services.h"
#include "common/hold_guard.h"
#include "common/pub_alloc.h"
#include "common/contract/kind_words.h"
#include "common/status.h"
#include "webio/html_set.h"

// Releases a DavEntry with its texts, looks up the URL of an entry or of one piece of an HTML set,
// and settles target names and kinds. The release takes the common texts first, then the part of
// the area that the entry's kind selects, then the entry's own texts and last the record, so the
// kind must still be the one the area was filled under. The URL lookup hands out pointers into the
// record, which end with that release.
void webFreeEntry(DavEntry* e, HostAllocator* a) {
    if (!e) return;
    HoldGuard hold;
    PackageEntry& c = e->common;
    webFreeText(a, c.description, c.descriptionLength);
    webFreeText(a, c.name, c.nameLength);
    webFreeText(a, c.mimeType, c.mimeTypeLength);
    if (c.nameValueText) pubFree(a, c.nameValueText, c.nameValueLength, 0);
    c.nameValueText = nullptr;
    pubFreeNameValueList(static_cast<NameValuePair*>(c.nameValues), a);
    switch (entryKindOf(c.kind)) {
        case ENTRY_HTML: webFreeHtmlPieces(a, c.area.html); break;
        case ENTRY_REFERENCE: webFreeText(a, c.area.reference.text, c.area.reference.textLength); break;
        case ENTRY_VIEWER: webFreeText(a, c.area.viewer.encoding, c.area.viewer.encodingLength); break;
        case ENTRY_PACKAGE: case ENTRY_DATASET: case ENTRY_TEXT_FILE: case ENTRY_BINARY_FILE: case ENTRY_MDDB:
        case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_CATALOG:
            break;   // a nested package is released by its reader; the others hold nothing here
    }
    webFreeText(a, e->url, e->urlLength);
    webFreeText(a, e->encoding, e->encodingLength);
    pubFree(a, e, sizeof(DavEntry), 0);
}

// Selectors 1 to 5 need an HTML set and give null for another kind; any other selector gives the
// entry's own URL. A null answer for a piece leaves length untouched, so test the pointer before
// reading it.
const char* webPieceUrl(DavEntry* e, int32_t selector, int32_t index, int32_t* length) {
    const HtmlBodyItem* piece = nullptr;
    if (selector >= 1 && selector <= 5) {
        if (e->common.kind != ENTRY_HTML) return nullptr;
        HtmlSetArea& h = e->common.area.html;
        switch (selector) {
            case 1: piece = index >= 0 && index < h.bodyCount ? h.bodies[index] : nullptr; break;
            case 2: piece = &h.frame; break;
            case 3: piece = &h.contents; break;
            case 4: piece = &h.pages; break;
            case 5: piece = index >= 0 && index < h.framesetCount ? &h.framesets[index]->piece : nullptr; break;
            default: break;
        }
        if (!piece || !piece->url) return nullptr;
        *length = piece->urlLength;
        return piece->url;
    }
    *length = e->urlLength;
    return e->url;
}

// Name of a member or catalog: the caller's, else the entry's less its 4-character extension.
StatusCode webTargetName(PackageEntry* entry, int32_t nameLength, const char* name, std::string& out) {
    if (name && nameLength > 0) {
        out.assign(name, static_cast<size_t>(nameLength));
    } else {
        // At least one character must remain once four are taken off: report.csv, 10 long, gives
        // report, while a 4-character name is refused.
        if (entry->nameLength <= 4) return VX_E_BAD_NAME;
        out.assign(entry->name, static_cast<size_t>(entry->nameLength - 4));
    }
    if (out.size() > 32) return PUB_E_NAME_TOO_LONG;
    return 0;
}

// Tries the word of each kind from 1 up to kEntryKindCount, so the words live in one table and are
// not repeated here.
int32_t webEntryKindOfType(std::string_view type) {
    for (int32_t kind = 1; kind <= kEntryKindCount; ++kind)
        if (type == entryKindWord(kind)) return kind == ENTRY_HTML ? ENTRY_TEXT_FILE : kind;
    return ENTRY_TEXT_FILE;
}
