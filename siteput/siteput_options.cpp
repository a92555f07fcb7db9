// The SharePoint transport's option table: one setOption call per option, the destination
// record made by the first.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "common/url.h"
#include "archive/archive_access.h"
#include "common/web_option_rows.h"
#include "siteput/siteput_options.h"

namespace {

using Text = std::string_view;

// Compares sizes first, so a prefix never matches; the rest ignores case. Option names and keyword
// values are matched through this by way of siteNameEqual.
bool is(Text a, Text b) {
    return a.size() == b.size() &&
           pubEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()));
}

// Each text insertion goes as its length and its bytes.
StatusCode withNames(StatusCode st, Text first, Text second = {}) {
    // The second pair is built even when there is no second text, but the count of 2 below keeps
    // it out of the message.
    Insertion ins[4] = {insInt(static_cast<int64_t>(first.size())), insText(first.data(), static_cast<int64_t>(first.size())),
                        insInt(static_cast<int64_t>(second.size())),
                        insText(second.data(), static_cast<int64_t>(second.size()))};
    // If the insertions cannot be set, that failure replaces the status the caller wanted to
    // report.
    if (StatusCode s = vxMsgArgsSet(ins, second.empty() ? 2 : 4)) return s;
    return st;
}

// A folder ending in one '/' loses it; a lone '/' or two at the end is a bad value.
bool trimFolder(Text& folder) {
    // Works on the view only, so the caller's text stays as it is: "reports/q1/" becomes
    // "reports/q1", "reports//" is refused, and an empty folder passes unchanged.
    if (folder == "/" || (folder.size() >= 2 && folder.substr(folder.size() - 2) == "//")) return false;
    if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return true;
}

bool hasAny(Text t, Text set) { return t.find_first_of(set) != Text::npos; }

// The first character of `set` in t, for the message that names it.
Text firstOf(Text t, Text set) {
    // The result is a one-character view into t, or empty when t holds none of the set, in which
    // case withNames leaves it out.
    size_t at = t.find_first_of(set);
    return at == Text::npos ? Text() : t.substr(at, 1);
}

// collectionName is derived here from the folder's last segment ("reports/q1" gives "q1"), so
// collectionFolder should be changed through this function to keep the two in step.
StatusCode storeCollectionFolder(SiteDestination* d, Text folder) {
    HostAllocator* a = d->allocator;
    if (StatusCode st = siteCopyText(a, d->collectionFolder, folder)) return st;
    return siteCopyText(a, d->collectionName, pubLastSegment(folder));
}

}  // namespace

// "list/folder..." after the site: the list and the folder decoded, the folder trimmed and
// checked as COLLECTION_FOLDER and PARENT_FOLDER are.
StatusCode siteputSplitAfterSite(std::string_view rest, bool collection, std::string* list, std::string* folder) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // With leading slashes gone, the first '/' ends the list name. "Docs/reports/q1/" gives list
    // "Docs" and, once trimmed, folder "reports/q1".
    auto listEnd = rest.find('/');
    Text l = rest.substr(0, listEnd);
    if (l.empty()) return PUB_E_URL_NO_LIST;
    // A collection needs a folder of its own, while a parent may be the list itself: "Docs" alone
    // is refused for a collection and gives an empty folder for a parent.
    if (listEnd == Text::npos && collection) return PUB_E_URL_NO_FOLDER;
    Text f = listEnd == Text::npos ? Text() : rest.substr(listEnd + 1);
    if (collection && f.empty()) return PUB_E_BAD_OPTION_2;
    // Trimming runs on the escaped text, so only a literal '/' counts as a separator at the end,
    // not one written as %2F.
    if (!trimFolder(f)) return PUB_E_BAD_OPTION_2;
    *list = siteputDecode(l);
    *folder = siteputDecode(f);
    // Checked after decoding so that an escaped character is caught too: "a%23b" decodes to "a#b"
    // and is refused. Both outputs are already filled at this point, so a caller must look at the
    // status before using them.
    if (collection && hasAny(*folder, "#?:")) return PUB_E_BAD_FOLDER;
    return 0;
}

