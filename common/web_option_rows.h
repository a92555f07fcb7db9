// The options both web publishers (WebDAV and SharePoint) take: their names, value kinds and
// the value forms they read alike. Each transport binds a row of its own table to every one
// of them (webRequestRow, webDestinationRow, webAcceptedRow); optionTableHasWebRows() refuses a table that leaves one out.
#pragma once
#include <array>
#include <string_view>
#include "common/option_table.h"

enum class WebOption : uint8_t {
    httpUser, httpPassword, ifExists, viewer, textViewer, appliedViewer, targetName, targetMimeType,
    collectionUrl, parentUrl, archiveFullPath, generatedName, count
};

struct WebOptionName {
    std::string_view name;
    std::string_view alias;
    OptionKind kind;
    std::string_view words;
};

inline constexpr std::array<WebOptionName, static_cast<size_t>(WebOption::count)> kWebOptions = {{
    {"HTTP_USER", {}, OptionKind::text, {}},
    {"HTTP_PASSWORD", {}, OptionKind::text, {}},
    {"IF_EXISTS", {}, OptionKind::word, "NOREPLACE UPDATE UPDATEANY"},
    {"VIEWER_NAME", {}, OptionKind::viewer, {}},
    {"TEXT_VIEWER_NAME", {}, OptionKind::viewer, {}},
    {"APPLIED_VIEWER_NAME", "APPLIED_TEXT_VIEWER_NAME", OptionKind::viewer, {}},
    {"TARGET_VIEW_NAME", "TARGET_VIEWER_NAME", OptionKind::text, {}},
    {"TARGET_VIEW_MIMETYPE", "TARGET_VIEWER_MIMETYPE", OptionKind::text, {}},
    {"COLLECTION_URL", {}, OptionKind::url, {}},
    {"PARENT_URL", {}, OptionKind::url, {}},
    {"ARCHIVE_FULLPATH", {}, OptionKind::accepted, {}},
    {"GENERATED_NAME", {}, OptionKind::accepted, {}},
}};

// A transport's row for a shared option: name, alias, kind and words from the shared list,
// where the value goes from the transport, made at the level the transport gives it.
template <class Row>
constexpr Row webRequestRow(WebOption which, typename Row::Apply apply, typename Row::Given given,
                            typename Row::Spread spread) {
    const WebOptionName& o = kWebOptions[static_cast<size_t>(which)];
    return Row::request(o.name, o.kind, apply, given, spread, o.alias, o.words);
}

template <class Row>
constexpr Row webDestinationRow(WebOption which, typename Row::Apply apply, typename Row::Given given) {
    const WebOptionName& o = kWebOptions[static_cast<size_t>(which)];
    return Row::destination(o.name, o.kind, apply, given, o.alias, o.words);
}

template <class Row>
constexpr Row webAcceptedRow(WebOption which) {
    return Row::accepted(kWebOptions[static_cast<size_t>(which)].name);
}

template <class Row, size_t N>
constexpr bool optionTableHasWebRows(const std::array<Row, N>& rows) {
    for (const WebOptionName& o : kWebOptions) {
        bool bound = false;
        for (const Row& r : rows)
            if (r.name == o.name && r.alias == o.alias && r.kind == o.kind && r.words == o.words) bound = true;
        if (!bound) return false;
    }
    return true;
}

// IF_EXISTS by the position of its word: NOREPLACE, UPDATE, UPDATEANY; each adds to the one before.
struct WebIfExists {
    bool update;
    bool updateAny;
};
constexpr WebIfExists webIfExists(int32_t word) { return {word >= 1, word == 2}; }

// A viewer option's value: 1 for "FILENAME:path", 2 for "FILEREF:name", blanks around either
// part dropped, the path or name in *target; 0 when the value is neither. Inline: the host reads
// the value by the same rule before anything is sent.
inline int32_t webViewerForm(std::string_view value, OptionNameEqual equal, std::string_view* target) {
    auto trimmed = [](std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    };
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view form = trimmed(value.substr(0, colon));
    int32_t kind = equal(form, "FILENAME") ? 1 : equal(form, "FILEREF") ? 2 : 0;
    if (kind != 0) *target = trimmed(value.substr(colon + 1));
    return kind;
}
