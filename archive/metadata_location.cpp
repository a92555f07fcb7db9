// Metadata-server locations: the object a metadata URL names is read from the server with the
// directory it lives in, and turned into a local directory or an FTP or HTTP(S) URL. Logins of
// the directory's authentication domain are read when no user was given.
#include "archive/metadata_location.h"
#include "archive/transfer_common.h"

using namespace arcimpl;
using namespace arcnet;
using namespace arcmeta;

namespace {

// An object of the server by its reference, with the texts read from it.
struct Obj {
    MetadataObjectRef ref{};
    bool present = false;
};

StatusCode withArgs(StatusCode status, std::initializer_list<Insertion> ins) {
    if (StatusCode st = vxMsgArgsSet(ins)) return st;
    return status;
}
Insertion text(std::string_view t) { return insText(t.data(), static_cast<int64_t>(t.size())); }

MetadataConnection* connectionOf(ArchiveState* s) { return s->metadataLocation->connect.connection; }

// An attribute; absent → false with 0; a failing query → its status.
StatusCode attribute(ArchiveState* s, const Obj& o, const char* name, std::string& value, bool& present) {
    char* v = nullptr;
    int32_t length = 0;
    present = false;
    StatusCode st = vxServerAttributeGet(connectionOf(s), &o.ref, name, static_cast<int32_t>(std::strlen(name)),
                                         s->allocator, &v, &length);
    if (statusIs(st, VX_S_META_NOT_FOUND)) return 0;
    if (st) return st;
    value.assign(v ? v : "", static_cast<size_t>(length));
    if (v) s->allocator->free(s->allocator, v, int64_t{length} + 1, 0);
    present = true;
    return 0;
}
StatusCode association(ArchiveState* s, const Obj& from, const char* name, Obj& out) {
    out = Obj{};
    StatusCode st = vxServerAssociationGet(connectionOf(s), &from.ref, name, static_cast<int32_t>(std::strlen(name)), &out.ref);
    if (statusIs(st, VX_S_META_NOT_FOUND)) return 0;
    if (st) return st;
    out.present = true;
    return 0;
}
std::string nameOf(ArchiveState* s, const Obj& o) {
    std::string n;
    bool present = false;
    attribute(s, o, "Name", n, present);
    return present ? n : std::string(o.ref.type);
}

StatusCode setLocText(ArchiveState* s, ArcText* t, std::string_view v) {
    return arcSetText(s->allocator, t, v.data(), static_cast<int32_t>(v.size()));
}

void appendDir(std::string& path, const std::string& piece) {
    path += piece;
    if (!piece.empty() && piece.back() != '/') path += '/';
}

}  // namespace