// Copies the parts in turn and stops at the first failure, which leaves the parts before it
// already replaced. The flag collection decides whether the folder becomes the collection's own,
// with its name, or the parent folder.
StatusCode siteputStoreUrlParts(SiteDestination* d, std::string_view site, std::string_view list,
                                std::string_view folder, bool collection) {
    HostAllocator* a = d->allocator;
    StatusCode st = siteCopyText(a, d->siteUrl, site);
    if (st == 0) st = siteCopyText(a, d->listName, list);
    if (st == 0) st = collection ? storeCollectionFolder(d, folder) : siteCopyText(a, d->parentFolder, folder);
    return st;
}

namespace {

// Until the server names the web (at publish), the site is taken to end where a site
// collection path (/sites/NAME, /teams/NAME) or the host does.
size_t provisionalSiteSegments(Text path) {
    // The path must not be empty, since its leading '/' is skipped here; setUrlOption checks that
    // first. The result is the number of segments that belong to the site.
    Text rest = path.substr(1);
    return (rest.substr(0, 6) == "sites/" || rest.substr(0, 6) == "teams/") ? 2 : 0;
}

StatusCode setUrlOption(SiteInstance* si, SiteDestination* d, Text name, Text value, bool collection) {
    // A conflict is remembered rather than returned at once: the URL is still parsed and stored,
    // and the conflict then takes precedence over complaints about the URL's form. SITE_URL and
    // LIST_NAME count only when no page URL has been given, because a page URL fills the same two
    // fields itself.
    StatusCode conflict = 0;
    for (auto [other, given] : {std::pair<Text, bool>{"COLLECTION_FOLDER", d->collectionFolder.given()},
                                {"PARENT_FOLDER", d->parentFolder.given()},
                                {"SITE_URL", d->siteUrl.given() && !d->collectionUrlGiven && !d->parentUrlGiven},
                                {"LIST_NAME", d->listName.given() && !d->collectionUrlGiven && !d->parentUrlGiven}}) {
        if (given) {
            conflict = withNames(PUB_E_OPTION_CONFLICT, name, other);
            break;
        }
    }
    StatusCode bad = collection ? PUB_E_BAD_COLLECTION_URL : PUB_E_BAD_PARENT_URL;
    Uri* uri = si->uriExtension->parse(si->uriExtension, kEncodingUtf8, value.data(), static_cast<int64_t>(value.size()),
                                       si->journal);
    // The host's parser serves only to confirm an http or https URL, so its result is released
    // straight away. The splitting below uses PubUrl.
    bool web = uri && (uri->kind == kUriHttp || uri->kind == kUriHttps);
    if (uri) uri->release(uri);
    if (!web) return conflict ? conflict : bad;
    PubUrl url = PubUrl::parse(value);
    Text path = url.hasScheme ? url.path : Text();
    if (path.empty()) return conflict ? conflict : PUB_E_URL_NO_LIST;
    // The offset is found by pointer subtraction, which holds only while url.path is a view into
    // value. Do not pass PubUrl a copy.
    const size_t pathStart = static_cast<size_t>(path.data() - value.data());
    // at is the index in path where the list begins. For "/sites/team/Docs/a" two segments are
    // skipped, at moves from 1 to 7 to 12, and the remainder is "Docs/a". With no segments to skip
    // it stays 1, just after the leading '/'.
    size_t at = 1;
    for (size_t i = provisionalSiteSegments(path); i > 0; --i) {
        auto s = path.find('/', at);
        if (s == Text::npos) return conflict ? conflict : PUB_E_URL_NO_LIST;
        at = s + 1;
    }
    std::string list, folder;
    if (StatusCode st = siteputSplitAfterSite(path.substr(at), collection, &list, &folder)) {
        // The conflict is returned before withNames runs again, since another call would replace
        // the insertions its message needs.
        if (conflict) return conflict;
        return statusIs(st, PUB_E_BAD_OPTION_2) || statusIs(st, PUB_E_BAD_FOLDER) ? withNames(st, name) : st;
    }
    Text site = value.substr(0, pathStart + at - 1);
    if (StatusCode st = siteputStoreUrlParts(d, site, list, folder, collection)) return st;
    // Keeps the URL up to the end of its path, so that siteputResolveWeb can split it afresh once
    // the server has named the web.
    if (StatusCode st = siteCopyText(d->allocator, d->pageUrl, value.substr(0, pathStart + path.size()))) return st;
    (collection ? d->collectionUrlGiven : d->parentUrlGiven) = 1;
    // Zero when there was no conflict. Otherwise the option is reported as conflicting although
    // its parts are now stored.
    return conflict;
}

// HTTP_USER: from the end, the first '@' or '\' met (not the first character) splits it.
void splitUser(SiteDestination* d) {
    Text v = d->userOption.view();
    // Without a separator the whole value is the user and the domain stays empty. Both are views
    // into userOption's buffer: they must not be freed on their own, and must be set again
    // whenever userOption changes.
    d->user = d->userOption;
    d->domain = SiteText{};
    // The index runs from the last character down to 1. "ann@corp" gives user "ann" and domain
    // "corp"; "CORP\ann" gives domain "CORP" and user "ann". With both separators present, the one
    // nearer the end decides.
    for (size_t i = v.size(); i-- > 1;) {
        if (v[i] == '@') {
            d->user = SiteText{d->userOption.text, static_cast<int32_t>(i), 0};
            d->domain = SiteText{d->userOption.text + i + 1, static_cast<int32_t>(v.size() - i - 1), 0};
            return;
        }
        if (v[i] == '\\') {
            d->domain = SiteText{d->userOption.text, static_cast<int32_t>(i), 0};
            d->user = SiteText{d->userOption.text + i + 1, static_cast<int32_t>(v.size() - i - 1), 0};
            return;
        }
    }
}

// A named form of the comparison that the shared option helpers take as an argument.
bool siteNameEqual(Text a, Text b) { return is(a, b); }

// The file name of a text viewer's file: its last path segment.
StatusCode textViewerTarget(SiteDestination* d) {
    // The viewer text itself is the fallback name, kept when the host reports that no file name is
    // available.
    Text v = d->viewer.view();
    std::string name(v);
    // Kind 1 is split directly as a path. Otherwise the text is taken as a fileref, and the host
    // is asked for the path behind it first.
    if (d->viewerSourceKind == 1) {
        char buffer[260];
        int32_t length = 0;
        StatusCode st = vxExtPathSplit(v.data(), static_cast<int32_t>(v.size()), buffer, sizeof buffer, &length,
                                       nullptr, 0, nullptr);
        if (st == 0) name.assign(buffer, static_cast<size_t>(length));
        else if (!statusIs(st, VX_S_NOT_AVAILABLE)) {
            // The host's status is kept as the cause, and the caller gets the general chained
            // error in its place.
            vxStatusCauseSet(st);
            return PUB_E_OPTION_CHAINED;
        }
    } else {
        char fileref[8];
        pubCopyPadded(v.data(), static_cast<int32_t>(v.size()), fileref, 8);
        FileInfoText info{};
        StatusCode st = vxExtFileInfoGet(nullptr, fileref, siteputSession(), kFileInfoPath, 0, &info);
        if (st == 0 && info.text) {
            char buffer[260];
            int32_t length = 0;
            st = vxExtPathSplit(info.text, info.length, buffer, sizeof buffer, &length, nullptr, 0, nullptr);
            if (st == 0) name.assign(buffer, static_cast<size_t>(length));
        }
        // st holds the result of the lookup or, when that gave a path, of the split, so this one
        // test covers both calls.
        if (st != 0 && !statusIs(st, VX_S_NOT_AVAILABLE)) {
            vxStatusCauseSet(st);
            return PUB_E_OPTION_CHAINED;
        }
        if (name.size() > 260) name.resize(260);
    }
    return siteCopyText(d->allocator, d->targetName, name);
}

// The viewer options: an empty or unreadable value leaves the option unset.
StatusCode setViewerOption(SiteDestination* d, Text name, Text value, bool applied, int32_t viewerKind) {
    // VIEWER and TEXT_VIEWER forms share d->viewer, so a later one replaces the earlier; the
    // applied viewer has a field of its own.
    SiteText& field = applied ? d->appliedViewer : d->viewer;
    siteFreeText(d->allocator, field);
    if (value.empty()) return withNames(PUB_E_BAD_OPTION, name);
    Text target;
    // Yields the kind of source and narrows target to the part of the value that names it. Zero
    // means the form was not recognised.
    int32_t kind = webViewerForm(value, siteNameEqual, &target);
    if (kind == 0) return withNames(PUB_E_VIEWER_TARGET, name);
    if (StatusCode st = siteCopyText(d->allocator, field, target)) return st;
    // An applied viewer produces no output name here, so its text and kind are enough.
    if (applied) {
        d->appliedViewerKind = kind;
        return 0;
    }
    d->viewerSourceKind = kind;
    if (viewerKind == 1) {
        d->viewerKind = 1;
        // The default name is set only when no target name has been given yet, and a target name
        // option that comes later still replaces it.
        if (!d->targetName.given()) return siteCopyText(d->allocator, d->targetName, "index.html");
        return 0;
    }
    d->viewerKind = 2;
    return textViewerTarget(d);
}

// Catches a page URL given before a separate site, list or folder option. The opposite order is
// caught in setUrlOption, so the pair is refused whichever comes first.
StatusCode conflictWithUrls(SiteDestination* d, Text name) {
    if (d->collectionUrlGiven) return withNames(PUB_E_OPTION_CONFLICT, name, "COLLECTION_URL");
    if (d->parentUrlGiven) return withNames(PUB_E_OPTION_CONFLICT, name, "PARENT_URL");
    return 0;
}

using Row = SiteOptionRow;
using D = SiteDestination;

StatusCode setSiteUrl(SiteInstance& si, D& d, Text name, Text value) {
    if (StatusCode st = conflictWithUrls(&d, name)) return st;
    // Drops one trailing '/', so the stored site has the same form as one split out of a page URL.
    if (!value.empty() && value.back() == '/') value.remove_suffix(1);
    Uri* uri = si.uriExtension->parse(si.uriExtension, kEncodingUtf8, value.data(), static_cast<int64_t>(value.size()),
                                      si.journal);
    if (!uri) return withNames(PUB_E_BAD_SITE_URL, name);
    bool web = uri->kind == kUriHttp || uri->kind == kUriHttps;
    uri->release(uri);
    if (!web) return withNames(PUB_E_BAD_URL_SCHEME, value.substr(0, value.find(':')));
    return siteCopyText(d.allocator, d.siteUrl, value);
}

StatusCode setListName(SiteInstance&, D& d, Text name, Text value) {
    if (StatusCode st = conflictWithUrls(&d, name)) return st;
    if (value.empty()) return withNames(PUB_E_BAD_OPTION, name);
    // The value is stored as it stands, without decoding, so '%' is refused along with the other
    // characters. The message names the first offender: "A?b#c" reports '?'.
    if (hasAny(value, "#?:%")) return withNames(PUB_E_BAD_FOLDER, name, firstOf(value, "#?:%"));
    return siteCopyText(d.allocator, d.listName, value);
}

StatusCode setCollectionFolder(SiteInstance&, D& d, Text name, Text value) {
    if (StatusCode st = conflictWithUrls(&d, name)) return st;
    // Tested apart from the other characters and before the trim, so a value with both a '%' and a
    // bad ending is reported for the '%'.
    if (hasAny(value, "%")) return withNames(PUB_E_BAD_FOLDER, name, "%");
    if (!trimFolder(value)) return withNames(PUB_E_BAD_OPTION_2, name);
    if (hasAny(value, "#?:")) return withNames(PUB_E_BAD_FOLDER, name, firstOf(value, "#?:"));
    return storeCollectionFolder(&d, value);
}

StatusCode setParentFolder(SiteInstance&, D& d, Text name, Text value) {
    // An empty value is accepted here, unlike for LIST_NAME, and no characters are refused; only
    // the ending is checked.
    if (StatusCode st = conflictWithUrls(&d, name)) return st;
    if (!trimFolder(value)) return withNames(PUB_E_BAD_OPTION_2, name);
    return siteCopyText(d.allocator, d.parentFolder, value);
}

// The template argument gives each of the two URL options a plain function that its table row can
// point to.
template <bool Collection>
StatusCode setPageUrl(SiteInstance& si, D& d, Text name, Text value) {
    return setUrlOption(&si, &d, name, value, Collection);
}

StatusCode setUser(SiteInstance&, D& d, Text name, Text value) {
    if (value.empty()) return withNames(PUB_E_BAD_OPTION, name);
    // The copy must come before the split, because user and domain have to point into the
    // destination's own buffer and not into the caller's value.
    if (StatusCode st = siteCopyText(d.allocator, d.userOption, value)) return st;
    splitUser(&d);
    return 0;
}

StatusCode setPassword(SiteInstance&, D& d, Text name, Text value) {
    if (value.empty()) return withNames(PUB_E_BAD_OPTION, name);
    // Overwrites the earlier password's bytes before the field is given a new value, while its
    // pointer and length still describe the old buffer.
    if (d.password.text) pubWipe(d.password.text, static_cast<size_t>(d.password.length));
    // An encoded password is decoded as the archive transports do; others pass as given.
    return arcWithDecodedPassword(value, [&](Text plain) { return siteCopyText(d.allocator, d.password, plain); });
}

StatusCode setIfExists(SiteInstance&, D& d, Text name, Text value) {
    // The accepted words come from the shared web option table, and the index found there is what
    // webIfExists turns into a mode. A negative index means an unknown word.
    int32_t word = optionWordIndex(kWebOptions[static_cast<size_t>(WebOption::ifExists)].words, value, siteNameEqual);
    if (word < 0) return withNames(PUB_E_BAD_OPTION_2, name);
    // A later IF_EXISTS takes the place of an earlier one: NOREPLACE after UPDATE refuses.
    WebIfExists mode = webIfExists(word);
    d.ifExistsGiven = 1;
    d.ifExistsUpdate = mode.update ? 1 : 0;
    d.ifExistsAny = mode.updateAny ? 1 : 0;
    return 0;
}

StatusCode setInitializeSite(SiteInstance&, D& d, Text, Text) {
    // This setter reads neither the name nor the value; being called is what turns the flag on.
    d.initializeSite = 1;
    return 0;
}

StatusCode setFileIsa(SiteInstance&, D& d, Text name, Text value) {
    int32_t used = 0, v = 0;
    // The number must use up the whole value: "12x" reads two of three characters and is refused.
    // fileIsa is written only after every check has passed.
    if (value.empty() || vxIntegerRead(value.data(), static_cast<int32_t>(value.size()), 0, &used, &v) != 0 ||
        used != static_cast<int32_t>(value.size()))
        return withNames(PUB_E_BAD_OPTION_2, name);
    d.fileIsa = v;
    return 0;
}

// Text options that refuse an empty value.
template <SiteText SiteDestination::*F>
StatusCode setText(SiteInstance&, D& d, Text name, Text value) {
    // The member pointer F picks the field, so one body serves each plain text option, and a
    // refused empty value leaves the earlier text in place.
    if (value.empty()) return withNames(PUB_E_BAD_OPTION, name);
    return siteCopyText(d.allocator, d.*F, value);
}

template <bool Applied, int32_t Kind>
StatusCode setViewer(SiteInstance&, D& d, Text name, Text value) {
    return setViewerOption(&d, name, value, Applied, Kind);
}

template <SiteText SiteDestination::*F>
bool hasText(const D& d) {
    return (d.*F).given();
}

// For flags and numbers alike, a nonzero field is what counts as given.
template <auto F>
bool hasFlag(const D& d) {
    return d.*F != 0;
}

template <int32_t Kind>
bool hasViewer(const D& d) {
    // Both viewer rows read the same viewerKind, so at most one of them reports itself as given.
    return d.viewerKind == Kind;
}

// The option record is the destination: every option stays where it is given.
constexpr std::array kRows = {
    webDestinationRow<Row>(WebOption::httpUser, setUser, hasText<&D::userOption>),
    webDestinationRow<Row>(WebOption::httpPassword, setPassword, hasText<&D::password>),
    webDestinationRow<Row>(WebOption::ifExists, setIfExists, hasFlag<&D::ifExistsGiven>),
    webDestinationRow<Row>(WebOption::viewer, setViewer<false, 1>, hasViewer<1>),
    webDestinationRow<Row>(WebOption::textViewer, setViewer<false, 2>, hasViewer<2>),
    webDestinationRow<Row>(WebOption::appliedViewer, setViewer<true, 0>, hasText<&D::appliedViewer>),
    webDestinationRow<Row>(WebOption::targetName, setText<&D::targetName>, hasText<&D::targetName>),
    webDestinationRow<Row>(WebOption::targetMimeType, setText<&D::targetMimeType>, hasText<&D::targetMimeType>),
    webDestinationRow<Row>(WebOption::collectionUrl, setPageUrl<true>, hasFlag<&D::collectionUrlGiven>),
    webDestinationRow<Row>(WebOption::parentUrl, setPageUrl<false>, hasFlag<&D::parentUrlGiven>),
    webAcceptedRow<Row>(WebOption::archiveFullPath),
    webAcceptedRow<Row>(WebOption::generatedName),
    Row::destination("SITE_URL", OptionKind::url, setSiteUrl, hasText<&D::siteUrl>),
    Row::destination("LIST_NAME", OptionKind::text, setListName, hasText<&D::listName>),
    Row::destination("COLLECTION_FOLDER", OptionKind::text, setCollectionFolder, hasText<&D::collectionFolder>),
    Row::destination("PARENT_FOLDER", OptionKind::text, setParentFolder, hasText<&D::parentFolder>),
    Row::destination("INITIALIZE_SITE", OptionKind::flag, setInitializeSite, hasFlag<&D::initializeSite>),
    Row::destination("FILE_ISA", OptionKind::integer, setFileIsa, hasFlag<&D::fileIsa>),
    Row::destination("DEBUG_FILE", OptionKind::text, setText<&D::debugFile>, hasText<&D::debugFile>),
};
// The table is constexpr, so a repeated name stops the build rather than hiding a row at run time.
static_assert(optionRowsSound(kRows), "an option name is used twice");
// A web option added to the shared table must also get a row here, or the build stops.
static_assert(optionTableHasWebRows(kRows), "a shared web option has no row");

}  // namespace

