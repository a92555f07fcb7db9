// The host file and fileref operations the writers use, in one place.
#pragma once
#include <cstdint>
#include <string>
#include "common/host_objects.h"
#include "common/services/core_types.h"
#include "common/services/data_types.h"

// A file being copied into the archive. Text files are read as raw blocks and split into lines
// here, so a line of any length comes out whole (no record length cuts it).
class ZipputSourceFile {
public:
    ZipputSourceFile() = default;
    ~ZipputSourceFile() { close(); }
    ZipputSourceFile(const ZipputSourceFile&) = delete;
    ZipputSourceFile& operator=(const ZipputSourceFile&) = delete;

    // Opens the file a fileref names (8 characters) for reading in blocks of blockSize bytes.
    StatusCode open(const char* fileref8, HostSession* session, int32_t blockSize);
    // The file's record length (0 when it gives none) and its file name, from the host's file
    // information; VX_S_NOT_AVAILABLE when the host has neither item 5 nor item 20.
    StatusCode info(int32_t* recordLength, std::string* fileName);
    // The file's size in bytes from the host's file information (0 when it gives none).
    int64_t size();
    // Next block: 0 with the bytes; VX_S_END_OF_DATA at the end.
    StatusCode readBlock(std::string& block);
    // Next text line without its line end (LF or CR LF): 0; VX_S_END_OF_DATA at the end.
    StatusCode readLine(std::string& line);
    void close();

private:
    HostFile* file_ = nullptr;
    char fileref_[8] = {};
    HostSession* session_ = nullptr;
    int32_t blockSize_ = 8092;
    std::string pending_;   // bytes read but not yet handed out as lines
    size_t pendingPos_ = 0;
    bool atEnd_ = false;
};

// The record length the host gives the file when it is opened as text (0 when none).
StatusCode pkgTextRecordLength(const char* fileref8, HostSession* session, int32_t* recordLength);

// A generated fileref (engine DISK) on a physical path; cleared with pkgExtFilerefClear.
StatusCode pkgAssignPath(char* fileref8, HostSession* session, const char* path, int32_t length);
StatusCode pkgExtFilerefClear(const char* fileref8, HostSession* session);
// Filerefs the archive library or the engine assigned.
StatusCode pkgFilerefClear(const char* fileref8, HostSession* session);
StatusCode pkgFilerefDelete(const char* fileref8, HostSession* session);
