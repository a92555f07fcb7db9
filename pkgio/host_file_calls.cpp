// Host file and fileref operations of the writers.
#include "pkgio/host_file_calls.h"
#include <cstring>
#include "common/host_services.h"

// Reads a host file in binary blocks, cuts text lines out of those blocks itself, and passes the
// writers' fileref requests on to the host. open has to succeed first, because info, size and the
// reads use the handle and fileref it stores. readLine refills its pending bytes through
// readBlock, so a file should be read by lines or by blocks, not both: a block taken between two
// lines would be missing from the text. close also clears the pending bytes and may be repeated,
// and open starts with it, so one object can serve several files.
StatusCode ZipputSourceFile::open(const char* fileref8, HostSession* session, int32_t blockSize) {
    close();
    std::memcpy(fileref_, fileref8, 8);
    session_ = session;
    blockSize_ = blockSize > 0 ? blockSize : 8092;
    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    block.dataForm = kFileFormBinary;
    block.recordLength = blockSize_;
    block.recordForm = kFileRecordBinary;
    return vxExtFileOpen(&file_, fileref_, session_, &block);
}

StatusCode ZipputSourceFile::info(int32_t* recordLength, std::string* fileName) {
    ExtFileInfo info{};
    StatusCode st = vxExtFileInfoGet(file_, fileref_, session_, kFileInfoDisk, 0, &info);
    // The general information still gives a record length but no name is taken from it. The status
    // stays VX_S_NOT_AVAILABLE even when this second query succeeds, which tells pkgWriteFile to
    // name the member from the entry's path.
    if (statusIs(st, VX_S_NOT_AVAILABLE)) {
        st = vxExtFileInfoGet(file_, fileref_, session_, kFileInfoGeneral, 0, &info);
        if (st != 0) return st;
        *recordLength = info.recordLength;
        fileName->clear();
        return VX_S_NOT_AVAILABLE;
    }
    if (st != 0) return st;
    *recordLength = info.recordLength;
    fileName->assign(info.fileName.text ? info.fileName.text : "", static_cast<size_t>(info.fileName.length));
    return 0;
}

int64_t ZipputSourceFile::size() {
    ExtFileInfo info{};
    if (vxExtFileInfoGet(file_, fileref_, session_, kFileInfoDisk, 0, &info) != 0) return 0;
    return info.size > 0 ? info.size : 0;
}

StatusCode ZipputSourceFile::readBlock(std::string& block) {
    block.resize(static_cast<size_t>(blockSize_));
    int32_t got = 0;
    StatusCode st = file_->read(file_, block.data(), blockSize_, &got);
    if (statusMasked(st) == VX_S_END_OF_DATA) {
        block.clear();
        return VX_S_END_OF_DATA;
    }
    if (st != 0 && statusMasked(st) != VX_S_LINE_TRUNCATED) return st;
    block.resize(static_cast<size_t>(got));
    return 0;
}

StatusCode ZipputSourceFile::readLine(std::string& line) {
    line.clear();
    for (;;) {
        size_t nl = pending_.find('\n', pendingPos_);
        if (nl != std::string::npos) {
            line.append(pending_, pendingPos_, nl - pendingPos_);
            pendingPos_ = nl + 1;
            // The CR is tested on the assembled line, not on the block, because a block may end
            // between CR and LF. Blocks "ab\r" and "\ncd" give "ab" and then "cd".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return 0;
        }
        line.append(pending_, pendingPos_, std::string::npos);
        pending_.clear();
        pendingPos_ = 0;
        if (atEnd_) {
            // A file that ends in a line end has no further line: "a\n" gives "a" and then the
            // end. Empty lines inside the file are returned by the branch above.
            if (line.empty()) return VX_S_END_OF_DATA;
            if (line.back() == '\r') line.pop_back();
            return 0;   // a last line without its line end
        }
        StatusCode st = readBlock(pending_);
        // No return here: the loop runs once more to hand out a last line without a line end, and
        // the flag keeps later calls from reading the host again.
        if (st == VX_S_END_OF_DATA) atEnd_ = true;
        else if (st != 0) return st;
    }
}

void ZipputSourceFile::close() {
    if (file_) vxExtFileClose(file_);
    file_ = nullptr;
    pending_.clear();
    pendingPos_ = 0;
    atEnd_ = false;
}

StatusCode pkgTextRecordLength(const char* fileref8, HostSession* session, int32_t* recordLength) {
    *recordLength = 0;
    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    block.dataForm = kFileFormText;
    block.recordForm = kFileRecordText;
    HostFile* file = nullptr;
    StatusCode st = vxExtFileOpen(&file, fileref8, session, &block);
    if (st != 0) return st;
    int32_t length = 0;
    st = vxExtFileInfoGet(file, fileref8, session, kFileInfoRecordLength, 0, &length);
    // Closed before the status is looked at, so the handle is released on both outcomes; after a
    // failure the caller's length stays 0.
    vxExtFileClose(file);
    if (st == 0) *recordLength = length;
    return st;
}

StatusCode pkgAssignPath(char* fileref8, HostSession* session, const char* path, int32_t length) {
    std::memset(fileref8, ' ', 8);
    return vxExtFilerefAssign(fileref8, session, "DISK    ", path, length, nullptr);
}

StatusCode pkgExtFilerefClear(const char* fileref8, HostSession* session) {
    return vxExtFilerefClear(fileref8, session);
}

StatusCode pkgFilerefClear(const char* fileref8, HostSession* session) {
    return vxFilerefClear(fileref8, session);
}

StatusCode pkgFilerefDelete(const char* fileref8, HostSession* session) {
    return vxFilerefDelete(fileref8, session);
}
