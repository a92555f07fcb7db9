// Statuses of the SharePoint publishing transport (message set 659).
#pragma once
#include "archive/archive_state.h"   // PUB_E_BAD_URL_SCHEME
#include "common/status.h"

constexpr StatusCode PUB_E_EXISTS_NOREPLACE = 0x80149961u;     // folder or document exists, no replace
constexpr StatusCode PUB_E_NO_NAME_OPTION = 0x80149963u;       // archive mode without a NAME option
constexpr StatusCode PUB_E_NO_PROPERTIES = 0x80149982u;        // UPDATE on a folder without QELposition
constexpr StatusCode PUB_E_BOTH_FOLDERS = 0x8014998fu;         // PARENT_FOLDER and COLLECTION_FOLDER
constexpr StatusCode PUB_E_SITE_CONTENT_TYPES = 0x80149990u;   // GetContentTypes
constexpr StatusCode PUB_E_SITE_LIST_TYPES = 0x80149991u;      // GetListContentTypes
constexpr StatusCode PUB_E_SITE_COLUMNS = 0x80149992u;         // UpdateColumns
constexpr StatusCode PUB_E_SITE_CREATE_TYPE = 0x80149993u;     // CreateContentType
constexpr StatusCode PUB_E_SITE_APPLY_TYPE = 0x80149994u;      // ApplyContentTypeToList
constexpr StatusCode PUB_E_SITE_FOLDER = 0x80149995u;          // collection folder creation
constexpr StatusCode PUB_E_SITE_DELETE = 0x80149996u;          // deleting an item or folder
constexpr StatusCode PUB_E_SITE_HTML_FOLDER = 0x80149997u;     // HTML-set folder
constexpr StatusCode PUB_E_SITE_UPLOAD = 0x80149998u;          // CopyIntoItems
constexpr StatusCode PUB_E_NO_SITE_URL = 0x8014999cu;          // no SITE_URL
constexpr StatusCode PUB_E_NO_LIST = 0x8014999eu;              // no LIST_NAME
constexpr StatusCode PUB_E_NO_FOLDER = 0x801499a0u;            // no folder option
constexpr StatusCode PUB_E_OPTION_CONFLICT = 0x801499a1u;      // two options that exclude each other
constexpr StatusCode PUB_E_SITE_9A9 = 0x801499a9u;             // folder creation: reply code 0x81020014
constexpr StatusCode PUB_E_BAD_OPTION = 0x801499adu;           // option without a value
constexpr StatusCode PUB_E_BAD_OPTION_2 = 0x801499aeu;         // option with a bad value
constexpr StatusCode PUB_E_URL_NO_LIST = 0x801499afu;          // URL without a list
constexpr StatusCode PUB_E_BAD_SITE_URL = 0x801499b0u;
constexpr StatusCode PUB_E_BAD_COLLECTION_URL = 0x801499b1u;
constexpr StatusCode PUB_E_BAD_PARENT_URL = 0x801499b2u;
constexpr StatusCode PUB_E_SITE_9B3 = 0x801499b3u;             // folder creation: reply code 0x8107026F
constexpr StatusCode PUB_E_BAD_FOLDER = 0x801499b6u;           // a folder or list name with a bad character
constexpr StatusCode PUB_E_URL_NO_FOLDER = 0x801499b7u;        // COLLECTION_URL without a folder
constexpr StatusCode PUB_E_ARCHIVE_UPDATE = 0x801499b8u;       // archive mode with IF_EXISTS=UPDATE
constexpr StatusCode PUB_E_BOTH_URLS = 0x8014989au;            // COLLECTION_URL and PARENT_URL
constexpr StatusCode PUB_E_VIEWER_TARGET = 0x80149869u;        // viewer option without FILENAME:/FILEREF:
constexpr StatusCode PUB_E_OPTION_CHAINED = 0xc014989eu;       // an option failed for a cause set before
constexpr StatusCode PUB_E_DESTINATIONS_FAILED_SITE = 0xc01499a8u;  // every destination failed
// Our own: replacing and updating packages whole.
constexpr StatusCode PUB_E_SITE_NOT_A_PACKAGE = 0x80149a42u;   // the item to replace is not one of ours
constexpr StatusCode PUB_E_SITE_CONFLICT = 0x80149a58u;        // another publisher changed the item meanwhile
constexpr StatusCode PUB_E_SITE_UPDATE_ITEM = 0x80149a59u;     // an item could not be changed or renamed
constexpr StatusCode PUB_E_SITE_PARTLY_UPDATED = 0x80149a5au;  // an update stopped part-way
constexpr StatusCode PUB_W_SITE_LEFT_BEHIND = 0x00149a5bu;     // a staged or set-aside item stayed
constexpr StatusCode PUB_W_SITE_NOT_PUT_BACK = 0x00149a5cu;    // the previous package stayed set aside

// Notes (set 659, no error bit).
constexpr StatusCode PUB_N_SITE_READY = 0x001499aau;           // 426: site and list already set up
constexpr StatusCode PUB_N_SITE_CREATED = 0x001499abu;         // 427: columns and types created
constexpr StatusCode PUB_N_SITE_APPLIED = 0x001499acu;         // 428: types applied to the list
constexpr StatusCode PUB_N_DESTINATION_FAILED = 0x001499a7u;   // 423: a destination failed, went on
constexpr StatusCode PUB_N_ARCHIVE_IN_FOLDER = 0x00149960u;    // 352: archive stored in COLLECTION_FOLDER

// Body producer and handler statuses.
constexpr StatusCode PUB_CB_BAD_DATA = 0x803fc003u;
constexpr StatusCode PUB_CB_ABORT = 0x807fc605u;
