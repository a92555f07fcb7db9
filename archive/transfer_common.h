// Helpers shared by the FTP and HTTP(S) transfer of archives and the metadata-server side.
#pragma once
#include <string>
#include <string_view>
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"
#include "common/services/data_types.h"
#include "common/services/net_types.h"

namespace arcnet {

constexpr char kFtpEngine[9] = "FTP     ";
constexpr int32_t kDefaultChunk = 8092;

// Journals a failure (severity 4) with optional insertions; returns the journal's failure status.
StatusCode journalled(ArchiveState* s, StatusCode status, std::initializer_list<Insertion> ins = {});
// PUB_E_HTTP_REQUEST with the label, the HTTP status and its text; the journal's failure status.
StatusCode reportHttpStatus(ArchiveState* s, HttpRequest* request, const char* label, int32_t httpStatus);

// A pool text of the URI extension, freed with length + 1.
void freeUriText(ArchiveState* s, void* text, int64_t length);
// Session-encoded text to UTF-16.
StatusCode toUtf16(std::string_view text, std::u16string& out);
// A URI part in the session encoding: unescaped except `keep` (null: not unescaped).
StatusCode uriPart(ArchiveState* s, Uri* uri, const UriText& part, const char* keep, std::string& out);
// The URI's text in the session encoding.
StatusCode uriText(ArchiveState* s, Uri* uri, std::string& out);
bool endsWithQpk(std::string_view text);
bool hasLineBreakOrNul(std::string_view text);

// Moves login i of the state into the user and password texts (the array slots are cleared).
StatusCode takeLogin(ArchiveState* s, int32_t i, ArcText* user, ArcText* password);

}  // namespace arcnet

namespace arcnet {
// The URL an archive is copied to or from: the location's path (unescaped but for `keep`),
// with '/', the file name and ".qpk" (withName) or just ".qpk" appended, on the location's
// scheme, host and port. Never carries user information.
StatusCode buildTarget(ArchiveState* s, const char* keep, bool withName, Uri** out);
// Removes the local temporary copy of a remote archive and clears the state's fileref.
void removeLocalCopy(ArchiveState* s);
// Closes an archive the state still holds.
void closeArchive(ArchiveState* s);
}  // namespace arcnet
