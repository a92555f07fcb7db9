// The form in which a package travels through a queue: message types, correlation ids, the
// package header and the entry records, and one bounded writer and reader of message bodies that
// the publishing and the retrieval transports share. Integers and doubles inside bodies are in the
// machine's own order; the sequence number inside a correlation id is big-endian.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/status.h"

namespace qmsg {

constexpr int32_t kBodyCapacity = 32767;
constexpr int32_t kIdLength = 20;            // 16-byte id and the 4-byte sequence
constexpr int32_t kMaxCorrelation = 256;
constexpr int32_t kFormatVersion = 1;

enum MsgType : int32_t {
    kPackageHeader = 100100,
    kNestedHeader = 100101,
    kHtmlMeta = 100102,
    kHtmlBody = 100103,
    kHtmlFrame = 100104,
    kHtmlContents = 100105,
    kHtmlPages = 100106,
    kDataSet = 100107,
    kTextFile = 100108,
    kBinaryFile = 100109,
    kMddb = 100110,
    kDmdb = 101111,
    kFdb = 100112,
    kView = 100113,
    kReference = 100114,
    kCatalog = 100115,
    kArchive = 100116,
    kViewer = 100117,
    kHtmlFrameset = 100118,
    kPackageEnd = 100200,
};

// Wire entry types: the entry kind plus 1, and two of their own.
constexpr int32_t kWireArchive = 13;
constexpr int32_t kWireViewer = 14;
int32_t wireTypeOfKind(int32_t kind);

// Bytes 0-15 the id (zero-padded), bytes 16-19 the sequence, big-endian.
void setSequence(uint8_t* id20, int32_t sequence);
int32_t sequenceOf(const uint8_t* id20);

// Appends fields to a message buffer of fixed capacity; every append checks the room first
// and appends nothing when it does not fit.
class BodyWriter {
public:
    BodyWriter(uint8_t* buffer, int32_t capacity) : buf_(buffer), cap_(capacity) {}
    int32_t position() const { return pos_; }
    int32_t capacity() const { return cap_; }
    int32_t room() const { return cap_ - pos_; }
    uint8_t* data() { return buf_; }
    void reset(int32_t position = 0) { pos_ = position; }
    void rebind(uint8_t* buffer, int32_t capacity) {
        buf_ = buffer;
        cap_ = capacity;
    }
    bool bytes(const void* p, size_t n);
    bool i32(int32_t v) { return bytes(&v, 4); }
    bool i16(int16_t v) { return bytes(&v, 2); }
    bool f64(double v) { return bytes(&v, 8); }
    bool u8(uint8_t v) { return bytes(&v, 1); }
    // int32 n, the n - 1 bytes, one NUL.
    bool counted(std::string_view text);
    static size_t countedSize(std::string_view text) { return 4 + text.size() + 1; }

private:
    uint8_t* buf_;
    int32_t cap_;
    int32_t pos_ = 0;
};

// A body of any size for messages that are built whole (package headers, HTML metadata).
class GrowingBody {
public:
    void bytes(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
    void i32(int32_t v) { bytes(&v, 4); }
    void i16(int16_t v) { bytes(&v, 2); }
    void f64(double v) { bytes(&v, 8); }
    void counted(std::string_view text);
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Reads fields from a received body; every read checks the bounds and a failed read leaves
// the reader failed.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}
    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return ok_ ? body_.size() - pos_ : 0; }
    bool bytes(void* out, size_t n);
    bool view(size_t n, std::string_view& out);
    bool i32(int32_t& v) { return bytes(&v, 4); }
    bool i16(int16_t& v) { return bytes(&v, 2); }
    bool f64(double& v) { return bytes(&v, 8); }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool skip(size_t n);
    // A counted text without its final byte; a count below 1 or past the end fails.
    bool counted(std::string_view& text);

private:
    bool fail() { return ok_ = false; }
    std::span<const uint8_t> body_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct DateParts {
    int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
    double seconds = 0;
};

struct HeaderEntry {
    int32_t wireType = 0;
    uint8_t id[kIdLength] = {};
    int32_t version = 0;
    std::string_view description, nameValue, mimeType;
    std::vector<int32_t> partCodes;
};

struct PackageHeader {
    bool nested = false;
    int32_t version = kFormatVersion;     // read: as the body holds it (checked at top level)
    uint8_t packageId[kIdLength] = {};   // top level only
    DateParts expiration, creation;
    std::string_view names;               // the destination's names joined with ","
    std::string_view description, nameValue, abstract;
    int32_t partCount = 0;
    std::vector<HeaderEntry> entries;
};

void writeHeader(const PackageHeader& h, GrowingBody& out);
// PUB_E_PACKAGE_VERSION for another format version of a top-level header, PUB_E_QUEUE_MSG_BAD for a body that ends
// early or holds an impossible count. The texts point into the body.
StatusCode readHeader(std::span<const uint8_t> body, bool nested, PackageHeader& out);

// The closing message of an entry: the number of data messages (and for a binary data set the
// observation count, int32 below version 32, else int64).
struct EntryCount {
    int32_t messages = 0;
    int64_t observations = 0;
};
StatusCode readEntryCount(std::span<const uint8_t> body, bool withObservations, int32_t version, EntryCount& out);

}  // namespace qmsg
