// Reading a data set image from an archive member or a block reader: a bounded stream over it,
// the image load, and the records a constraint pass that waits for package close keeps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/contract/archive_engine.h"
#include "common/contract/retrieve_records.h"
#include "common/host_services.h"

// Hands out the next bytes of an image: at most *length, the count read back in *length.
using ImageBlockReadFn = StatusCode (*)(void* source, void* buffer, int64_t* length);

// Reads a member through the engine (or an image through a block reader) in blocks; every
// read is checked against the image's size, so lengths taken from the image can never run
// past it.
class MemberStream {
public:
    MemberStream(ArchiveEngine* engine, ArchiveMember* member, int64_t size)
        : engine_(engine), member_(member), size_(size) {}
    MemberStream(ImageBlockReadFn reader, void* source, int64_t size)
        : engine_(nullptr), member_(nullptr), size_(size), reader_(reader), source_(source) {}
    int64_t remaining() const { return size_ - consumed_; }
    StatusCode read(void* out, int64_t length);
    StatusCode readI32(int32_t& v);
    StatusCode readI16(int16_t& v);
    // int32 n then n bytes; a trailing NUL dropped; n over `limit` is damage.
    StatusCode readText(std::string& out, int64_t limit);

private:
    ArchiveEngine* engine_;
    ArchiveMember* member_;
    int64_t size_;
    ImageBlockReadFn reader_ = nullptr;
    void* source_ = nullptr;
    int64_t consumed_ = 0;
    std::vector<uint8_t> buffer_;
    size_t position_ = 0;
};

// A bounded walk over bytes already in memory (the head, the attribute section).
struct ByteCursor {
    const uint8_t* data;
    size_t length;
    size_t position = 0;
    bool ok = true;
    const uint8_t* take(size_t n);
    int32_t i32();
    int16_t i16();
    uint8_t u8();
    uint64_t be64();
    // int32 n and n bytes, a trailing NUL dropped.
    std::string_view text(size_t limit);
};

// One integrity constraint as the image gives it, its names already converted.
struct ParsedConstraint {
    int32_t kind = 0;
    std::string name;
    int32_t rule1 = 0, rule2 = 0;
    std::string refName;
    char refLibrary[8] = {};
    std::string refMember;
    uint32_t refFlags = 0;
    std::vector<int32_t> variables;
    bool complete = true;
    std::vector<uint8_t> expression;
    std::string message;
};

// Issues the requests of constraints [first, end); a resumed pass first re-issues the
// reference request of `first`. *lockedAt is set when a reference request meets a lock.
StatusCode pkgApplyConstraints(DataSetHandle* dataSet, std::vector<ParsedConstraint>& constraints, size_t first,
                                  bool resumed, int64_t* lockedAt);

// An image load that does not come from an archive member: the entry record gives the version,
// the data set options; nobs is the observation count the package recorded. Constraints that
// meet a lock cannot wait for a package close here: they are said and the load goes on.
struct ImageLoadRequest {
    HostSession* session;
    PackageEntry* entry;
    int64_t observationCount;
    int32_t textEncoding;              // encoding of the image's texts
    const char* libref8;
    int32_t nameLength;                // 0: the name comes from the entry's
    const char* name;
};
StatusCode pkgLoadDataSetImage(const ImageLoadRequest& request, MemberStream& in);

// What an image load walks with. A caller that can wait for package close gives `defer`: when a
// reference constraint meets a lock, defer takes the rest of the pass (and, answering VX_OK,
// the data set and the constraints).
struct ImageLoadContext;
using ImageLoadDeferFn = StatusCode (*)(const ImageLoadContext& lc, const DataSetOpenBlock& block,
                                        int32_t attributeTotal, int64_t lockedAt,
                                        std::unique_ptr<std::vector<ParsedConstraint>>& constraints,
                                        DataSetHandle*& ds);
struct ImageLoadContext {
    ImageLoadDeferFn defer;   // null: a locked request is said and the pass goes on
    void* owner;              // the caller's, for defer
    PackageEntry* entry;
    HostSession* session;
    int32_t from;             // encoding of the package's texts
    int32_t to;               // session encoding
};
// The image walked into a new data set named `target` in `libref` (upper-cased); nobs is the
// observation count the package recorded.
StatusCode pkgLoadImage(const ImageLoadContext& lc, MemberStream& in, const char* libref,
                           const DataSetMemberName& target, int64_t nobs);
// The data set name: the caller's, or the member stem (`stem` bytes of the entry's name, its
// last path part); a "#ddd" ending is dropped.
StatusCode pkgDataSetTargetName(const PackageEntry& e, int32_t stem, int32_t nameLength, const char* name,
                                   DataSetMemberName& out);

// Building a data set from any binary form: the pieces the archive image load and the queue
// section load share. Texts are in textEncoding (converted to the session's).
struct ImageVarDescriptor {
    std::string_view name, format, informat, label;
    uint8_t type, sortPosition;        // sort position: 1-127 key b ascending, 129-255 key b-128 descending
    int32_t length;
    int16_t fw, fd, iw, id;
    uint32_t flags;
};
struct ImageVarSlot {
    uint8_t type;
    int32_t length;
    int32_t offset;                    // in the observation record: the lengths before it
    uint32_t flags;
    int32_t number;
};
// Applies the options, creates the data set and checks that its engine can give what the three
// pairs and the compression ask for. *ds is set as soon as the data set exists.
StatusCode pkgCreateDataSet(const char* options, DataSetOpenBlock& block, const int32_t pairs[3][2], bool compressed,
                               DataSetHandle** ds);
// The record map with one variable per descriptor (completed), then the sort keys. *map is set
// as soon as the map exists. Only positions within 1..keyCount are keys: a count of 0 means
// the writer had no sort information, whatever positions the variables carry.
StatusCode pkgDefineVariables(int32_t textEncoding, DataSetHandle* ds, int32_t keyCount, std::string_view sortText,
                                 int16_t sortWord, const std::vector<ImageVarDescriptor>& descs, RecordMap** map,
                                 std::vector<ImageVarSlot>& vars);
// One observation record moved through the map and appended.
StatusCode pkgAppendObservation(DataSetHandle* ds, RecordMap* map, char* record);
// An index over the named variables (names in the session's form); one missing variable skips
// the index with a note.
StatusCode pkgCreateIndex(DataSetHandle* ds, std::string_view name, int16_t word, int16_t flags,
                             const std::vector<std::string>& variables);
