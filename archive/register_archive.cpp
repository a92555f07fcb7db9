// Registering a published archive with the metadata server as an ArchiveFile, and removing the
// registration (with its notes, properties and timestamps) when the archive is deleted.
#include "common/text_helpers.h"
#include "archive/metadata_location.h"
#include "archive/transfer_common.h"
#include "common/name_value.h"
#include "common/contract/publish_records.h"

using namespace arcimpl;
using namespace arcnet;
using namespace arcmeta;

namespace {

constexpr uint32_t kPropertyParseFlags = kNvCaseKept;

// Makes a view without copying, so the record must outlive it; a null pointer or a count of zero
// or less gives an empty view.
std::string_view counted(const char* t, int32_t n) { return t && n > 0 ? std::string_view(t, static_cast<size_t>(n)) : std::string_view(); }

StatusCode dateDigits(double value, std::string& out) {
    char buf[64];
    int32_t n = 0;
    if (StatusCode st = vxIntegerPartFormat(value, buf, sizeof buf, &n)) return st;
    out.assign(buf, static_cast<size_t>(n));
    return 0;
}

// The moves of the archive itself after the registration step.
StatusCode moveArchive(ArchiveState* s) {
    // A target URI or an HTTP(S) location selects a network finish, and of these only the FTP kind
    // goes to arcFinishFtp. An FTP location without a target URI falls through to the local
    // discard.
    if (s->targetUri || s->locationKind == kArcLocationHttp || s->locationKind == kArcLocationHttps)
        return s->locationKind == kArcLocationFtp ? arcFinishFtp(s) : arcFinishHttp(s);
    return arcDiscardLocal(s, s->physicalPath.data, s->physicalPath.length);
}

// Works in two round trips: the first reads the ids of the objects that hang on the archive, the
// second deletes these together with the archive in one request.
StatusCode deleteRegistration(ArchiveState* s, MetadataService* service, const std::string& id) {
    std::vector<std::pair<std::string, std::string>> dependents;   // (type, id)
    {
        Request get(s, "GetMetadata");
        XmlNode* root = get.root();
        XmlNode* md = get.add(root, "Metadata");
        get.add(md, "ArchiveFile", {{"Id", id}});
        get.addText(root, "NS", "QEL");
        get.addText(root, "Flags", "5");
        // The template names the associations to be returned with the archive; the loop over the
        // reply picks the ids out of them.
        XmlNode* options = get.add(root, "Options");
        XmlNode* templates = get.add(options, "Templates");
        XmlNode* af = get.add(templates, "ArchiveFile");
        get.add(af, "Properties");
        get.add(af, "Notes");
        XmlDocument* reply = nullptr;
        if (StatusCode st = send(s, service, get, &reply)) return st;
        // The reply repeats the request's nesting: the root's first element holds the ArchiveFile.
        // When either is missing, the null is carried through the lookups, no dependents are
        // found, and the archive alone is deleted.
        XmlNode* first = childElements(reply->documentElement(reply)).empty()
                             ? nullptr
                             : childElements(reply->documentElement(reply)).front();
        XmlNode* archive = childElement(first, "ArchiveFile");
        std::string value;
        for (XmlNode* part : childElements(archive)) {
            std::string name = localName(part);
            std::vector<XmlNode*> items = childElements(part);
            // Only the first note is taken; registerArchive writes one at most.
            if (name == "Notes" && !items.empty() && attributeOf(items.front(), "Id", value)) {
                dependents.emplace_back("TextStore", value);
            } else if (name == "Properties" || name == "Timestamps") {
                for (XmlNode* item : items)
                    if (attributeOf(item, "Id", value))
                        dependents.emplace_back(name == "Properties" ? "Property" : "Timestamp", value);
            }
        }
        // The dependents hold their own copies of the ids, so the reply can go before the second
        // request is built.
        reply->release(reply);
    }
    Request del(s, "DeleteMetadata");
    XmlNode* root = del.root();
    XmlNode* md = del.add(root, "Metadata");
    del.add(md, "ArchiveFile", {{"Id", id}});
    // One note and two properties, for example, give four elements under Metadata: the
    // ArchiveFile, a TextStore and two Property elements.
    for (const auto& [type, depId] : dependents) del.add(md, type.c_str(), {{"Id", depId}});
    del.addText(root, "NS", "QEL");
    del.addText(root, "Flags", "268436480");
    del.add(root, "Options");
    XmlDocument* reply = nullptr;
    StatusCode st = send(s, service, del, &reply);
    if (reply) reply->release(reply);
    return st;
}

// The id of the publisher's responsible party, when the server knows one (else left empty).
StatusCode findResponsibleParty(ArchiveState* s, MetadataService* service, std::string_view identity, std::string& partyId) {
    // Asks by identity name for a party in the publisher role. Only a failed request is an error;
    // an answer without a usable id leaves partyId empty, and registerArchive then describes a new
    // party.
    Request q(s, "GetResponsibleParty");
    q.add(q.root(), "Tree", {{"IdentityName", identity}, {"Responsibility", "publisher"}});
    XmlDocument* reply = nullptr;
    if (StatusCode st = send(s, service, q, &reply)) return st;
    std::string id;
    // A missing Tree gives a null node, for which attributeOf returns false; an id that is not 17
    // characters long is ignored as well.
    if (attributeOf(childElement(reply->documentElement(reply), "Tree"), "Id", id) && id.size() == 17) partyId = id;
    reply->release(reply);
    return 0;
}

// The package's properties as string properties of the archive, one a value.
void addProperties(Request& add, XmlNode* af, NameValuePair* props) {
    XmlNode* properties = add.add(af, "Properties");
    for (NameValuePair* p = props; p; p = p->next) {
        std::string_view name = counted(p->name, p->nameLength);
        // A pair with several values becomes several Property elements of the same name: color
        // with red and blue gives two named color, one with each default. A pair without values
        // adds nothing.
        for (int32_t i = 0; i < p->valueCount; ++i) {
            XmlNode* prop = add.add(properties, "Property",
                                    {{"DefaultValue", counted(p->values[i].text, p->values[i].length)},
                                     {"Name", name}, {"PropertyName", name}});
            // The reference points to the PropertyType that registerArchive declares as "$String"
            // in the same request, so the two names must stay equal.
            add.add(add.add(prop, "OwningType"), "PropertyType", {{"ObjRef", "$String"}});
        }
    }
}

// The registered object's own metadata URL.
StatusCode setRegisteredUrl(ArchiveState* s, const std::string& id) {
    // The server part is taken over from the metadata URI, which must be set; only the object type
    // and id are new.
    Uri* meta = s->metadataUri;
    UriParts parts{};
    // The texts of the existing URI are passed on as they are, so the parts are declared UTF-16
    // and the id has to be widened to match.
    parts.encoding = kUriPartsUtf16;
    parts.kind = kUriKindMetadata;
    parts.host = meta->host.text;
    parts.hostLength = meta->host.length;
    parts.port = meta->port;
    parts.options = meta->options.text;
    parts.optionsLength = meta->options.length;
    parts.repository = meta->repository.text;
    parts.repositoryLength = meta->repository.length;
    parts.repositoryId = meta->repositoryId.text;
    parts.repositoryIdLength = meta->repositoryId.length;
    std::u16string type = u"ArchiveFile", wideId;
    if (StatusCode st = toUtf16(id, wideId)) return journalled(s, st);
    // The parts only point into type and wideId, so both strings must live until createFromParts
    // has run. Lengths count UTF-16 units: 11 for ArchiveFile.
    parts.objectType = type.data();
    parts.objectTypeLength = static_cast<int64_t>(type.size());
    parts.objectId = wideId.data();
    parts.objectIdLength = static_cast<int64_t>(wideId.size());
    // Releases the URI of an earlier registration before the pointer is overwritten.
    arcUriRelease(s->registeredUri);
    s->registeredUri = s->block->uri->createFromParts(s->block->uri, &parts, s->block->journal);
    if (!s->registeredUri) return arcJournalFailure(s->block->journal);
    std::string url;
    if (StatusCode st = uriText(s, s->registeredUri, url)) return st;
    return arcSetText(s->allocator, &s->registeredUrl, url.data(), static_cast<int32_t>(url.size()));
}

// Builds one AddMetadata request for the archive and what belongs to it, sends it, and turns the
// id in the reply into the registered URL. The caller must have checked that the location exists;
// request and props may be null.
StatusCode registerArchive(ArchiveState* s, MetadataService* service, PublishRequest* request, NameValuePair* props) {
    PublishPackage* pkg = request ? request->package : nullptr;
    PublisherRecord* who = request ? request->publisher : nullptr;
    std::string_view channel = who ? counted(who->channelId, who->channelIdLength) : std::string_view();
    std::string_view person = who ? counted(who->personId, who->personIdLength) : std::string_view();
    std::string_view identity = who ? counted(who->identityName, who->identityNameLength) : std::string_view();
    MetadataLocation* loc = s->metadataLocation;

    std::string partyId;
    // The lookup comes before the request is built because its result decides how the party is
    // written. It needs both values: the identity to search by, and the person to link when no
    // party is found.
    if (!person.empty() && !identity.empty())
        if (StatusCode st = findResponsibleParty(s, service, identity, partyId)) return st;
    // An identifier already in the state is kept, and the archive is registered under it.
    if (s->uuid[0] == '\0') {
        uint8_t raw[16];
        StatusCode st = vxUuidCreate(raw);
        // One status, recognised by its remainder 8238 modulo 0x400000, is let through and the
        // bytes are formatted all the same; other nonzero statuses end the registration.
        if (st && (st % 0x400000u) != 8238u) return st;
        if ((st = vxUuidFormat(raw, s->uuid))) return st;
    }
    std::string creation, expiration;
    // Without a package both dates are formatted from 0, and the two timestamps are still written.
    if (StatusCode st = dateDigits(pkg ? pkg->creation : 0, creation)) return st;
    if (StatusCode st = dateDigits(pkg ? pkg->expiration : 0, expiration)) return st;

    Request add(s, "AddMetadata");
    XmlNode* root = add.root();
    XmlNode* md = add.add(root, "Metadata");
    // Declared once, so that the properties can refer to it as "$String".
    add.add(md, "PropertyType", {{"Id", "$String"}, {"Name", "String"}, {"SQLType", "12"}});
    std::string_view description = pkg ? counted(pkg->description, pkg->descriptionLength) : std::string_view();
    // "$Archive" is only the id within this request; the id used afterwards is read from the
    // reply.
    XmlNode* af = add.add(md, "ArchiveFile",
                          {{"Id", "$Archive"}, {"Desc", description}, {"FileName", view(s->fileName)},
                           {"Name", view(s->fileName)}, {"UsageVersion", "1000000"}});
    add.add(add.add(af, "Directories"), "Directory", {{"ObjRef", view(loc->directoryId)}});
    // The text form of a UUID has 36 characters, 32 hex digits and 4 hyphens, so the view is cut
    // there without looking for a NUL.
    add.add(add.add(af, "ExternalIdentities"), "ExternalIdentity",
            {{"Context", "GUID"}, {"Identifier", std::string_view(s->uuid, 36)}, {"Name", "guid"}});
    std::string_view abstract = pkg ? counted(pkg->abstract, pkg->abstractLength) : std::string_view();
    // Optional parts are left out altogether when empty, so no empty Notes or OwningChannel
    // element is sent.
    if (!abstract.empty())
        add.add(add.add(af, "Notes"), "TextStore",
                {{"Name", "Abstract"}, {"StoredText", abstract}, {"TextRole", "Abstract"}});
    if (!channel.empty()) add.add(add.add(af, "OwningChannel"), "PXChannel", {{"ObjRef", channel}});
    if (!person.empty() && !identity.empty()) {
        XmlNode* parties = add.add(af, "ResponsibleParties");
        // A party the server knows is linked by its id; otherwise a new one is described and tied
        // to the person.
        if (!partyId.empty()) {
            add.add(parties, "ResponsibleParty", {{"ObjRef", partyId}});
        } else {
            XmlNode* party = add.add(parties, "ResponsibleParty", {{"Name", identity}, {"Role", "publisher"}});
            add.add(add.add(party, "Persons"), "Person", {{"ObjRef", person}});
        }
    }
    if (props) addProperties(add, af, props);
    XmlNode* stamps = add.add(af, "Timestamps");
    add.add(stamps, "Timestamp", {{"DateandTime", creation}, {"Name", "Creation"}, {"TimestampRole", "Creation"}});
    add.add(stamps, "Timestamp", {{"DateandTime", expiration}, {"Name", "Expiration"}, {"TimestampRole", "Expiration"}});
    add.addText(root, "ReposId", view(loc->repositoryId));
    add.addText(root, "NS", "QEL");
    add.addText(root, "Flags", "268435456");
    add.add(root, "Options");
    XmlDocument* reply = nullptr;
    // None of the add calls above is checked, because send reports any of their failures here.
    if (StatusCode st = send(s, service, add, &reply)) return st;
    std::vector<XmlNode*> top = childElements(reply->documentElement(reply));
    std::string id;
    // An accepted request is not enough: without a non-empty id no URL can be formed, so its
    // absence is an error of its own.
    bool found = !top.empty() && attributeOf(childElement(top.front(), "ArchiveFile"), "Id", id) && !id.empty();
    reply->release(reply);
    if (!found) {
        // The numbers are the lengths of the two texts. If the arguments cannot be set, that
        // status is returned instead.
        if (StatusCode msg = vxMsgArgsSet({insText("Id", 2), insText("ArchiveFile", 11)})) return msg;
        return PUB_E_META_ATTRIBUTE;
    }

    return setRegisteredUrl(s, id);
}

}  // namespace

