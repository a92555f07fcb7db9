// The property set of a package published to WebDAV: every package and entry property lives as
// a dead property of its resource, in one namespace of our own. The publishing transport writes
// it and the retrieval transport reads it back; both take the names and value forms from here.
//
// Properties are matched by namespace URI and local name, never by prefix. A value that is a
// quoted text (description, abstract, MIME type, CSV separator) carries one pair of enclosing
// quotes: the double quote, or the apostrophe when the text holds a double quote. A flag
// property (csvNoLabels, htmlset, body, ...) carries the value "1": some servers drop empty
// properties; a reader takes its presence and ignores its value.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "common/contract/kind_words.h"

namespace davprop {

// The package namespace (35 characters) and the prefix the writer declares for it.
inline constexpr std::string_view kNamespace = "http://qel.example.org/ns/package/1";
static_assert(kNamespace.size() == 35);
inline constexpr std::string_view kPrefix = "qel";
inline constexpr std::string_view kDavNamespace = "DAV:";

// Local names.
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kPosition = "position";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kCreation = "creationDatetime";
inline constexpr std::string_view kCreationNumeric = "creationDatetimeNumeric";
inline constexpr std::string_view kExpiration = "expirationDatetime";
inline constexpr std::string_view kExpirationNumeric = "expirationDatetimeNumeric";
inline constexpr std::string_view kAbstract = "abstract";
inline constexpr std::string_view kPublisherUri = "publisherURI";
inline constexpr std::string_view kPublisherAlias = "publisherAlias";
inline constexpr std::string_view kHtmlLooseSet = "htmllooseset";
inline constexpr std::string_view kMaximumLength = "maximumLength";
inline constexpr std::string_view kEncoding = "encoding";
inline constexpr std::string_view kMimeType = "mimeType";
inline constexpr std::string_view kViewer = "viewer";
inline constexpr std::string_view kEncodingOffset = "encodingOffset";
inline constexpr std::string_view kObservations = "observations";
inline constexpr std::string_view kCsvSeparator = "csvSeparator";
inline constexpr std::string_view kCsvNoVariableNames = "csvNoVariableNames";
inline constexpr std::string_view kCsvNoLabels = "csvNoLabels";
inline constexpr std::string_view kCsvUtf8 = "csvUTF8";
inline constexpr std::string_view kHtmlSet = "htmlset";
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kFrame = "frame";
inline constexpr std::string_view kContents = "contents";
inline constexpr std::string_view kPages = "pages";
inline constexpr std::string_view kFrameset = "frameset";
inline constexpr std::string_view kReferenceType = "referenceType";
// What makes a package whole, written last: on a package collection "<members> <token>" (its
// typed member resources), on an archive resource "<bytes> <token>"; the token is one publish's
// own, so a reader can tell one package from the one that replaced it. A collection still being
// written carries kIncomplete (the writer's token) instead. A package collection with neither
// was written before these marks and reads as it always did.
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kIncomplete = "incomplete";
// On a staging (the package being written beside the URL it is to take): the writer's lease
// (webio/swap_record.h), renewed while it works, so that a later writer or reader can tell a
// live writer from one that stopped. It goes with the package to the URL; readers ignore it.
inline constexpr std::string_view kLease = "lease";
// On the staging of an update (a copy of the package it is to take the place of): that update's
// token, so that a reader who finds the URL empty once the package was moved aside can say an
// update was interrupted. It goes with the package to the URL; readers ignore it.
inline constexpr std::string_view kStagedUpdate = "stagedUpdate";

// The names of the name/value properties in the order they were given, blank-separated (local
// names): a server lists properties in an order of its own. Without it (a package written
// before it was kept) they read in the server's order.
inline constexpr std::string_view kNameValueOrder = "nameValueOrder";

// Every name of the vocabulary, for readers and for removing what a replaced resource kept.
inline constexpr std::string_view kAllNames[] = {
    kVersion, kPosition, kType, kDescription, kCreation, kCreationNumeric, kExpiration, kExpirationNumeric,
    kAbstract, kPublisherUri, kPublisherAlias, kHtmlLooseSet, kMaximumLength, kEncoding, kMimeType, kViewer,
    kEncodingOffset, kObservations, kCsvSeparator, kCsvNoVariableNames, kCsvNoLabels, kCsvUtf8, kHtmlSet,
    kBody, kFrame, kContents, kPages, kFrameset, kReferenceType, kComplete, kIncomplete, kLease, kStagedUpdate,
    kNameValueOrder};

// Values of qel:type: a package collection's, a package archive resource's; an entry's is the
// word of its kind (common/contract/kind_words.h), a data set sent as CSV taking a binary file's.
inline constexpr std::string_view kTypePackage = entryKindWord(ENTRY_PACKAGE);
inline constexpr std::string_view kTypeArchive = "binarypackage";

// qel:viewer values; the value of a flag property.
inline constexpr std::string_view kViewerHtml = "html";
inline constexpr std::string_view kViewerText = "text";
inline constexpr std::string_view kFlagValue = "1";

// The package's own version on its collection.
inline constexpr int kPackageVersion = 2;

// The completion mark: a count and the publish's token.
inline std::string completeMark(int64_t count, std::string_view token) {
    return std::to_string(count) + " " + std::string(token);
}
// The count of a completion mark; false when the text is not one.
inline bool markCount(std::string_view mark, int64_t* count) {
    size_t blank = mark.find(' ');
    std::string_view digits = mark.substr(0, blank);
    if (digits.empty() || digits.size() > 15 || blank == std::string_view::npos || blank + 1 >= mark.size()) return false;
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *count = n;
    return true;
}

inline char quoteFor(std::string_view text) { return text.find('"') == std::string_view::npos ? '"' : '\''; }

inline std::string quoted(std::string_view text) {
    char q = quoteFor(text);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(q);
    out.append(text);
    out.push_back(q);
    return out;
}

// A quoted value without its enclosing quotes; an unquoted value as it stands.
inline std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace davprop

// The flag words handed to the XML extension with a request body.
namespace davflag {
constexpr uint32_t kPropertyUpdate = 0xa8000000u;   // a PROPPATCH
constexpr uint32_t kAllProp = 0xa4000000u;          // the PROPFIND that asks for every property
constexpr uint32_t kDocument = 0xa0000000u;         // every other body: a PROPFIND naming its properties, a lock
}  // namespace davflag
