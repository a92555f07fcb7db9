// Data sets as transport records (the data set half of the XFERLINK export and CATLOADR
// import): the whole data set, description and values, in a stream of our own cut into
// 80-byte records. The stream is described in docs/design.md.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost::data {

// Takes one 80-byte record; a failure ends the export with that status.
using TransportRecordPut = std::function<StatusCode(const uint8_t* record)>;
// Fills one 80-byte record and sets `delivered`, or leaves it false when the records ended;
// a failure ends the import with that status.
using TransportRecordGet = std::function<StatusCode(uint8_t* record, bool& delivered)>;

// Writes the data set's records, the last one padded with NUL bytes. The caller signals the
// end to its receiver.
StatusCode exportDataSetTransport(std::string_view libref, std::string_view member, const TransportRecordPut& put);

// Reads records until the source ends and makes the data set from them, replacing one of that
// name only when the whole stream was sound: a damaged, cut or overlong stream answers
// VX_E_TRANSPORT_DAMAGED and leaves the library as it was.
StatusCode importDataSetTransport(std::string_view libref, std::string_view member, const TransportRecordGet& get);

}  // namespace qelhost::data
