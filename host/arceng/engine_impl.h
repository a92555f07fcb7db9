// Inner records of the archive engine: archives being read or written (our own zip reader and
// streaming writer over zlib and libdeflate) and their members.
#pragma once
#include <zlib.h>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "common/contract/archive_engine.h"
#include "host/arceng/archive_file.h"
#include "host/arceng/block_deflate.h"
#include "host/arceng/central_spool.h"
#include "host/arceng/member_data.h"
#include "host/arceng/name_table.h"
#include "host/arceng/whole_deflate.h"
#include "host/arceng/zip_directory.h"
#include "host/arceng/zip_records.h"

struct zip;   // libzip's archive, for members of the methods only it reads

namespace arceng {

constexpr uint16_t kExtraTextFieldId = 0x5145;   // our extra field: the member's extra text
constexpr uint16_t kPaddingFieldId = 0x5150;     // local-header room not needed for Zip64 sizes

// What a nested archive brings into memory, counted against kArchiveMaxTextMemory from its
// end record: its directory's bytes three times over (the engine's texts, the reader's property
// lists, and its descriptions and name/value texts), a member's records on both sides, and the
// archive's own.
constexpr uint64_t kNestedHeldCopies = 3;
constexpr uint64_t kNestedHeldPerMember = 1024;
constexpr uint64_t kNestedHeldPerArchive = 4096;
// The outermost archive's directory lies in the file itself and is counted as it is read: its
// texts twice (the engine's, and the copies the reader's entries keep).
constexpr uint64_t kOuterHeldCopies = 2;

struct Engine : ArchiveEngine {
    HostSession* session = nullptr;
};

struct Archive;

// One central-directory record kept until the archive is closed.
struct CentralRecord {
    std::string name;
    std::string comment;
    std::string extra;
    uint64_t localOffset = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    bool text = false;
};

struct Member {
    Engine* engine = nullptr;
    Archive* archive = nullptr;    // null while only prepared, and after its archive closed
    bool writing = false;          // added to an archive being written
    bool failed = false;
    // write side
    CentralRecord record;
    int level = Z_DEFAULT_COMPRESSION;
    bool textRecords = false;
    z_stream zs{};
    bool zsInit = false;
    // A deflated member goes to the pool once it outgrows `held`; until then it may still end
    // small and be compressed on the calling thread.
    bool holding = false;
    unsigned threads = 1;
    std::vector<unsigned char> held;
    std::unique_ptr<BlockDeflater> blocks;
    // read side
    int64_t index = -1;
    std::unique_ptr<MemberData> data;   // opened on the first read: listing needs the directory only
    int64_t declaredSize = 0;      // the directory's uncompressed size
    int64_t delivered = 0;         // bytes read from the member so far
    bool overrun = false;          // the data went on past the declared size (reported next)
    std::vector<char> pending;     // text reads: bytes read ahead
    size_t pendingPos = 0;
    bool atEnd = false;
};

struct Archive {
    Engine* engine = nullptr;
    bool writing = false;
    bool utf8 = false;
    // read side
    std::string path;
    std::string shown;             // how notes name it: the path, or a nested archive's parent and member
    std::unique_ptr<ArchiveFile> file;
    Directory dir;
    zip* za = nullptr;             // opened by libzip_member.cpp when first needed
    int64_t next = 0;
    // the directory's entries by their stored names (the open refuses names that repeat), each
    // as its index + 1
    struct EntryName {
        const Directory* dir;
        std::string_view operator()(uint32_t h) const { return Directory::name(dir->entries[h - 1]); }
    };
    NameTable<uint32_t, EntryName> byName{EntryName{&dir}};
    std::string copyPath;          // temporary copy of a nested member, removed on close
    int32_t depth = 0;             // 0 for an archive opened by path, else its parent's + 1
    // What the outermost archive and every archive nested in it took, every level together;
    // shared by all of them.
    struct Cost {
        int64_t entries = 0;  // of the nested archives
        int64_t bytes = 0;    // the nested archives' copies
        int64_t memory = 0;   // texts: the directories (Directory::held) and what readers hold
    };
    std::shared_ptr<Cost> cost;
    int32_t reading = 0;           // members whose data is open: a nested copy holds no
                                   // descriptor while there are none
    // write side
    std::string finalPath;         // empty for a nested archive written to its own temporary file
    std::string tempPath;
    int fd = -1;
    std::vector<char> outBuffer;   // bytes from `flushed` on, not yet written
    uint64_t flushed = 0;          // file offset of outBuffer's first byte
    uint64_t offset = 0;           // bytes written so far (file and buffer)
    bool failed = false;
    int writeError = 0;            // errno of the write that failed
    Member* open = nullptr;        // the member being written
    CentralSpool central;          // the entries of the members written, as they are written
    WholeDeflater wholeDeflater;   // compresses the members closed while held whole
    // members handed out and not yet closed, detached when the archive closes
    std::set<Member*> members;
};

// Test hook: write every member and the directory in the Zip64 form whatever their sizes.
void setForceZip64(bool on);
bool forceZip64();

// Writing (zip_writer.cpp).
StatusCode writerOpen(Archive* a, const std::string& finalPath, std::string* createdPath);
StatusCode writerAddMember(Archive* a, Member* m);
StatusCode writerWrite(Member* m, const void* data, size_t length);
StatusCode writerCloseMember(Member* m);
StatusCode writerClose(Archive* a);
void writerDiscard(Archive* a);

// Reading (zip_reader.cpp).
StatusCode readerOpen(Archive* a, const std::string& path);
// The member of that stored name; -1 when none.
int64_t readerFind(const Archive* a, std::string_view name);
int64_t readerCount(const Archive* a);
// openData: open the member's data now, else on the first read.
StatusCode readerOpenMember(Archive* a, int64_t index, bool openData, Member** out);
StatusCode readerInfo(Member* m, ArchiveMemberInfo* out);
StatusCode readerBytes(Member* m, void* buffer, int64_t* length);
StatusCode readerText(Member* m, char* buffer, int64_t* length, int32_t flags);
StatusCode readerCopyTo(Member* m, const std::string& path);
void readerClose(Archive* a);
void readerCloseMember(Member* m);

// True when a member name is a safe relative path (common/name_rules.h) of at most 0xffff bytes.
bool nameAcceptable(const char* name, int32_t length);
// A fresh file path in the host's work directory; not 0 when there is none.
StatusCode workFilePath(const char* stem, const char* extension, std::string& path);

}  // namespace arceng