StatusCode arcOpenMetadataLocation(ArchiveState* s) {
    ArchiveShared* b = s->block;
    if (StatusCode st = arcLoadNetExtensions(b)) return st;
    if (StatusCode st = vxServiceGroupLoad(kRepocliServiceId, "REPOCLI ", 2)) return st;
    s->metadataUri = s->locationUri;
    s->locationUri = nullptr;
    Uri* uri = s->metadataUri;
    if (!uri) return VX_E_BAD_ARGUMENT;
    HostAllocator* a = s->allocator;
    auto* loc = static_cast<MetadataLocation*>(a->alloc(a, sizeof(MetadataLocation), kArcArrayAllocFlags));
    if (!loc) {
        arcUriRelease(s->metadataUri);
        s->metadataUri = nullptr;
        return VX_E_NOMEM;
    }
    s->metadataLocation = loc;

    std::string options, host, repository, repositoryIdPart, type, id;
    if (StatusCode st = uriPart(s, uri, uri->options, "", options)) return st;
    if (StatusCode st = uriPart(s, uri, uri->repository, "", repository)) return st;
    if (StatusCode st = uriPart(s, uri, uri->repositoryId, "", repositoryIdPart)) return st;
    if (StatusCode st = uriPart(s, uri, uri->objectType, "", type)) return st;
    if (StatusCode st = uriPart(s, uri, uri->objectId, "", id)) return st;
    bool ignoreHost = options.size() == 11 && arcEqualNoCase(options.data(), 11, "ignore=true", 11);
    if (!ignoreHost) {
        if (StatusCode st = uriPart(s, uri, uri->host, nullptr, host)) return st;
        if (StatusCode st = setLocText(s, &loc->host, host)) return st;
        loc->connect.host = loc->host.data;
        loc->connect.hostLength = loc->host.length;
        loc->connect.port = uri->port > 0 ? uri->port : 0;
    }
    if (StatusCode st = setLocText(s, &loc->repository, repository)) return st;
    loc->connect.repository = loc->repository.data;
    loc->connect.repositoryLength = loc->repository.length;
    if (textSet(s->metaUser)) {
        loc->connect.user = s->metaUser.data;
        loc->connect.userLength = s->metaUser.length;
    }
    if (textSet(s->metaPass)) {
        loc->connect.password = s->metaPass.data;
        loc->connect.passwordLength = s->metaPass.length;
    }
    std::memcpy(loc->connect.protocol, "BRIDGE  ", 8);
    if (StatusCode st = vxServerConnect(s->session, &loc->connect, &loc->connect.connection, loc->repository.length)) {
        vxStatusIssue(0, st);
        return PUB_E_META_LOCATION;
    }

    // The repository: its id from the URL (a short one gets the standard prefix) or by name.
    std::string reposId;
    if (!repositoryIdPart.empty()) {
        reposId = repositoryIdPart.size() <= 8 ? "A0000001." + repositoryIdPart : repositoryIdPart;
    } else {
        char found[18] = {};
        StatusCode st = vxServerRepositoryFind(loc->connect.connection, repository.data(),
                                               static_cast<int32_t>(repository.size()), found);
        if (st) return withArgs(PUB_E_META_REPOSITORY, {text(repository)});
        reposId = found;
    }
    if (StatusCode st = setLocText(s, &loc->repositoryId, reposId)) return st;

    // The object, and for an archive the directory it is registered in.
    std::string path = type + "/" + id;
    Obj object, directory;
    StatusCode st = vxServerObjectResolve(loc->connect.connection, reposId.data(), static_cast<int32_t>(reposId.size()),
                                          path.data(), static_cast<int32_t>(path.size()), &object.ref);
    if (st && !statusIs(st, VX_S_META_NOT_FOUND)) {
        vxStatusIssue(0, st);
        return withArgs(s->mode == kArcModeWrite ? PUB_E_META_ASSOCIATION : PUB_E_META_OBJECT_PATH, {text(path)});
    }
    if (st) return withArgs(s->mode == kArcModeWrite ? PUB_E_META_ASSOCIATION : PUB_E_META_OBJECT_PATH, {text(path)});
    object.present = true;
    if (s->mode == kArcModeWrite) {
        directory = object;
    } else {
        if (!textSet(s->name)) {
            std::string name;
            bool present = false;
            if ((st = attribute(s, object, "Name", name, present)) || !present)
                return withArgs(PUB_E_META_ATTRIBUTE, {text("Name"), text(object.ref.type)});
            if (endsWithQpk(name)) name.resize(name.size() - 4);
            if ((st = setLocText(s, &s->name, name))) return st;
        }
        if ((st = association(s, object, "Directories", directory)) || !directory.present)
            return withArgs(PUB_E_META_ASSOCIATION, {text(path)});
    }

    // Directory: its id, whether it is relative to a parent, and the directory names.
    std::string dirId, isRelative, baseName, relativeName;
    bool present = false;
    if ((st = attribute(s, directory, "Id", dirId, present)) || !present)
        return withArgs(PUB_E_META_ATTRIBUTE, {text("Id"), text("Directory")});
    if ((st = setLocText(s, &loc->directoryId, dirId))) return st;
    if ((st = attribute(s, directory, "IsRelative", isRelative, present)))
        return withArgs(PUB_E_META_ATTRIBUTE, {text("IsRelative"), text("Directory")});
    bool relative = present && isRelative == "1";
    Obj base = directory;
    if (relative) {
        if ((st = association(s, directory, "Parent", base)) || !base.present)
            return withArgs(PUB_E_META_ASSOCIATION, {text("Parent")});
    }
    if ((st = attribute(s, base, "DirectoryName", baseName, present)) || !present)
        return withArgs(PUB_E_META_ATTRIBUTE, {text("DirectoryName"), text(nameOf(s, base))});
    if (relative && ((st = attribute(s, directory, "DirectoryName", relativeName, present)) || !present))
        return withArgs(PUB_E_META_ATTRIBUTE, {text("DirectoryName"), text(nameOf(s, directory))});

    // The server the base directory is deployed on, and its authentication domain.
    Obj deployed, source, domain;
    std::string domainId;
    const char* step = "DeployedComponents";
    st = association(s, base, step, deployed);
    if (!st && deployed.present) st = association(s, deployed, step = "SourceConnections", source);
    if (!st && source.present) st = association(s, source, step = "Domain", domain);
    if (st) {
        vxStatusIssue(0, st);
        return withArgs(PUB_E_META_ASSOCIATION, {text(step)});
    }
    if (domain.present && (st = attribute(s, domain, "Id", domainId, present))) {
        vxStatusIssue(0, st);
        return withArgs(PUB_E_META_ATTRIBUTE, {text("Id"), text("Domain")});
    }

    if (!source.present) {
        if (relative) return PUB_E_META_CONNECTION;
        // A directory of this machine.
        if ((st = setLocText(s, &s->location, baseName))) return st;
        return arcOpenPathLocation(s);
    }

    std::string protocol, hostName, portText, service;
    std::string connName = nameOf(s, source);
    struct Wanted {
        const char* attr;
        std::string* out;
        bool required;
    };
    for (const Wanted& w : {Wanted{"ApplicationProtocol", &protocol, true}, Wanted{"HostName", &hostName, true},
                            Wanted{"Port", &portText, false}, Wanted{"Service", &service, false}}) {
        if ((st = attribute(s, source, w.attr, *w.out, present)) || (w.required && !present))
            return withArgs(PUB_E_META_ATTRIBUTE, {text(w.attr), text(connName)});
    }
    int32_t port = 0;
    if (!service.empty()) {
        std::u16string wide;
        if ((st = toUtf16(service, wide))) return journalled(s, st);
        if ((st = b->tcp->lookupServicePort(b->tcp, wide.data(), static_cast<int64_t>(wide.size()), &port)))
            return journalled(s, st);
    } else if (!portText.empty()) {
        int32_t used = 0;
        if ((st = vxIntegerRead(portText.data(), static_cast<int32_t>(portText.size()), 0, &used, &port))) return st;
    }
    int32_t kind = 0;
    if (arcEqualNoCase(protocol.data(), static_cast<int32_t>(protocol.size()), "http", 4)) kind = kUriKindHttp;
    else if (arcEqualNoCase(protocol.data(), static_cast<int32_t>(protocol.size()), "https", 5)) kind = kUriKindHttps;
    else if (arcEqualNoCase(protocol.data(), static_cast<int32_t>(protocol.size()), "ftp", 3)) kind = kUriKindFtp;
    else return withArgs(PUB_E_BAD_URL_SCHEME, {insInt(static_cast<int64_t>(protocol.size())), text(protocol)});

    std::string urlPath;
    appendDir(urlPath, baseName);
    if (relative) appendDir(urlPath, relativeName);
    if (s->mode != kArcModeWrite) urlPath += std::string(view(s->name)) + ".qpk";
    UriParts parts{};
    parts.encoding = sessionEncoding();
    parts.kind = kind;
    parts.host = hostName.data();
    parts.hostLength = static_cast<int64_t>(hostName.size());
    parts.port = port;
    parts.path = urlPath.data();
    parts.pathLength = static_cast<int64_t>(urlPath.size());
    s->locationUri = b->uri->createFromParts(b->uri, &parts, b->journal);
    if (!s->locationUri) return arcJournalFailure(b->journal);

    bool hasUser = kind == kUriKindFtp ? textSet(s->ftpUser) : textSet(s->httpUser);
    if (!hasUser && !domainId.empty()) {
        if ((st = arcGetDomainLogins(s, domainId.data(), static_cast<int32_t>(domainId.size())))) return st;
    }
    st = kind == kUriKindFtp ? arcOpenFtpLocation(s) : arcOpenHttpLocation(s);
    if (st) return st;
    if (s->mode != kArcModeWrite && kind == kUriKindFtp && s->targetUri) {
        std::string url;
        if ((st = uriText(s, s->targetUri, url))) return st;
        return setLocText(s, &s->locationUrl, url);
    }
    return 0;
}

