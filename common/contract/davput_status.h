// Statuses of the WebDAV publishing transport (message set 659).
#pragma once
#include "common/status.h"

constexpr StatusCode PUB_E_NAME_VALUE_COUNT = 0x80149839u;    // empty value for a text option
constexpr StatusCode PUB_E_VIEWER_TARGET = 0x80149869u;       // viewer option not FILENAME: or FILEREF:
constexpr StatusCode PUB_E_COLLECTION_URL_MISSING = 0x80149894u;   // neither COLLECTION_URL nor PARENT_URL
constexpr StatusCode PUB_E_IF_EXISTS_CONFLICT = 0x8014989au;  // both COLLECTION_URL and PARENT_URL
constexpr StatusCode PUB_E_BODY_READ = 0x801498aeu;           // a body writer failed
constexpr StatusCode PUB_W_DAV_DELETE_RETRY = 0x001498b5u;    // a created collection could not be removed
constexpr StatusCode PUB_E_LOCATION_KIND = 0x8014992eu;
constexpr StatusCode PUB_E_LOCATION_URL = 0x80149937u;        // location without a collection path
constexpr StatusCode PUB_W_NO_LOCATION_ITEMS = 0x0014995cu;
constexpr StatusCode PUB_E_EXISTS_NOREPLACE = 0x80149961u;
constexpr StatusCode PUB_E_NO_NAME_OPTION = 0x80149963u;
constexpr StatusCode PUB_E_DAV_UPDATE = 0x80149964u;          // archive mode with an update IF_EXISTS
constexpr StatusCode PUB_E_DAV_NAME = 0x8014997eu;            // namespace declaration without one value
constexpr StatusCode PUB_E_REFERENCE = 0x80149981u;           // no free reference name
constexpr StatusCode PUB_E_NO_PROPERTIES = 0x80149982u;       // update: no package property found
constexpr StatusCode PUB_W_DAV_983 = 0x00149983u;             // unknown encoding name
constexpr StatusCode PUB_E_DAV_PATH = 0x80149984u;            // namespace prefix ending in '*'
constexpr StatusCode PUB_E_DAV_PROPERTY = 0xc0149985u;        // property name refused
constexpr StatusCode PUB_E_DAV_PROPPATCH = 0x801499b9u;       // a property was not stored
constexpr StatusCode PUB_E_HTTP_STATUS_URL = 0x807fc602u;     // DELETE of an existing collection refused
constexpr StatusCode PUB_E_DAV_MKCOL_REFUSED = 0x807fc603u;   // MKCOL answered 403 or 409
constexpr StatusCode PUB_E_OPTION_CHAINED = 0xc014989eu;
// Our own: the URL to be replaced or updated holds something that is not one of our packages.
constexpr StatusCode PUB_E_NOT_A_PACKAGE = 0x80149a42u;
// Our own: another writer holds the lock of the URL; nothing was changed.
constexpr StatusCode PUB_E_DAV_LOCKED = 0x80149a51u;
// Our own: another writer changed or created what the URL holds while this publish ran; this
// one left it as that writer wrote it.
constexpr StatusCode PUB_E_DAV_CHANGED = 0x80149a52u;
// Our own: the new package could not be moved into place nor the old one moved back.
constexpr StatusCode PUB_E_DAV_NOT_IN_PLACE = 0x80149a53u;
// Our own warnings: the replaced package could not be removed from where it was moved; the lock
// taken for the publish could not be released (it ends by its timeout).
constexpr StatusCode PUB_W_DAV_OLD_LEFT = 0x00149a54u;
constexpr StatusCode PUB_W_DAV_LOCK_LEFT = 0x00149a55u;
