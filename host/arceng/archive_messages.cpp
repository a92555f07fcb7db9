// Texts of the statuses of the archive engine and the archive access library.
#include "common/contract/archive_engine.h"
#include "common/status.h"
#include "host/core/host.h"

namespace {

// Pairs each status with its text. The numbers after the percent signs are argument positions, not
// reading order: the trailing-bytes note prints %2 first, yet its arguments are archive, byte
// count and offset. Two PUB_E_ texts use %2 without %1, so their value must stay the second
// argument. Limits such as 65,536 entries, 4 GiB, 256 MiB and 16 levels are plain words here and
// must be edited along with the checks that enforce them. The NOTE: prefix is part of the text
// itself.
const qelhost::MessageText kArchiveMessages[] = {
    {ARC_E_BAD_ARCHIVE, "The file is not a zip archive, or it is damaged."},
    {ARC_E_MEMBER_ABSENT, "The archive has no member of that name."},
    {ARC_E_BAD_NAME, "The archive member name is not allowed (absolute, an empty, \".\" or \"..\" folder, a backslash, a control character, or a part longer than 255 bytes)."},
    {ARC_E_DUPLICATE, "The archive already holds a member named \"%1\": two entries would be stored under that one name."},
    {ARC_E_WRONG_MODE, "The archive or member is not open for this operation."},
    {ARC_E_MEMBER_OPEN, "Another archive member is still being written."},
    {ARC_E_TEXT_TOO_LONG, "The member comment or extra text is too long for the archive."},
    {ARC_E_DATA, "The archive member's data is damaged."},
    {ARC_E_MEMBER_UNREADABLE, "The archive member cannot be read."},
    {ARC_E_TOO_MANY_OPEN, "Too many open files."},
    {ARC_E_TOO_MANY_MEMBERS, "The archive lists more members than there is memory for."},
    {ARC_N_TRAILING_BYTES, "NOTE: %2 bytes follow the end record of the archive %1 (at offset %3); they are not part of the archive and were not read."},
    {ARC_N_LEADING_BYTES, "NOTE: %2 bytes lie before the archive %1 that its offsets do not count (extra bytes at its beginning, such as a self-extracting stub); they were not read."},
    {ARC_E_NESTED_TOO_MANY, "The packages nested in the package hold more than 65,536 entries, every level together; the rest are not read."},
    {ARC_E_NESTED_TOO_LARGE, "The packages nested in the package take more than 4 GiB, every level together; the rest are not read."},
    {ARC_E_TEXT_MEMORY, "The package's texts would take more than 256 MiB of memory (the abstracts, references, names, descriptions, properties and directories of the package and of every package nested in it, each counted with its copies); the rest are not read."},
    {ARC_E_NESTED_TOO_DEEP, "The package nests packages more than 16 levels deep; the deeper ones are not read."},
    {ARC_E_NOT_AVAILABLE, "Archive locations of this kind (%1) are not available in this host."},
    {PUB_E_BAD_UUID, "The UUID option must be 36 hexadecimal digits in groups of 8, 4, 4, 4 and 12."},
    {PUB_E_BAD_URL_SCHEME, "The URL scheme %2 is not one this location takes."},
    {PUB_E_REMOTE_NOT_ARCHIVE, "What %2 holds is not a package archive (a zip file), or it is damaged."},
    {PUB_E_ARCHIVE_PATH, "The archive location names another machine."},
    {PUB_E_ARCHIVE_NAME, "The archive name %1 must be a file name: no folder separator, and not \".\" or \"..\"."},
    {PUB_E_FTP, "The FTP location does not name a file."},
    {PUB_N_GENERATED_NAME, "NOTE: The package archive was given the generated name %1."},
    {TRAQ_E_BAD_HANDLE, "The resource handle is not known to the session resource tracker."},
    {TRAQ_E_NOPOOL, "The session resource tracker could not be set up."},
    {TRAQ_E_OWNER_MISMATCH, "The resource belongs to owner %1."},
    {VX_E_PASSWORD_DECODE, "The encoded password could not be decoded."},
    {PUB_E_META_LOCATION, "The metadata server location is not valid."},
    {PUB_E_META_REPOSITORY, "The repository of the metadata server location was not found."},
    {PUB_E_META_OBJECT_PATH, "The object path of the metadata server location was not found."},
    {PUB_E_META_ATTRIBUTE, "An attribute of the metadata server object could not be read."},
    {PUB_E_META_ASSOCIATION, "An association of the metadata server object could not be followed."},
    {PUB_E_META_CONNECTION, "No connection to the metadata server."},
    {PUB_E_META_REQUEST, "The request to the metadata server failed."},
};
// Constructing this object is what hands the table over; nothing else in the file refers to it, so
// it must not be removed as unused. It has to stay below the table, since objects in one file are
// initialized in the order they are defined. Between separate source files that order is not
// fixed, so initializers elsewhere cannot count on these texts being present yet. A new status
// needs only a new row, because the whole array is passed.
qelhost::MessageRegistrar g_archiveMessages{kArchiveMessages};

}  // namespace