StatusCode arcGetDomainLogins(ArchiveState* s, const char* domainId, int32_t length) {
    std::string_view id(domainId, static_cast<size_t>(length > 0 ? length : 0));
    // The id goes into a search expression: only the metadata id form is accepted.
    if (!isMetadataId(id)) return withArgs(PUB_E_META_ATTRIBUTE, {text("Id"), text("AuthenticationDomain")});
    MetadataService service;
    if (StatusCode st = arcGetMetadataService(&service)) return st;
    Request r(s, "GetMetadataObjects");
    XmlNode* root = r.root();
    r.addText(root, "ReposId", view(s->metadataLocation->repositoryId));
    r.addText(root, "Type", "AuthenticationDomain");
    r.add(root, "Objects");
    r.addText(root, "NS", "QEL");
    r.addText(root, "Flags", "2436");
    XmlNode* options = r.add(root, "Options");
    std::string search = "*[@Id='" + std::string(id) + "']";
    r.add(options, "XMLSelect", {{"search", search}});
    XmlNode* templates = r.add(options, "Templates");
    XmlNode* domain = r.add(templates, "AuthenticationDomain", {{"Name", ""}});
    r.add(domain, "Logins");
    r.add(templates, "Login", {{"Name", ""}, {"UserID", ""}, {"Password", ""}});
    XmlDocument* reply = nullptr;
    StatusCode st = send(s, &service, r, &reply);
    if (service.release) service.release(&service);
    if (st) return st;
    std::vector<XmlNode*> logins;
    XmlNode* objects = childElement(reply->documentElement(reply), "Objects");
    XmlNode* dom = childElement(objects, "AuthenticationDomain");
    std::string value;
    for (XmlNode* l : childElements(childElement(dom, "Logins"), "Login"))
        if (attributeOf(l, "UserID", value)) logins.push_back(l);
    HostAllocator* a = s->allocator;
    if (!logins.empty()) {
        auto n = static_cast<int64_t>(logins.size());
        s->loginUsers = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        s->loginPasswords = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        if (!s->loginUsers || !s->loginPasswords) st = VX_E_NOMEM;
        s->loginCount = st ? 0 : static_cast<int32_t>(n);
    }
    for (size_t i = 0; !st && i < logins.size(); ++i) {
        std::string user, password;
        attributeOf(logins[i], "UserID", user);
        auto* u = static_cast<char*>(a->alloc(a, static_cast<int64_t>(user.size()) + 1, kArcTextAllocFlags));
        if (!u) { st = VX_E_NOMEM; break; }
        std::memcpy(u, user.c_str(), user.size() + 1);
        s->loginUsers[i] = u;
        if (attributeOf(logins[i], "Password", password)) {
            auto* p = static_cast<char*>(a->alloc(a, static_cast<int64_t>(password.size()) + 1, kArcPasswordAllocFlags));
            if (!p) { st = VX_E_NOMEM; break; }
            std::memcpy(p, password.c_str(), password.size() + 1);
            int32_t plen = static_cast<int32_t>(password.size());
            s->loginPasswords[i] = p;
            wipe(password);
            // A password that cannot be decoded ends the filling; the logins read so far stay.
            if ((st = arcDecodePassword(p, &plen))) break;
            p[plen] = '\0';
        }
    }
    reply->release(reply);
    return st;
}

void arcReleaseMetadataLocation(ArchiveState* s) {
    MetadataLocation* loc = s ? s->metadataLocation : nullptr;
    if (!loc) return;
    HoldGuard hold;
    if (loc->connect.connection) vxServerDisconnect(loc->connect.connection);
    for (ArcText* t : {&loc->directoryId, &loc->repositoryId, &loc->host, &loc->repository}) arcFreeText(s->allocator, t);
    s->allocator->free(s->allocator, loc, sizeof(MetadataLocation), 0);
    s->metadataLocation = nullptr;
}
