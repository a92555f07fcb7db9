// The PackageMetaData member: format version, dates, abstract and, by reference, the location
// of the main archive. Always the last member of a package archive.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "pkgio/package_format.h"
#include "pkgio/portable_values.h"
#include "zipput/zipput_internal.h"

namespace {
// HTTP and HTTPS share one byte, so a reader of the byte alone cannot tell them apart. Unlisted
// kinds are written as local.
uint8_t locationKindByte(int32_t kind) {
    switch (kind) {
    case kArcLocationFtp: return kRefLocationFtp;
    case kArcLocationHttp:
    case kArcLocationHttps: return kRefLocationHttp;
    case kArcLocationOther: return kRefLocationOther;
    default: return kRefLocationLocal;
    }
}

void putDouble(std::string& out, double value) {
    uint8_t b[8];
    pkgPortableDouble(value, b);
    out.append(reinterpret_cast<char*>(b), 8);
}
}  // namespace

// Builds the whole record in memory before touching the archive, so a failed text conversion adds
// no member. A null package is allowed and gives zero dates and an empty abstract. With no
// abstract, a main archive's record is 4 + 8 + 8 + 4 + 1 = 25 bytes.
StatusCode zipputWriteMetaData(ArchiveEngine* engine, ArchiveHandle* archive, bool byReference,
                               ArchiveState* state, PublishRequest*, PublishPackage* package) {
    PropertyText p;
    p.type("meta", false);
    if (package) p.description(package->description, package->descriptionLength);

    ArchiveMemberDesc desc{};
    desc.name = kPackageMetaDataName;
    desc.nameLength = kPackageMetaDataNameLength;
    desc.comment = p.text().data();
    desc.commentLength = static_cast<int32_t>(p.text().size());
    // A length of 1 or less counts as no name/value text and leaves the extra field empty.
    if (package && package->nameValueLength > 1) {
        desc.extra = package->nameValue;
        desc.extraLength = package->nameValueLength;
    }

    std::string data;
    pkgAppendBe32(data, kPackageFormatVersion);
    double creation = package ? package->creation : 0;
    // The main archive is stamped with the current time, which is also stored in the package; a
    // reference writes the creation date the package already holds.
    if (!byReference) {
        creation = pkgNow();
        if (package) package->creation = creation;
    }
    putDouble(data, creation);
    putDouble(data, package ? package->expiration : 0);
    std::string converted;
    StatusCode st = 0;
    if (package && package->abstractLength > 0) st = pkgAppendUtf8(converted, package->abstract, package->abstractLength);
    if (st != 0) return st;
    pkgAppendBe32(data, static_cast<int32_t>(converted.size()));
    data.append(converted);
    if (!byReference) {
        data.push_back(0);
    } else {
        // Without a state the kind passed is 0 and the URL length written below is 0, so the
        // layout stays the same.
        data.push_back(static_cast<char>(locationKindByte(state ? state->locationKind : 0)));
        converted.clear();
        if (state && state->locationUrl.length > 0)
            st = pkgAppendUtf8(converted, state->locationUrl.data, state->locationUrl.length);
        if (st != 0) return st;
        pkgAppendBe32(data, static_cast<int32_t>(converted.size()));
        data.append(converted);
        pkgAppendBe32(data, 0);
    }

    ArchiveMember* member = nullptr;
    st = engine->prepareMember(engine, &desc, &member);
    if (st == 0) st = engine->addMember(archive, &member);
    if (st == 0) st = engine->writeBytes(member, data.data(), static_cast<int64_t>(data.size()));
    // The member can still be null here if preparing it failed. The first error is returned, and
    // the status of this close is dropped.
    if (st != 0) {
        HoldGuard hold;
        if (member) engine->closeMember(member);
        return st;
    }
    // The close can fail too, so its status decides whether the metadata was written.
    return engine->closeMember(member);
}