// Finishes a publish or a delete: the metadata step runs first, the archive's own move follows
// only if it succeeded, and the cleanup comes last. Errors are carried in st rather than returned
// early, so the service and the property list are released on each path.
StatusCode arcFinishMetadata(ArchiveState* s, void* publishRequest) {
    auto* request = static_cast<PublishRequest*>(publishRequest);
    MetadataService service{};
    NameValuePair* props = nullptr;
    StatusCode st = arcGetMetadataService(&service);
    // Remembered separately because st is overwritten below, while the release depends only on
    // whether the service was obtained.
    bool haveService = st == 0;
    if (haveService && s->metadataLocation && s->metadataLocation->connect.connection) {
        if (s->mode == kArcModeDelete) {
            // The ArchiveFile: the one this state registered, or the one the retrieval location named.
            std::string id;
            // The registered object takes precedence over the location the state was opened with.
            // A location of another type than ArchiveFile is refused, so that a delete cannot
            // remove a different kind of object.
            if (s->registeredUri) {
                st = uriPart(s, s->registeredUri, s->registeredUri->objectId, "", id);
            } else if (s->metadataUri) {
                std::string type;
                st = uriPart(s, s->metadataUri, s->metadataUri->objectType, "", type);
                if (!st) st = uriPart(s, s->metadataUri, s->metadataUri->objectId, "", id);
                if (!st && type != "ArchiveFile") st = VX_E_NOT_SUPPORTED;
            }
            if (!st && s->modeBeforeCleanup == kArcModeWrite && !s->registeredUri) {
                // A failed publish that registered nothing: only the local copy goes.
                st = moveArchive(s);
            } else if (!st && !id.empty()) {
                // The registration goes before the archive. If the server refuses, the archive
                // stays, and no registration is left pointing to a file that is gone.
                st = deleteRegistration(s, &service, id);
                if (!st) st = moveArchive(s);
            }
        } else if (s->mode == kArcModeWrite) {
            PublishPackage* pkg = request ? request->package : nullptr;
            if (pkg && pkg->nameValue && pkg->nameValueLength > 0) {
                // The parser takes the length by address, so it gets a copy and the package's own
                // field is not exposed to changes.
                int32_t length = pkg->nameValueLength;
                st = pubParseNameValueList(&props, sessionEncoding(), pkg->nameValue, &length, kPropertyParseFlags,
                                           s->allocator);
            }
            // Registration precedes the move, so a failure at the server or in the property list
            // skips the move.
            if (!st) st = registerArchive(s, &service, request, props);
            if (!st) st = moveArchive(s);
        }
    } else if (haveService && s->mode == kArcModeDelete && s->modeBeforeCleanup == kArcModeWrite) {
        // With no connection there is no registration to remove, and a delete that cleans up after
        // a write only has the archive itself to handle.
        st = moveArchive(s);
    }
    if (haveService && service.release) service.release(&service);
    if (props) pubFreeNameValueList(props, s->allocator);
    // A failed write keeps the location and the logins, because the cleanup that follows in delete
    // mode needs the connection to undo a registration. Success, or a delete with any result, ends
    // their use.
    if (st == 0 || s->mode == kArcModeDelete) {
        arcReleaseMetadataLocation(s);
        HostAllocator* a = s->allocator;
        for (int32_t i = 0; i < s->loginCount; ++i) {
            if (s->loginUsers && s->loginUsers[i]) a->free(a, s->loginUsers[i], static_cast<int64_t>(std::strlen(s->loginUsers[i])) + 1, 0);
            if (s->loginPasswords && s->loginPasswords[i]) {
                char* p = s->loginPasswords[i];
                // The wipe must come before the free, and the length is measured first because it
                // depends on the text still being there.
                pubWipe(p, std::strlen(p));
                a->free(a, p, 0, kAllocSizeless);
            }
        }
        // The arrays hold one 8-byte pointer per login, 24 bytes for three; computed before
        // loginCount is reset.
        int64_t bytes = int64_t{s->loginCount} * 8;
        if (s->loginUsers) a->free(a, s->loginUsers, bytes, 0);
        if (s->loginPasswords) a->free(a, s->loginPasswords, bytes, 0);
        // Cleared so that another call finds no logins and frees nothing twice.
        s->loginUsers = s->loginPasswords = nullptr;
        s->loginCount = 0;
    }
    return st;
}
