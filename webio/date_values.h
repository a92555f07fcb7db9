// The package fields both retrieval transports read from text by word: creation and expiration
// dates (numbers, or date-times read with the DATETIME informat), abstract and description.
#pragma once
#include <string_view>
#include "common/host_objects.h"
#include "common/host_service_types.h"
#include "common/contract/retrieve_records.h"
#include "webio/multistatus.h"

// Reads `v` into `target` (a date-time only when `target` is still 0), the informat looked up
// once into `informat`; `bad` when the text is not a date.
StatusCode webDateValue(std::string_view v, bool numeric, double* target, int32_t* informat, StatusCode bad);

// The package's abstract, description, creation and expiration (either form) from the value of
// their property or column word, into the package record; any other word is left alone.
void webPackageTextOrDate(HostAllocator* a, DavWord word, std::string_view value, PackageHandle& c, int32_t* informat,
                          StatusCode* st);
