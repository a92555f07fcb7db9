// The archive transports' option tables: every option, stored in the archive state.
#include <cctype>
#include "archive/arc_internal.h"
#include "archive/archive_options.h"
#include "archive/archive_remote.h"
#include "common/name_rules.h"

using namespace arcimpl;

namespace {

// Accepts 36 characters grouped 8-4-4-4-12: dashes at indexes 8, 13, 18 and 23, hexadecimal digits
// of either case elsewhere. The length is checked first, so the loop never reads past the text.
bool uuidValid(const char* v, int32_t n) {
    if (n != 36) return false;
    for (int32_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

// A NAME (without ".qpk") is a file name inside PATH, with the ".qpk" it gets.
bool plainFileName(std::string_view name) { return pubSafeName(name) && name.size() + 4 <= kNameMaxBytes; }

using Row = ArcOptionRow;
using Text = std::string_view;

bool arcNameEqual(Text a, Text b) {
    return arcEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()));
}

int32_t lengthOf(Text v) { return static_cast<int32_t>(v.size()); }

// Naming the option is enough to turn it on; the value is not looked at.
template <uint8_t ArchiveState::*F>
StatusCode setFlag(HostAllocator*&, ArchiveState& s, Text, Text) {
    s.*F = 1;
    return 0;
}

template <uint8_t ArchiveState::*F>
bool hasFlag(const ArchiveState& s) {
    return s.*F != 0;
}

// Texts replace what the state held; an empty value leaves the option unset.
template <ArcText ArchiveState::*F, bool Secret>
StatusCode setText(HostAllocator*& a, ArchiveState& s, Text, Text v) {
    return arcSetText(a, &(s.*F), v.data(), lengthOf(v), Secret);
}

template <ArcText ArchiveState::*F>
bool hasText(const ArchiveState& s) {
    // arcSetText leaves data null for an empty value, so a non-null pointer means the option holds
    // text.
    return (s.*F).data != nullptr;
}

// Stores the value first and then decodes it inside the state, where the buffer can grow. The FTP
// and metadata password rows store their text as given.
StatusCode setHttpPassword(HostAllocator*& a, ArchiveState& s, Text name, Text v) {
    if (StatusCode st = setText<&ArchiveState::httpPassword, true>(a, s, name, v)) return st;
    return arcDecodePasswordText(a, &s.httpPassword);
}

// An http or https URL; an empty value removes the proxy.
StatusCode setProxy(HostAllocator*& a, ArchiveState& s, Text, Text v) {
    // Handled before parsing, because an empty text would otherwise be refused as no URL.
    if (v.empty()) {
        arcFreeText(a, &s.httpProxyUrl);
        return 0;
    }
    Uri* uri = nullptr;
    int32_t kind = 0;
    StatusCode st = arcUriParse(s.block, v.data(), lengthOf(v), &uri, &kind);
    // The parse serves only to check the value, so its result is released at once and the text
    // itself is stored. A refused value leaves an earlier proxy in place.
    arcUriRelease(uri);
    if (st || !uri || (kind != kUriKindHttp && kind != kUriKindHttps)) return VX_E_NOT_SUPPORTED;
    return arcSetText(a, &s.httpProxyUrl, v.data(), lengthOf(v));
}

// The archive's file name without ".qpk".
StatusCode setName(HostAllocator*& a, ArchiveState& s, Text, Text v) {
    int32_t n = lengthOf(v);
    // "sales.qpk" has 9 characters and is stored as the 5 of "sales". A value of exactly ".qpk" is
    // not cut and goes to the name check whole.
    if (n > 4 && arcEqualNoCase(v.data() + n - 4, 4, ".qpk", 4)) n -= 4;
    // An empty name skips the check and unsets the option. A refused name is shown in the message
    // as the user typed it, extension included, and the old name stays.
    if (n > 0 && !plainFileName(v.substr(0, static_cast<size_t>(n)))) {
        vxMsgArgsSet({insText(v.data(), lengthOf(v))});
        return PUB_E_ARCHIVE_NAME;
    }
    return arcSetText(a, &s.name, v.data(), n);
}

StatusCode setUuid(HostAllocator*&, ArchiveState& s, Text, Text v) {
    if (!uuidValid(v.data(), lengthOf(v))) return PUB_E_BAD_UUID;
    // Stored in upper case, so the same UUID typed in either case gives the same bytes. Exactly 36
    // characters are written, with no NUL added here.
    for (int32_t i = 0; i < 36; ++i) s.uuid[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    return 0;
}

// A valid UUID starts with a hexadecimal digit, so a zero first byte means none was set.
bool hasUuid(const ArchiveState& s) { return s.uuid[0] != 0; }

using S = ArchiveState;

// Options both the publisher and the retriever take; each stays in the transport's one state.
constexpr std::array kBothRows = {
    Row::destination("DEBUG", OptionKind::flag, setFlag<&S::debug>, hasFlag<&S::debug>),
    Row::destination("FTP_USER", OptionKind::text, setText<&S::ftpUser, false>, hasText<&S::ftpUser>),
    Row::destination("FTP_PASSWORD", OptionKind::text, setText<&S::ftpPassword, true>, hasText<&S::ftpPassword>),
    Row::destination("METAUSER", OptionKind::text, setText<&S::metaUser, false>, hasText<&S::metaUser>),
    Row::destination("METAPASS", OptionKind::text, setText<&S::metaPass, true>, hasText<&S::metaPass>),
    Row::destination("HTTP_USER", OptionKind::text, setText<&S::httpUser, false>, hasText<&S::httpUser>),
    Row::destination("HTTP_PASSWORD", OptionKind::text, setHttpPassword, hasText<&S::httpPassword>),
    Row::destination("HTTP_PROXY_URL", OptionKind::url, setProxy, hasText<&S::httpProxyUrl>),
    Row::accepted("GENERATED_NAME"),
};

// Options of the publisher alone.
constexpr std::array kPublishRows = {
    Row::destination("ARCHIVE_FULLPATH", OptionKind::flag, setFlag<&S::fullPath>, hasFlag<&S::fullPath>),
    Row::destination("NAME", OptionKind::text, setName, hasText<&S::name>, "ARCHIVE_NAME"),
    Row::destination("PATH", OptionKind::text, setText<&S::location, false>, hasText<&S::location>, "ARCHIVE_PATH"),
    Row::destination("UUID", OptionKind::uuid, setUuid, hasUuid),
};

// Joins both tables at compile time for the check below: the 9 shared rows take indexes 0 to 8 and
// the 4 publisher rows 9 to 12. Lookups use the separate tables.
constexpr auto allRows() {
    std::array<Row, kBothRows.size() + kPublishRows.size()> all{};
    for (size_t i = 0; i < kBothRows.size(); ++i) all[i] = kBothRows[i];
    for (size_t i = 0; i < kPublishRows.size(); ++i) all[kBothRows.size() + i] = kPublishRows[i];
    return all;
}
// A publisher lookup searches the shared table first, so a name in both tables would hide the
// publisher's row; the build stops instead.
static_assert(optionRowsSound(allRows()), "an option name is used twice");

}  // namespace

std::span<const ArcOptionRow> arcSharedOptionRows() { return kBothRows; }

std::span<const ArcOptionRow> arcPublishOptionRows() { return kPublishRows; }

StatusCode arcSetOption(ArchiveState* state, uint8_t publish, const char* name, int32_t nameLength, const char* value,
                        int32_t valueLength) {
    // A null value is accepted with length 0 and reaches the row as an empty text.
    if (!state || !name || nameLength < 0 || valueLength < 0 || (!value && valueLength)) return VX_E_BAD_ARGUMENT;
    Text n(name, static_cast<size_t>(nameLength));
    const ArcOptionRow* row = findOptionRow(kBothRows, n, arcNameEqual);
    // The publisher's own rows are searched only for a publish, so a retrieve that names PATH or
    // UUID gets VX_E_NOT_SUPPORTED, as an unknown name does.
    if (!row && publish == kArcOptionsPublish) row = findOptionRow(kPublishRows, n, arcNameEqual);
    if (!row) return VX_E_NOT_SUPPORTED;
    HostAllocator* a = state->allocator;
    // The row's own setter checks and stores the value, and its status is returned unchanged.
    return row->apply(a, *state, n, Text(value ? value : "", static_cast<size_t>(valueLength)));
}
