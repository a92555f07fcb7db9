// References: the reference text in UTF-8 with a final line feed, stored as "qelNNN.ref",
// NNN the instance's running number in hexadecimal.
#include <string>
#include "common/host_services.h"
#include "siteput/siteput_internal.h"

namespace {

// Hands the whole text over as one block on the first next() and answers VX_S_END_OF_DATA from
// then on, so one TextBody serves one upload. An empty text would still come out as one empty
// block.
class TextBody : public SiteUploadBody {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    StatusCode next(std::string& block) override {
        if (done_) return VX_S_END_OF_DATA;
        done_ = true;
        block = text_;
        return 0;
    }

private:
    std::string text_;
    bool done_ = false;
};

// Raises the instance's counter before using it, so 17 becomes 18, hexadecimal 012, and gives
// "qel012.ref". Without ifExistsUpdate the first number is taken unasked; with it, numbers whose
// file already exists in the folder are passed over.
StatusCode referenceName(SiteItemContext& ctx, std::string* name) {
    SiteInstance* si = ctx.instance;
    for (;;) {
        // Tested before the increment, so 0xFFF is the last number given out and three digits
        // suffice.
        if (si->referenceCounter >= 0xFFF) {
            std::string url = siteputShownUrl(ctx, ctx.folderPath);
            Insertion ins[2] = {insInt(static_cast<int64_t>(url.size())), insText(url.data(), static_cast<int64_t>(url.size()))};
            if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
            return PUB_E_REFERENCE;
        }
        ++si->referenceCounter;
        char digits[3];
        if (StatusCode st = vxHexFormat(static_cast<uint64_t>(si->referenceCounter), 2, 3, 0, digits)) return st;
        *name = "qel" + std::string(digits, 3) + ".ref";
        if (!ctx.destination->ifExistsUpdate) return 0;
        bool exists = false;
        if (StatusCode st = siteputItemExists(ctx, siteputJoin(ctx.folderPath, *name), &exists)) return st;
        if (!exists) return 0;
    }
}

}  // namespace

StatusCode siteputPublishReference(SiteItemContext& ctx, const PublishEntry* entry) {
    std::string name;
    if (StatusCode st = referenceName(ctx, &name)) return st;
    std::string text;
    // A null or empty reference text still gives a document, holding just the line feed.
    if (entry->reference.text && entry->reference.textLength > 0)
        text.assign(entry->reference.text, static_cast<size_t>(entry->reference.textLength));
    text += '\n';
    std::string_view word = referenceKindWord(entry->reference.referenceKind);
    ctx.itemSubtype = word.empty() ? std::string("unknown") : "referenceType=" + std::string(word);
    TextBody body(text);
    StatusCode st = siteputCopyDocument(ctx, entry, name, body, 1, static_cast<int32_t>(text.size()),
                                        static_cast<int64_t>(text.size()));
    // Cleared whether or not the copy succeeded, so that a later item in this context does not
    // inherit the reference's subtype.
    ctx.itemSubtype.clear();
    return st;
}
