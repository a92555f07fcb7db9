// Library members (MDDB, DMDB, FDB, views) as one document each holding the member's image.
#include <string>
#include "siteput/siteput_internal.h"
#include "pkgio/library_member_reader.h"

namespace {

// Streams a library member's image into one document named after the member plus its kind's
// extension. The publish function opens the image and hands it to the copy routine through a small
// body adapter, which fetches the blocks on request.
constexpr size_t kImagePiece = 49152;

class MemberBody : public SiteUploadBody {
public:
    explicit MemberBody(ZipputMemberImage& image) : image_(image) {}
    // End of data passes through as the normal finish; any other failure becomes an abort of the
    // upload.
    StatusCode next(std::string& block) override {
        StatusCode st = image_.next(block, kImagePiece);
        if (st != 0 && st != VX_S_END_OF_DATA) return PUB_CB_ABORT;
        return st;
    }

private:
    ZipputMemberImage& image_;
};

}  // namespace

StatusCode siteputPublishMember(SiteItemContext& ctx, const PublishEntry* entry) {
    const LibraryMemberKind* kind = libraryMemberKind(entry->kind);
    if (!kind) return VX_E_NOT_SUPPORTED;
    ctx.itemType = entryKindWord(entry->kind);
    ZipputMemberImage image;
    StatusCode st = image.open(entry);
    if (st == 0) {
        std::string name = image.memberName() + "." + kind->extension;
        MemberBody body(image);
        // Without a positive file size setting the hint is 5120000 / 4 * 3 = 3840000.
        int64_t hint = ctx.destination->fileIsa > 0 ? ctx.destination->fileIsa : 5120000;
        st = siteputCopyDocument(ctx, entry, name, body, entry->version, 0, hint / 4 * 3);
    }
    image.close();
    return st;
}
