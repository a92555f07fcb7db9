// Archive mode: the package, already written by the host as one package archive, becomes a
// single resource of type "binarypackage" with the package's properties.
#include <cstring>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/url.h"
#include "webio/dav_property_set.h"
#include "davput/dav_publish.h"
#include "davput/dav_replace.h"
#include "davput/dav_read_back.h"
#include "davput/dav_staging.h"
#include "davput/dav_places.h"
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

namespace {

// The archive file as one PUT of the staging resource (If-None-Match: nothing of that name is
// written over); its length in *size. A 417 that came once part of the body went (the server
// waited for the body before it refused the expectation) stored nothing: the PUT is made once
// more from the archive's start, and goes without the expectation; so is one whose exchange broke
// off before its answer when the resource is not there as sent.
StatusCode putArchive(DavPublishContext& ctx, const std::string& staging, int64_t* size, bool mayRepeat) {
    DavHttp& http = *ctx.http;
    DavRequest r(http.request(staging));
    if (!r || r->addHeader(r.r, "If-None-Match", 13, "*", 1) != 0) return http.failure();
    ZipputSourceFile file;
    StatusCode st = file.open(ctx.request->archiveFileref, webRootSession(), kArchiveBlock);
    if (st != 0) return st;
    ArchiveBody body{{&readArchive}, &file, {}, 0};
    DavDigestProducer sent(&body.base);
    *size = file.size();
    int32_t status = 0;
    // A declared length lets the server take the body without chunk framing.
    st = r->sendPut(r.r, nullptr, 0, 0, *size, 0, 0, &status, &sent.base);
    file.close();
    if (statusIs(st, PUB_E_HTTP_BODY) && body.failure) return body.failure;
    // The staging's name is this publish's: stored whole, a PUT whose answer was lost is done.
    if ((st != 0 || status >= 500) && sent.bytes == *size && davStoredAsSent(http, staging, sent)) return 0;
    // Not stored so: a PUT whose exchange broke off (a server that answers early and resets the
    // connection while the body still goes loses its answer) is made once more from the start.
    if (statusIs(st, VX_E_HTTP_TRANSFER) && mayRepeat) return putArchive(ctx, staging, size, false);
    if (st != 0) return http.report(r.r, st, "HTTP PUT", status);
    if (status == 417 && mayRepeat) return putArchive(ctx, staging, size, false);
    if (status == 409) {
        // The collection the archive goes into is not there: archive mode never makes one.
        const std::string collection = pubUrlWithoutUserInfo(staging.substr(0, staging.rfind('/') + 1));
        return http.refused(r.r, "HTTP PUT of the archive into " + collection + " (the collection must exist: create it first)",
                            status);
    }
    if (!davStored(status)) return http.refused(r.r, "HTTP PUT", status);
    return 0;
}

// The archive as a new resource of the publish's own name beside its target, with the
// package's properties and completion mark.
StatusCode putStaged(DavPublishContext& ctx, const std::string& staging, const std::string& lease,
                     PublishPackage* package, std::string* mark) {
    DavHttp& http = *ctx.http;
    int64_t size = 0;
    StatusCode st = putArchive(ctx, staging, &size, true);
    if (st != 0) return st;
    DavPropertySet set;
    if ((st = davPackageProperties(ctx, package, 0, true, set)) != 0) return st;
    *mark = davprop::completeMark(size, ctx.token);
    set.add(davprop::kComplete, *mark);
    set.add(davprop::kLease, lease);
    DavRequest r(http.request(staging));
    if (!r) return http.failure();
    return davSendProperties(http, r.r, staging, set);
}

}  // namespace

StatusCode davPublishArchive(DavPublishContext& ctx, const std::string& givenParent, const std::string& name,
                             PublishPackage* package) {
    DavHttp& http = *ctx.http;
    DavDestination* d = ctx.destination;
    if (d->update) return PUB_E_DAV_UPDATE;
    if (!filerefSet(ctx.request->archiveFileref)) return PUB_E_NO_NAME_OPTION;
    if (StatusCode st = pubCheckSegment(ctx.instance->journal, name)) return st;
    // "P//" names the folder P, as the server reads it.
    std::string parentUrl = givenParent;
    while (parentUrl.size() > 1 && parentUrl.back() == '/' && parentUrl[parentUrl.size() - 2] == '/') parentUrl.pop_back();
    // An archive written into one of our packages (or a part of one) would be a member its
    // completion mark does not count: the package would no longer read.
    if (StatusCode st = davRefuseInsidePackage(http, parentUrl, true, PUB_E_ARCHIVE_IN_PACKAGE)) return st;
    const std::string url = davResourceUrl(parentUrl, name);
    auto noReplace = [&] {
        ctx.instance->lastHttpStatus = 200;
        return davSayUrl(http, PUB_E_EXISTS_NOREPLACE, url);
    };

    DavReplace swap(ctx, url, false);
    if (StatusCode st = swap.look()) return st;
    const DavExisting& existing = swap.existing();
    if (existing.exists) {
        if (d->ifExists) return noReplace();
        // Only one of our archive resources is replaced.
        if (!davOurPackage(existing, false)) return davSayUrl(http, PUB_E_NOT_A_PACKAGE, url);
    }
    // The archive goes beside its URL and is moved there once stored with its properties: the
    // URL holds the old archive or the new one, never a part.
    std::string mark;
    StatusCode st = 0;
    {
        const DavOwnArea own(http, swap.staging());
        st = putStaged(ctx, swap.staging(), swap.leaseText(), package, &mark);
        if (st == 0) st = swap.hold();
    }
    if (st != 0) {
        swap.abandon();
        return st;
    }
    st = swap.finish(mark, [&] { return d->ifExists ? noReplace() : davSayUrl(http, PUB_E_DAV_CHANGED, url); });
    if (st != 0) return st;
    d->resultUrl = url;
    return 0;
}
