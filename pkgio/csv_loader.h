// The CSV loader: turns the CSV text of a data set (names row, labels row, data rows) back
// into a data set. The text comes through the caller's open, read and close callbacks, so
// every retrieval transport can feed it from where its text lives.
#pragma once
#include <cstdint>
#include "common/status.h"
#include "common/host_objects.h"
#include "common/services/data_types.h"

// Loader flags.
constexpr uint32_t kCsvLoadNoNames = 0x01;       // no names row: columns are var0, var1, ...
constexpr uint32_t kCsvLoadNoLabels = 0x02;      // no labels row
constexpr uint32_t kCsvLoadNoTruncation = 0x04;  // widen a column and start again instead of cutting
constexpr uint32_t kCsvLoadUtf8 = 0x10;          // the text is UTF-8

// open(context) first; read(&data, &length, context) hands out the next chunk (0, possibly
// empty), VX_S_END_OF_DATA (2049) at the end, or a failure; close(context) last on every path.
using CsvLoadOpenFn = StatusCode (*)(void* context);
using CsvLoadReadFn = StatusCode (*)(const void** data, int32_t* length, void* context);
using CsvLoadCloseFn = StatusCode (*)(void* context);

// library: 8-character libref; member: 16-bit length and 32 blank-padded characters;
// options: NUL-terminated data set options or null; separator 0 means ','.
StatusCode pkgLoadCsvDataSet(HostSession* session, const char* library, const DataSetMemberName* member,
                                const char* options, uint8_t separator, uint32_t flags, void* context,
                                CsvLoadOpenFn open, CsvLoadReadFn read, CsvLoadCloseFn close,
                                HostAllocator* allocator);
