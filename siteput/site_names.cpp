// The names a SharePoint list takes for its files and folders, checked before anything is
// sent: a name the server would refuse at its upload is otherwise found after the staging
// folder was made and half the package went. So is what a document cannot hold.
#include <string>
#include "common/host_services.h"
#include "common/name_rules.h"
#include "siteput/siteput_internal.h"
#include "webio/swap_record.h"

namespace {

// A file or folder name holds at most this many characters (UTF-16 units, as the server counts).
constexpr size_t kLeafLimit = 128;
// The characters no name may hold.
constexpr std::string_view kRefused = "~\"#%&*:<>?/\\{|}";

size_t utf16Units(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xc0) == 0x80) continue;   // a continuation byte
        units += c >= 0xf0 ? 2 : 1;         // beyond the basic plane: a surrogate pair
    }
    return units;
}

// The name rule first (what every transport refuses), then what a SharePoint list refuses besides.
std::string problem(std::string_view name, size_t limit) {
    if (std::string why = pubNameRuleFault(name); !why.empty()) return why;
    for (unsigned char c : name) {
        if (kRefused.find(static_cast<char>(c)) != std::string_view::npos)
            return std::string("it holds '") + static_cast<char>(c) + "', which no name in a SharePoint list may hold";
    }
    if (name.front() == '.') return "it begins with '.'";
    if (name.back() == '.') return "it ends with '.'";
    if (name.find("..") != std::string_view::npos) return "it holds two periods in a row";
    if (name.front() == ' ' || name.back() == ' ') return "it begins or ends with a blank";
    if (utf16Units(name) > limit)
        return "it is longer than " + std::to_string(limit) + " characters" +
               (limit < kLeafLimit ? ", the most a name can have that is written beside the package while it is "
                                     "replaced (SharePoint takes " + std::to_string(kLeafLimit) + ")"
                                   : std::string());
    return {};
}

StatusCode refused(std::string_view name, const std::string& why) {
    Insertion ins[2] = {insText(name.data(), static_cast<int64_t>(name.size())),
                        insText(why.data(), static_cast<int64_t>(why.size()))};
    if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
    return PUB_E_SITE_NAME;
}

std::string_view view(const char* text, int32_t length) {
    return text && length > 0 ? std::string_view(text, static_cast<size_t>(length)) : std::string_view();
}

StatusCode checkPiece(const HtmlPiece& p) {
    if (p.pathLength == 0) return 0;
    if (p.url && p.urlLength > 0) return siteputCheckName(view(p.url, p.urlLength));
    EntryFileFields f{};
    f.path = p.path;
    f.pathLength = p.pathLength;
    f.sourceKind = p.sourceKind;
    std::string name;
    if (StatusCode st = siteputFileItemName(f, &name)) return st;
    return name.empty() ? 0 : siteputCheckName(name);
}

StatusCode checkEntry(const PublishEntry* e);

StatusCode checkEntries(const PublishPackage* p) {
    for (const PublishEntry* e = p ? p->firstEntry : nullptr; e; e = e->next)
        if (StatusCode st = checkEntry(e)) return st;
    return 0;
}

StatusCode checkEntry(const PublishEntry* e) {
    std::string name;
    switch (entryKindOf(e->kind)) {
        case ENTRY_PACKAGE:
            if (e->nested.name && e->nested.nameLength > 0)
                if (StatusCode st = siteputCheckName(view(e->nested.name, e->nested.nameLength))) return st;
            return checkEntries(e->nested.package);
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE:
            if (StatusCode st = siteputFileItemName(e->file, &name)) return st;
            return name.empty() ? 0 : siteputCheckName(name);
        case ENTRY_VIEWER: {
            EntryFileFields f{};
            f.path = e->viewer.path;
            f.pathLength = e->viewer.pathLength;
            f.sourceKind = e->viewer.sourceKind;
            if (StatusCode st = siteputFileItemName(f, &name)) return st;
            return name.empty() ? 0 : siteputCheckName(name);
        }
        case ENTRY_HTML: {
            const EntryHtmlSetFields& h = e->html;
            if (h.setName && h.setNameLength > 0)
                if (StatusCode st = siteputCheckName(view(h.setName, h.setNameLength))) return st;
            for (int32_t i = 0; i < h.bodyCount && h.bodies; ++i)
                if (h.bodies[i])
                    if (StatusCode st = checkPiece(*h.bodies[i])) return st;
            for (const HtmlPiece* p : {&h.frame, &h.contents, &h.pages})
                if (StatusCode st = checkPiece(*p)) return st;
            for (int32_t i = 0; i < h.framesetCount && h.framesets; ++i)
                if (h.framesets[i])
                    if (StatusCode st = checkPiece(h.framesets[i]->piece)) return st;
            return 0;
        }
        // Names of members and data sets are the host's names; references' are generated.
        case ENTRY_DATASET: return siteputCheckDataSetOptions(e);
        case ENTRY_MDDB:
        case ENTRY_DMDB:
        case ENTRY_FDB:
        case ENTRY_VIEW:
        case ENTRY_REFERENCE:
        case ENTRY_CATALOG: return 0;
    }
    return 0;
}

}  // namespace

std::string siteputNameProblem(std::string_view name) { return problem(name, kLeafLimit); }

StatusCode siteputCheckName(std::string_view name) {
    std::string why = problem(name, kLeafLimit);
    return why.empty() ? 0 : refused(name, why);
}

StatusCode siteputCheckStagedName(std::string_view name) {
    // The staging and the package moved aside carry the name after a word and a token.
    const size_t beside = std::string_view(swaprec::kSiteWords.staging).size() + swaprec::kTokenDigits + 1;
    std::string why = problem(name, kLeafLimit - beside);
    return why.empty() ? 0 : refused(name, why);
}

StatusCode siteputCheckPackageNames(const PublishPackage* package) { return checkEntries(package); }