StatusCode siteputSetOption(void* instance, void** destination, const char* name, int32_t nameLength,
                            const char* value, int32_t valueLength) {
    auto* si = static_cast<SiteInstance*>(instance);
    if (!si || !destination || !name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    auto* d = static_cast<SiteDestination*>(*destination);
    if (!d) {
        // The record is made before the option name is looked up, and handed to the caller at
        // once. Even when this first option is refused, the caller then holds a destination and
        // has to release it with siteputFreeDestination.
        d = static_cast<SiteDestination*>(pubAlloc(si->allocator, sizeof(SiteDestination), 0x2002));
        if (!d) return VX_E_NOMEM;
        // The memory is raw until this point. The empty braces give each field its starting value,
        // which the given() tests and flags rely on, and the allocator must follow before any
        // setter copies text.
        d = new (d) SiteDestination{};
        d->allocator = si->allocator;
        *destination = d;
    }
    // A null value or a length of zero or less becomes an empty text, and each setter decides for
    // itself whether that is allowed.
    Text v = value && valueLength > 0 ? Text(value, static_cast<size_t>(valueLength)) : Text();
    Text n(name, static_cast<size_t>(nameLength));
    const SiteOptionRow* row = findOptionRow(kRows, n, siteNameEqual);
    // A name without a row is reported as not supported, with no message insertions set here.
    return row ? row->apply(*si, *d, n, v) : VX_E_NOT_SUPPORTED;
}

// The span refers to the constant table itself, so it stays valid for the whole run and nothing
// has to be freed.
std::span<const SiteOptionRow> siteOptionRows() { return kRows; }
