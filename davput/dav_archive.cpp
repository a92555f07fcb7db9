// Archive mode: the package, already written by the host as one package archive, becomes a
// single resource of type "binarypackage" with the package's properties.
#include <cstring>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "webio/dav_property_set.h"
#include "davput/dav_publish.h"
#include "common/entry_names.h"
#include "common/fileref_name.h"
#include "pkgio/host_file_calls.h"

namespace {

constexpr int32_t kArchiveBlock = 65536;

// The archive file read block by block as a PUT body.
struct ArchiveBody {
    BodyProducer base;
    ZipputSourceFile* file;
    std::string block;
    StatusCode failure;
};

StatusCode readArchive(BodyProducer* p, const void** data, int64_t* length) {
    auto* body = reinterpret_cast<ArchiveBody*>(p);
    StatusCode st = body->file->readBlock(body->block);
    if (st == VX_S_END_OF_DATA || (st == 0 && body->block.empty())) {
        *data = nullptr;
        *length = 0;
        return PUB_CB_END_OF_DATA;
    }
    if (st != 0) {
        body->failure = st;
        return PUB_E_HTTP_BODY;
    }
    *data = body->block.data();
    *length = static_cast<int64_t>(body->block.size());
    return 0;
}

}  // namespace

// The NAME option of the written archive, empty when the request has none.
std::string davArchiveName(const PublishRequest* r) {
    for (int32_t i = 0; i < r->referenceOptionCount && r->referenceOptionNames; ++i) {
        const char* name = r->referenceOptionNames[i];
        if (name && std::strlen(name) == 4 && (name[0] | 0x20) == 'n' && (name[1] | 0x20) == 'a' &&
            (name[2] | 0x20) == 'm' && (name[3] | 0x20) == 'e') {
            const char* value = r->referenceOptionValues ? r->referenceOptionValues[i] : nullptr;
            return value ? std::string(value) : std::string();
        }
    }
    return {};
}

StatusCode davPublishArchive(DavPublishContext& ctx, const std::string& parentUrl, const std::string& name,
                             PublishPackage* package) {
    DavHttp& http = *ctx.http;
    DavDestination* d = ctx.destination;
    if (d->update) return PUB_E_DAV_UPDATE;
    if (!filerefSet(ctx.request->archiveFileref)) return PUB_E_NO_NAME_OPTION;
    if (StatusCode st = pubCheckSegment(ctx.instance->journal, name)) return st;
    std::string url = davResourceUrl(parentUrl, name);

    DavRequest r(http.request(url));
    if (!r) return http.failure();
    int32_t status = 0;
    bool replacing = false;
    if (d->ifExists) {
        if (r->sendHead(r.r, &status) == 0 && status < 300) {
            ctx.instance->lastHttpStatus = status;
            std::string shown = davStripUserInfo(url);
            pubJournalMessage(ctx.instance->journal, 4, PUB_E_EXISTS_NOREPLACE,
                              {insText(shown.data(), static_cast<int64_t>(shown.size()))});
            return PUB_E_EXISTS_NOREPLACE;
        }
    } else {
        // Only one of our archive resources is replaced, and it keeps its body until the new
        // one is stored: the PUT goes over it.
        DavExisting existing;
        if (StatusCode st = davProbe(http, r.r, &existing)) return st;
        if (existing.exists && (existing.collection || existing.type != davprop::kTypeArchive)) {
            std::string shown = davStripUserInfo(url);
            pubJournalMessage(ctx.instance->journal, 4, PUB_E_NOT_A_PACKAGE,
                              {insText(shown.data(), static_cast<int64_t>(shown.size()))});
            return PUB_E_NOT_A_PACKAGE;
        }
        replacing = existing.exists;
    }

    ZipputSourceFile file;
    StatusCode st = file.open(ctx.request->archiveFileref, davputSession(), kArchiveBlock);
    if (st != 0) return st;
    ArchiveBody body{{&readArchive}, &file, {}, 0};
    // A declared length lets the server take the body without chunk framing.
    st = r->sendPut(r.r, nullptr, 0, 0, file.size(), 0, 0, &status, &body.base);
    file.close();
    if (statusIs(st, PUB_E_HTTP_BODY) && body.failure) return body.failure;
    if (st != 0) return http.report(r.r, st, "HTTP PUT", status);
    if (!davStored(status)) return http.refused(r.r, "HTTP PUT", status);

    // Stored: from here on a failure removes it again, unless it was there before.
    DavPropertySet set;
    st = davPackageProperties(ctx, package, 0, true, set);
    if (replacing) set.removeOthers();
    if (st == 0) st = davSendProperties(http, r.r, url, set);
    if (st != 0) {
        if (replacing) return st;
        HoldGuard hold;
        int32_t deleted = 0;
        DavRequest gone(http.request(url));
        if (!gone || gone->sendDelete(gone.r, 0, 0, &deleted) != 0 || !davStored(deleted))
            vxStatusIssue(0, PUB_W_DAV_DELETE_RETRY);
        return st;
    }
    d->resultUrl = url;
    return 0;
}
