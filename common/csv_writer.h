// The CSV text of a data set: an optional names row, an optional labels row and one row per
// observation, every row ending in CR LF. The writer reads the data set through the host's
// data set services and hands each finished row to the caller's write callback.
#pragma once
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/data_types.h"

constexpr uint32_t kCsvNoNames = 0x01;
constexpr uint32_t kCsvNoLabelsRow = 0x02;
constexpr uint32_t kCsvFullPrecision = 0x08;
constexpr uint32_t kCsvUtf8Output = 0x10;

// begin(context) is called first; write(text, length, context) once per row, CR LF included;
// end(context) last, on every path.
using CsvBeginFn = StatusCode (*)(void* context);
using CsvWriteFn = StatusCode (*)(const char* text, int32_t length, void* context);
using CsvEndFn = StatusCode (*)(void* context);

struct CsvWriterCallbacks {
    void* context;
    CsvBeginFn begin;
    CsvWriteFn write;
    CsvEndFn end;
};

// library: 8-character libref; member: the open block's name form (16-bit length, 32
// blank-padded characters); options: NUL-terminated data set options or null; separator 0
// means ','. The allocator must also serve vxPoolRealloc.
StatusCode pubWriteDataSetCsv(HostSession* session, const char* library, const DataSetMemberName* member,
                              const char* options, uint8_t separator, uint32_t flags, void* context,
                              CsvBeginFn begin, CsvWriteFn write, CsvEndFn end, HostAllocator* allocator);

// The open block of a CSV file's data set: library (8 characters), member name, mode, no
// observation limit.
DataSetOpenBlock pubCsvDataSetBlock(HostSession* session, const char* library, const DataSetMemberName* member,
                                    int32_t mode);

// Whether the CSV text is written in UTF-8: when the flags ask for it, and always in a UTF-8
// session, whose characters no other output encoding holds all of. Publishers mark such text
// as UTF-8 for its readers (a text without the mark is read as before: pubCsvFileEncoding).
bool pubCsvWritesUtf8(uint32_t flags);

// The encoding of CSV files: UTF-8 when asked for, else the one that goes with the session's
// multi-byte kind (Latin-1 for a single-byte session).
int32_t pubCsvFileEncoding(bool utf8);

// Grows *buffer (capacity *capacity, *used bytes in use) so that `need` more bytes fit: to
// capacity + need + 256 with vxPoolRealloc. On failure *buffer is null and *capacity 0.
StatusCode pubGrowBuffer(char** buffer, int64_t* capacity, int64_t used, int64_t need, HostAllocator* allocator);
