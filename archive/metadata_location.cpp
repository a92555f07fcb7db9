// Metadata-server locations: the object a metadata URL names is read from the server with the
// directory it lives in, and turned into a local directory or an FTP or HTTP(S) URL. Logins of
// the directory's authentication domain are read when no user was given.
#include "archive/metadata_location.h"
#include "archive/transfer_common.h"
#include "common/name_rules.h"
#include "common/percent_decode.h"
#include "common/shown_text.h"

using namespace arcimpl;
using namespace arcnet;
using namespace arcmeta;

namespace {

// An object of the server by its reference, with the texts read from it.
struct Obj {
    MetadataObjectRef ref{};
    // False after a lookup that found nothing; ref then holds no object and must not be queried.
    bool present = false;
};

// Attaches the message's insertions and hands the status back, so that callers can return it in
// one step. If the insertions cannot be set, that failure is returned in place of the intended
// status.
StatusCode withArgs(StatusCode status, std::initializer_list<Insertion> ins) {
    if (StatusCode st = vxMsgArgsSet(ins)) return st;
    return status;
}
Insertion text(std::string_view t) { return insText(t.data(), static_cast<int64_t>(t.size())); }

// Valid only once arcOpenMetadataLocation has attached the location record and connectToServer has
// filled in its connection.
MetadataConnection* connectionOf(ArchiveState* s) { return s->metadataLocation->connect.connection; }

// An attribute; absent → false with 0; a failing query → its status.
StatusCode attribute(ArchiveState* s, const Obj& o, const char* name, std::string& value, bool& present) {
    char* v = nullptr;
    int32_t length = 0;
    present = false;
    StatusCode st = vxServerAttributeGet(connectionOf(s), &o.ref, name, static_cast<int32_t>(std::strlen(name)),
                                         s->allocator, &v, &length);
    // An absent attribute leaves value untouched, so callers that pass an empty string can test it
    // for emptiness afterwards.
    if (statusIs(st, VX_S_META_NOT_FOUND)) return 0;
    if (st) return st;
    value.assign(v ? v : "", static_cast<size_t>(length));
    if (v) s->allocator->free(s->allocator, v, int64_t{length} + 1, 0);
    present = true;
    return 0;
}
// The result is cleared first, so no earlier reference survives a lookup that finds nothing.
// Absence is status 0 with present false; a caller that needs the object must test both.
StatusCode association(ArchiveState* s, const Obj& from, const char* name, Obj& out) {
    out = Obj{};
    StatusCode st = vxServerAssociationGet(connectionOf(s), &from.ref, name, static_cast<int32_t>(std::strlen(name)), &out.ref);
    if (statusIs(st, VX_S_META_NOT_FOUND)) return 0;
    if (st) return st;
    out.present = true;
    return 0;
}
// Serves the messages only: a failing or empty-handed query is not reported, and the object's type
// stands in for its name.
std::string nameOf(ArchiveState* s, const Obj& o) {
    std::string n;
    bool present = false;
    attribute(s, o, "Name", n, present);
    return present ? n : std::string(o.ref.type);
}

StatusCode setLocText(ArchiveState* s, ArcText* t, std::string_view v) {
    return arcSetText(s->allocator, t, v.data(), static_cast<int32_t>(v.size()));
}

// A name the store gave that would reach outside its directory: refused with the name, shown
// as every text from outside is.
StatusCode refuseName(std::string_view name) { return withArgs(PUB_E_ARCHIVE_NAME, {text(pubShownText(name))}); }

// The archive's name is one path segment as a file name and, decoded, as a URL segment (the
// URL built from it keeps %XX escapes, and a server decodes them).
bool oneSegment(std::string_view name) { return pubSafeName(name) && pubSafeName(pubPercentDecoded(name)); }

// No ".." segment and no control character.
bool noClimb(std::string_view path) {
    // The bytes are read as unsigned; as signed characters, those from 0x80 up would be negative
    // and be taken for control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    // Both slashes separate segments, and only a segment that is exactly ".." is refused. "a/../b"
    // fails at its second segment, "a..b" passes. The comparison is <= so that the segment after
    // the last separator is looked at as well, even an empty one; start then moves past the size
    // and ends the loop.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}
// A relative directory lies below its base, as a path and decoded as a URL path.
bool staysBelow(std::string_view path) { return noClimb(path) && noClimb(pubPercentDecoded(path)); }

// Adds a slash only when the piece lacks one: "/data" and "/data/" both give "/data/". An empty
// piece adds nothing, so no doubled slash arises.
void appendDir(std::string& path, const std::string& piece) {
    path += piece;
    if (!piece.empty() && piece.back() != '/') path += '/';
}

// The parts of a metadata URL.
struct MetadataUrl {
    std::string options, host, repository, repositoryId, type, id;
    bool ignoreHost = false;   // options "ignore=true": the URL's host is not used
};

StatusCode readMetadataUrl(ArchiveState* s, MetadataUrl& m) {
    Uri* uri = s->metadataUri;
    if (StatusCode st = uriPart(s, uri, uri->options, "", m.options)) return st;
    if (StatusCode st = uriPart(s, uri, uri->repository, "", m.repository)) return st;
    if (StatusCode st = uriPart(s, uri, uri->repositoryId, "", m.repositoryId)) return st;
    if (StatusCode st = uriPart(s, uri, uri->objectType, "", m.type)) return st;
    if (StatusCode st = uriPart(s, uri, uri->objectId, "", m.id)) return st;
    // The option counts only when it is the whole options text, in any letter case. The size test
    // also guarantees the 11 characters that the comparison reads.
    m.ignoreHost = m.options.size() == 11 && arcEqualNoCase(m.options.data(), 11, "ignore=true", 11);
    if (m.ignoreHost) return 0;
    return uriPart(s, uri, uri->host, nullptr, m.host);
}

// Connects to the server the URL names, with the caller's metadata login.
StatusCode connectToServer(ArchiveState* s, const MetadataUrl& m) {
    // The connect record only points at its texts. Host and repository are therefore copied into
    // the location record first, and the pointers are taken after the copy; user and password
    // point straight into the state, which must keep them until the disconnect.
    MetadataLocation* loc = s->metadataLocation;
    // With the host ignored, neither host nor port is filled in here, and the record keeps what it
    // was allocated with.
    if (!m.ignoreHost) {
        if (StatusCode st = setLocText(s, &loc->host, m.host)) return st;
        loc->connect.host = loc->host.data;
        loc->connect.hostLength = loc->host.length;
        loc->connect.port = s->metadataUri->port > 0 ? s->metadataUri->port : 0;
    }
    if (StatusCode st = setLocText(s, &loc->repository, m.repository)) return st;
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
    // The field is blank-padded to 8 characters and has no terminating NUL.
    std::memcpy(loc->connect.protocol, "BRIDGE  ", 8);
    // The server's own status is issued as a message here, because the caller gets only the
    // general location error.
    if (StatusCode st = vxServerConnect(s->session, &loc->connect, &loc->connect.connection, loc->repository.length)) {
        vxStatusIssue(0, st);
        return PUB_E_META_LOCATION;
    }
    return 0;
}

// The repository: its id from the URL (a short one gets the standard prefix) or by name.
StatusCode findRepository(ArchiveState* s, const MetadataUrl& m, std::string& reposId) {
    MetadataLocation* loc = s->metadataLocation;
    // An id in the URL wins over the repository's name, and no lookup is made for it. An id of up
    // to 8 characters is completed: "B1234567" becomes "A0000001.B1234567", 17 characters, which
    // is also what the lookup buffer of 18 holds beside its NUL.
    if (!m.repositoryId.empty()) {
        reposId = m.repositoryId.size() <= 8 ? "A0000001." + m.repositoryId : m.repositoryId;
    } else {
        char found[18] = {};
        StatusCode st = vxServerRepositoryFind(loc->connect.connection, m.repository.data(),
                                               static_cast<int32_t>(m.repository.size()), found);
        if (st) return withArgs(PUB_E_META_REPOSITORY, {text(m.repository)});
        reposId = found;
    }
    // Kept in the record because arcGetDomainLogins names the repository in its request later.
    return setLocText(s, &loc->repositoryId, reposId);
}

// The object, and for an archive the directory it is registered in (and its name, when the
// caller gave none).
StatusCode findDirectory(ArchiveState* s, const std::string& reposId, const MetadataUrl& m, Obj& directory) {
    std::string path = m.type + "/" + m.id;
    Obj object;
    // When publishing, the URL names the directory itself; otherwise it names the archive. The two
    // cases report a failed lookup with different errors.
    const StatusCode unresolved = s->mode == kArcModeWrite ? PUB_E_META_ASSOCIATION : PUB_E_META_OBJECT_PATH;
    StatusCode st = vxServerObjectResolve(connectionOf(s), reposId.data(), static_cast<int32_t>(reposId.size()),
                                          path.data(), static_cast<int32_t>(path.size()), &object.ref);
    // An object that is not there is fully described by the error returned below; other failures
    // have their own status issued first.
    if (st && !statusIs(st, VX_S_META_NOT_FOUND)) vxStatusIssue(0, st);
    if (st) return withArgs(unresolved, {text(path)});
    object.present = true;
    if (s->mode == kArcModeWrite) {
        directory = object;
        return 0;
    }
    // A name given by the caller takes precedence, and the object's own name is then not even
    // read.
    if (!textSet(s->name)) {
        std::string name;
        bool present = false;
        if ((st = attribute(s, object, "Name", name, present)) || !present)
            return withArgs(PUB_E_META_ATTRIBUTE, {text("Name"), text(object.ref.type)});
        // The suffix is removed because openOnServer appends it again: "report.qpk" is kept as
        // "report", and the URL ends in "report.qpk" once.
        if (endsWithQpk(name)) name.resize(name.size() - 4);
        // The name becomes the file's name in the directory, for reading and for removal.
        if (!oneSegment(name)) return refuseName(name);
        if ((st = setLocText(s, &s->name, name))) return st;
    }
    // An archive must have a directory, so a missing association is as much an error here as a
    // failing query.
    if ((st = association(s, object, "Directories", directory)) || !directory.present)
        return withArgs(PUB_E_META_ASSOCIATION, {text(path)});
    return 0;
}

// A directory: its base (itself, or its parent when it is relative) and the directory names.
struct DirectoryNames {
    Obj base;
    bool relative = false;
    std::string baseName, relativeName;
};

// Reads the names from which the path is made. For a relative directory the base is its parent,
// and only that one level is followed; otherwise the base is the directory itself and relativeName
// stays empty.
StatusCode readDirectory(ArchiveState* s, const Obj& directory, DirectoryNames& d) {
    std::string dirId, isRelative;
    bool present = false;
    StatusCode st = 0;
    if ((st = attribute(s, directory, "Id", dirId, present)) || !present)
        return withArgs(PUB_E_META_ATTRIBUTE, {text("Id"), text("Directory")});
    if ((st = setLocText(s, &s->metadataLocation->directoryId, dirId))) return st;
    // Only a failing query is an error. A directory without the attribute, or with a value other
    // than "1", counts as absolute.
    if ((st = attribute(s, directory, "IsRelative", isRelative, present)))
        return withArgs(PUB_E_META_ATTRIBUTE, {text("IsRelative"), text("Directory")});
    d.relative = present && isRelative == "1";
    d.base = directory;
    if (d.relative && ((st = association(s, directory, "Parent", d.base)) || !d.base.present))
        return withArgs(PUB_E_META_ASSOCIATION, {text("Parent")});
    if ((st = attribute(s, d.base, "DirectoryName", d.baseName, present)) || !present)
        return withArgs(PUB_E_META_ATTRIBUTE, {text("DirectoryName"), text(nameOf(s, d.base))});
    if (d.relative && ((st = attribute(s, directory, "DirectoryName", d.relativeName, present)) || !present))
        return withArgs(PUB_E_META_ATTRIBUTE, {text("DirectoryName"), text(nameOf(s, directory))});
    // Checked before any path is built from it, so a name such as "../other" or its
    // percent-encoded form never reaches the URL.
    if (d.relative && !staysBelow(d.relativeName)) return refuseName(d.relativeName);
    return 0;
}

// The server connection the base directory is deployed on, and its authentication domain's id.
StatusCode findServer(ArchiveState* s, const Obj& base, Obj& source, std::string& domainId) {
    Obj deployed, domain;
    // Holds the name of the association being followed, reassigned within each call below, so that
    // the error message names the link that failed.
    const char* step = "DeployedComponents";
    StatusCode st = association(s, base, step, deployed);
    // Each link is followed only if the one before it was found. A missing link is no error: the
    // caller reads an absent source as a directory without a server, and an empty domainId as no
    // logins to fetch.
    if (!st && deployed.present) st = association(s, deployed, step = "SourceConnections", source);
    if (!st && source.present) st = association(s, source, step = "Domain", domain);
    if (st) {
        vxStatusIssue(0, st);
        return withArgs(PUB_E_META_ASSOCIATION, {text(step)});
    }
    bool present = false;
    if (domain.present && (st = attribute(s, domain, "Id", domainId, present))) {
        vxStatusIssue(0, st);
        return withArgs(PUB_E_META_ATTRIBUTE, {text("Id"), text("Domain")});
    }
    return 0;
}

// The server connection's protocol (a URI kind), host and port.
struct ServerAddress {
    int32_t kind = 0;
    std::string host;
    int32_t port = 0;
};

StatusCode readServer(ArchiveState* s, const Obj& source, ServerAddress& out) {
    std::string protocol, portText, service;
    std::string connName = nameOf(s, source);
    struct Wanted {
        const char* attr;
        std::string* out;
        bool required;
    };
    StatusCode st = 0;
    bool present = false;
    // Protocol and host must exist. Port and Service may be missing and then leave their strings
    // empty, which the choice of port below relies on.
    for (const Wanted& w : {Wanted{"ApplicationProtocol", &protocol, true}, Wanted{"HostName", &out.host, true},
                            Wanted{"Port", &portText, false}, Wanted{"Service", &service, false}}) {
        if ((st = attribute(s, source, w.attr, *w.out, present)) || (w.required && !present))
            return withArgs(PUB_E_META_ATTRIBUTE, {text(w.attr), text(connName)});
    }
    ArchiveShared* b = s->block;
    // A service name takes precedence over a port number. With neither, the port stays 0. The
    // lookup uses b->tcp, which arcOpenMetadataLocation loaded at its start.
    if (!service.empty()) {
        std::u16string wide;
        if ((st = toUtf16(service, wide))) return journalled(s, st);
        if ((st = b->tcp->lookupServicePort(b->tcp, wide.data(), static_cast<int64_t>(wide.size()), &out.port)))
            return journalled(s, st);
    } else if (!portText.empty()) {
        int32_t used = 0;
        if ((st = vxIntegerRead(portText.data(), static_cast<int32_t>(portText.size()), 0, &used, &out.port))) return st;
    }
    // Compares the whole text in any letter case, so "HTTPS" is not taken for "http" and the order
    // of the tests does not matter.
    const auto is = [&](const char* name, int32_t length) {
        return arcEqualNoCase(protocol.data(), static_cast<int32_t>(protocol.size()), name, length);
    };
    if (is("http", 4)) out.kind = kUriKindHttp;
    else if (is("https", 5)) out.kind = kUriKindHttps;
    else if (is("ftp", 3)) out.kind = kUriKindFtp;
    else return withArgs(PUB_E_BAD_URL_SCHEME, {insInt(static_cast<int64_t>(protocol.size())), text(protocol)});
    return 0;
}

// Opens the FTP or HTTP(S) URL of the directory on its server, with the domain's logins when
// the caller gave no user.
StatusCode openOnServer(ArchiveState* s, const ServerAddress& server, const DirectoryNames& d, const std::string& domainId) {
    ArchiveShared* b = s->block;
    std::string urlPath;
    // A base "/data", relative directory "daily" and name "report" give "/data/daily/report.qpk"
    // for reading or deleting. Publishing stops at "/data/daily/", since the URL then stands for
    // the directory.
    appendDir(urlPath, d.baseName);
    if (d.relative) appendDir(urlPath, d.relativeName);
    if (s->mode != kArcModeWrite) urlPath += std::string(view(s->name)) + ".qpk";
    UriParts parts{};
    parts.encoding = sessionEncoding();
    parts.kind = server.kind;
    parts.host = server.host.data();
    parts.hostLength = static_cast<int64_t>(server.host.size());
    parts.port = server.port;
    parts.path = urlPath.data();
    parts.pathLength = static_cast<int64_t>(urlPath.size());
    // The slot is free, because arcOpenMetadataLocation moved the metadata URL out of it. The new
    // URI belongs to the state and is released with it. The parts point at local strings, which
    // live until this call has returned.
    s->locationUri = b->uri->createFromParts(b->uri, &parts, b->journal);
    if (!s->locationUri) return arcJournalFailure(b->journal);

    const bool ftp = server.kind == kUriKindFtp;
    StatusCode st = 0;
    // Only the user that fits the protocol counts: an HTTP user given for an FTP server does not
    // keep the domain's logins from being read.
    bool hasUser = ftp ? textSet(s->ftpUser) : textSet(s->httpUser);
    if (!hasUser && !domainId.empty()) {
        // The logins have to be in the state before the location is opened in the next step. A
        // failure to read them ends the operation; it does not go on without a login.
        if ((st = arcGetDomainLogins(s, domainId.data(), static_cast<int32_t>(domainId.size())))) return st;
    }
    if ((st = ftp ? arcOpenFtpLocation(s) : arcOpenHttpLocation(s))) return st;
    if (s->mode != kArcModeWrite && ftp && s->targetUri) {
        std::string url;
        if ((st = uriText(s, s->targetUri, url))) return st;
        return setLocText(s, &s->locationUrl, url);
    }
    return 0;
}

}  // namespace

// Expects the metadata URL in locationUri. It follows that URL to a directory and then continues
// as a local, FTP or HTTP(S) location. On failure it leaves what it has attached to the state,
// which the caller has to free through arcFreeState or arcFreeStateContents.
StatusCode arcOpenMetadataLocation(ArchiveState* s) {
    ArchiveShared* b = s->block;
    if (StatusCode st = arcLoadNetExtensions(b)) return st;
    if (StatusCode st = vxServiceGroupLoad(kRepocliServiceId, "REPOCLI ", 2)) return st;
    // Ownership moves to metadataUri. Clearing the old field prevents a second release and makes
    // room for the URL of the directory on its server.
    s->metadataUri = s->locationUri;
    s->locationUri = nullptr;
    if (!s->metadataUri) return VX_E_BAD_ARGUMENT;
    HostAllocator* a = s->allocator;
    auto* loc = static_cast<MetadataLocation*>(a->alloc(a, sizeof(MetadataLocation), kArcArrayAllocFlags));
    if (!loc) {
        arcUriRelease(s->metadataUri);
        s->metadataUri = nullptr;
        return VX_E_NOMEM;
    }
    // Attached before the first step that can fail, so the connection and texts gathered below are
    // reachable for arcReleaseMetadataLocation, and the returns below need no clean-up of their
    // own.
    s->metadataLocation = loc;

    MetadataUrl m;
    std::string reposId, domainId;
    Obj directory, source;
    DirectoryNames d;
    // Each step uses what the earlier ones found: the connection, then the repository id, the
    // directory, its base and the server of that base. The first failure skips the rest.
    StatusCode st = readMetadataUrl(s, m);
    if (!st) st = connectToServer(s, m);
    if (!st) st = findRepository(s, m, reposId);
    if (!st) st = findDirectory(s, reposId, m, directory);
    if (!st) st = readDirectory(s, directory, d);
    if (!st) st = findServer(s, d.base, source, domainId);
    if (st) return st;
    if (!source.present) {
        // A relative directory is accepted only together with a server connection; without one,
        // just an absolute directory can be opened as a local path.
        if (d.relative) return PUB_E_META_CONNECTION;
        // A directory of this machine.
        if ((st = setLocText(s, &s->location, d.baseName))) return st;
        return arcOpenPathLocation(s);
    }
    ServerAddress server;
    if ((st = readServer(s, source, server))) return st;
    return openOnServer(s, server, d, domainId);
}

// Asks the metadata server for the logins of one authentication domain and stores them in the
// state as two parallel arrays. The location record must already hold the repository id. The
// arrays are replaced without freeing earlier ones, so it is meant to run once for a state.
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
    // The id stands between single quotes in the expression, so a quote within it would end the
    // value early; the check at the top rules that out.
    std::string search = "*[@Id='" + std::string(id) + "']";
    r.add(options, "XMLSelect", {{"search", search}});
    // The templates name what the reply should carry: the domain's logins, and for each login the
    // user and password that are read below.
    XmlNode* templates = r.add(options, "Templates");
    XmlNode* domain = r.add(templates, "AuthenticationDomain", {{"Name", ""}});
    r.add(domain, "Logins");
    r.add(templates, "Login", {{"Name", ""}, {"UserID", ""}, {"Password", ""}});
    XmlDocument* reply = nullptr;
    StatusCode st = send(s, &service, r, &reply);
    // Released before the status is looked at, so that a failed request gives the service back
    // too.
    if (service.release) service.release(&service);
    if (st) return st;
    std::vector<XmlNode*> logins;
    XmlNode* objects = childElement(reply->documentElement(reply), "Objects");
    XmlNode* dom = childElement(objects, "AuthenticationDomain");
    std::string value;
    // A login without a user id is left out before the arrays are sized, so every counted entry
    // has a user.
    for (XmlNode* l : childElements(childElement(dom, "Logins"), "Login"))
        if (attributeOf(l, "UserID", value)) logins.push_back(l);
    HostAllocator* a = s->allocator;
    if (!logins.empty()) {
        auto n = static_cast<int64_t>(logins.size());
        s->loginUsers = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        s->loginPasswords = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        if (!s->loginUsers || !s->loginPasswords) st = VX_E_NOMEM;
        // The count is set before the entries are filled, so freeLogins also reaches those of a
        // filling that stops early.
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
            // Stored before decoding, so the state owns the buffer and frees it even when the
            // decoding fails.
            s->loginPasswords[i] = p;
            pubWipe(password);
            // A password that cannot be decoded ends the filling; the logins read so far stay.
            if ((st = arcDecodePassword(p, &plen))) break;
            // The text is decoded in place and may be shorter now; the NUL moves to its new end,
            // because freeLogins and other readers go by it.
            p[plen] = '\0';
        }
    }
    // The collected login nodes belong to the reply, so it can go only after the loop. The loop
    // leaves by break and not by return, which brings its failures past this line as well.
    reply->release(reply);
    return st;
}

void arcReleaseMetadataLocation(ArchiveState* s) {
    MetadataLocation* loc = s ? s->metadataLocation : nullptr;
    if (!loc) return;
    HoldGuard hold;
    // The connection is closed while the host and repository texts it was given still exist; they
    // are freed next, and the record that holds them last.
    if (loc->connect.connection) vxServerDisconnect(loc->connect.connection);
    for (ArcText* t : {&loc->directoryId, &loc->repositoryId, &loc->host, &loc->repository}) arcFreeText(s->allocator, t);
    s->allocator->free(s->allocator, loc, sizeof(MetadataLocation), 0);
    s->metadataLocation = nullptr;
}
