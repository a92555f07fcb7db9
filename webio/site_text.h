// A counted text of the SharePoint transports; an owned one is allocated with length + 1 bytes
// from the caller's allocator and ends with a NUL.
#pragma once
#include <cstdint>
#include <string_view>
#include "common/host_services.h"

struct SiteText {
    char* text = nullptr;
    int32_t length = 0;
    int32_t reserved = 0;
    std::string_view view() const { return text ? std::string_view(text, static_cast<size_t>(length)) : std::string_view(); }
    bool given() const { return text != nullptr; }
};

// Replaces the field's text with a copy of value (an empty value gives an empty owned text).
StatusCode siteCopyText(HostAllocator* a, SiteText& field, std::string_view value);
void siteFreeText(HostAllocator* a, SiteText& field);
