// Statuses of the archive access library that the host and the transports show and test
// (set 659 unless said).
#pragma once
#include "common/host_service_types.h"

constexpr StatusCode PUB_E_BAD_UUID = 0x801498b3u;
constexpr StatusCode PUB_E_BAD_URL_SCHEME = 0x80149986u;
constexpr StatusCode PUB_E_ARCHIVE_PATH = 0x801498acu;
constexpr StatusCode PUB_E_ARCHIVE_PATH_CHAINED = 0xc01498acu;
constexpr StatusCode PUB_E_FTP = 0x801498aau;
constexpr StatusCode PUB_N_GENERATED_NAME = 0x00149851u;          // note 659/81: the generated archive name
constexpr StatusCode TRAQ_E_BAD_HANDLE = 0x80066907u;
constexpr StatusCode TRAQ_E_NOPOOL = 0x80066908u;
constexpr StatusCode TRAQ_E_OWNER_MISMATCH = 0x80066909u;
constexpr StatusCode VX_E_PASSWORD_DECODE = 0x80172109u;
// Our own: the location needs a part of the library that is not built into this host.
constexpr StatusCode ARC_E_NOT_AVAILABLE = 0x80149ff0u;
// Our own: a NAME that holds a folder separator or is a dot segment would put the archive
// outside the folder its PATH names.
constexpr StatusCode PUB_E_ARCHIVE_NAME = 0x80149fe0u;
// Our own: what a remote (ftp, http, https) location gave is no archive (an HTML page, a cut
// file): named by its URL, never by the temporary file it was fetched into.
constexpr StatusCode PUB_E_REMOTE_NOT_ARCHIVE = 0x80149fe1u;

// A package opened without some of its members (each one was reported).
constexpr StatusCode PUB_W_ENTRIES_SKIPPED = 0x00149fd1u;

// Metadata-server locations.
constexpr StatusCode PUB_E_META_LOCATION = 0x80149957u;
constexpr StatusCode PUB_E_META_REPOSITORY = 0x8014995au;
constexpr StatusCode PUB_E_META_OBJECT_PATH = 0x80149968u;
constexpr StatusCode PUB_E_META_ATTRIBUTE = 0x80149969u;
constexpr StatusCode PUB_E_META_ASSOCIATION = 0x8014996au;
constexpr StatusCode PUB_E_META_CONNECTION = 0x8014996bu;
constexpr StatusCode PUB_E_META_REQUEST = 0x80149970u;
