// Hooks between the local archive library and its network side (URI extension, FTP and HTTP
// transfer, metadata-server locations and registration).
//
// The URI hooks and the network extensions are over vxeuri and vxitcp (archive/archive_uri.cpp);
// FTP and HTTP(S) transfer is in archive/transfer_*.cpp, metadata-server locations in
// archive/metadata_*.cpp and registration in archive/register_archive.cpp.
#pragma once
#include <cstdint>
#include "archive/archive_state.h"

// ---- URI hooks (archive/archive_uri.cpp) ----
// Parses a location text. Not a URL (no scheme, or a one-letter drive prefix): 0 with *out null.
// Otherwise 0 with the URI and its kind (kUriKind...); any other kind number for a scheme the
// library does not handle. A text that looks like a URL but does not parse: a failure status.
StatusCode arcUriParse(ArchiveShared* block, const char* text, int32_t length, Uri** out, int32_t* kind);
// Releases a URI from arcUriParse; null does nothing.
void arcUriRelease(Uri* uri);
// The URI's path, percent-decoded, in the session encoding, as a state text.
StatusCode arcUriPath(ArchiveState* state, Uri* uri, ArcText* out);
// 0 when the URI names no host, the loopback host or this machine under another name;
// PUB_E_ARCHIVE_PATH when it names another machine; PUB_E_ARCHIVE_PATH_CHAINED when the lookup
// failed (cause set).
StatusCode arcUriHostIsLocal(ArchiveState* state, Uri* uri);
// A file URL of the same host as the URI, with the given physical path, as a state text.
StatusCode arcUriFileUrl(ArchiveState* state, Uri* uri, const char* path, int32_t length, ArcText* out);

// ---- Network extensions (archive/archive_uri.cpp) ----
// Makes sure vxitcp, vxhttp with its client and vxexml are loaded into the block; idempotent.
StatusCode arcLoadNetExtensions(ArchiveShared* block);

// ---- FTP and HTTP(S) locations (archive/transfer_ftp.cpp, archive/transfer_http.cpp) ----
StatusCode arcOpenFtpLocation(ArchiveState* state);
StatusCode arcOpenHttpLocation(ArchiveState* state);
StatusCode arcFinishFtp(ArchiveState* state);
StatusCode arcFinishHttp(ArchiveState* state);

// ---- Metadata-server locations and registration (archive/metadata_location.cpp,
// archive/register_archive.cpp) ----
StatusCode arcOpenMetadataLocation(ArchiveState* state);
StatusCode arcFinishMetadata(ArchiveState* state, void* publishRequest);
// Releases a metadata location record of the state (connection, texts, the record); null does
// nothing. Called by arcFreeStateContents.
void arcReleaseMetadataLocation(ArchiveState* state);
