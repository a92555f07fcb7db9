// Body records of the HTTP transfer of archives.
#pragma once
#include <cstdint>
#include "common/status.h"

struct HostFile;

// The GET sink: writes the body into the local archive file in pieces of at most `chunk`.
struct ArcHttpGetSink {
    StatusCode (*sink)(void* record, const void* data, int64_t length, uint8_t final);
    HostFile* file;        // closed and cleared by the final call
    int32_t chunk;         // the local file's record length (8092 when 0)
    StatusCode failure;    // the real status behind PUB_E_HTTP_BODY
};

// The PUT producer: hands out the local archive file block by block, and keeps a digest of what
// it handed out (for a read-back when the PUT's answer is lost).
struct ArcFileProducer {
    StatusCode (*produce)(void* record, const void** data, int64_t* length);
    HostFile* file;
    int32_t chunk;         // block size of the local file (8092 when 0)
    StatusCode failure;    // the real status behind PUB_E_HTTP_BODY
    char* buffer;          // chunk bytes
    uint64_t digest;       // of the bytes handed out (pubByteDigest, from kByteDigestStart)
    int64_t handed;        // their number
};

StatusCode arcHttpGetToFile(void* record, const void* data, int64_t length, uint8_t final);
StatusCode arcReadFileBody(void* record, const void** data, int64_t* length);
