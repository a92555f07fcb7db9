// The host's parse of a location into ParsedLocation records.
#include "host/publish/parsed_location.h"
#include <algorithm>
#include "common/url.h"

namespace qelhost::publish {
namespace {

// Declared ahead because items and lists build each other: a value can hold a nested list.
LocationOptionList* buildList(RequestArena& arena, const std::vector<LocationItemSpec>& items);

// Copies one item with all its values, descending into nested lists as deep as the spec goes.
// Every record comes from the arena, so nothing built here is deleted singly.
LocationOption* buildItem(RequestArena& arena, const LocationItemSpec& spec) {
    auto* item = arena.record<LocationOption>();
    item->code = spec.code;
    item->count = static_cast<int32_t>(spec.values.size());
    item->values = arena.array<OptionValue>(spec.values.size());
    for (size_t i = 0; i < spec.values.size(); ++i) {
        const LocationValueSpec& v = spec.values[i];
        auto* value = arena.record<OptionValue>();
        value->number = v.number;
        value->text = arena.textOrNull(v.text);
        value->length = static_cast<int32_t>(v.text.size());
        // A value without nested items gets no list record, rather than an empty one.
        if (!v.nested.empty()) value->nested = buildList(arena, v.nested);
        item->values[i] = value;
    }
    return item;
}

LocationOptionList* buildList(RequestArena& arena, const std::vector<LocationItemSpec>& items) {
    auto* list = arena.record<LocationOptionList>();
    list->count = static_cast<int32_t>(items.size());
    list->items = arena.array<LocationOption>(items.size());
    for (size_t i = 0; i < items.size(); ++i) list->items[i] = buildItem(arena, items[i]);
    return list;
}

// An item with a single text value, its number 0.
LocationItemSpec textItem(uint32_t code, std::string text) {
    return LocationItemSpec{code, {LocationValueSpec{std::move(text), 0, {}}}};
}

// An item whose single value has no text and carries the nested items instead.
LocationItemSpec compoundItem(uint32_t code, std::vector<LocationItemSpec> nested) {
    return LocationItemSpec{code, {LocationValueSpec{{}, 0, std::move(nested)}}};
}

}  // namespace

// An empty spec gives null, not a record with an empty list, so callers have to allow for a
// location that has no parsed form.
ParsedLocation* buildParsedLocation(RequestArena& arena, const LocationSpec& spec) {
    if (spec.empty()) return nullptr;
    auto* parsed = arena.record<ParsedLocation>();
    parsed->main = arena.record<LocationHolder>();
    parsed->main->list = buildList(arena, spec.items);
    if (!spec.definitions.empty()) {
        // One slot more than there are definitions. No count is stored beside the array, and the
        // loop leaves the last slot as the arena hands it out.
        parsed->definitions = arena.array<LocationDefinition>(spec.definitions.size() + 1);
        for (size_t i = 0; i < spec.definitions.size(); ++i) {
            const LocationDefinitionSpec& d = spec.definitions[i];
            auto* def = arena.record<LocationDefinition>();
            def->name = arena.textOrNull(d.name);
            def->nameLength = static_cast<int64_t>(d.name.size());
            def->code = d.code;
            // This list record serves only to carry the result: the definition takes over its
            // count and item array directly.
            LocationOptionList* items = buildList(arena, d.items);
            def->count = items->count;
            def->items = items->items;
            parsed->definitions[i] = def;
        }
    }
    return parsed;
}

LocationSpec webDavLocationItems(const std::string& location) {
    std::string text = location;
    std::string kind = "COLLECTION";
    // Only the all-upper and all-lower spellings count as the prefix, and something has to follow
    // it. It is removed before parsing, since its colon would otherwise be read as the end of a
    // scheme.
    if (text.size() > 7 && (text.compare(0, 7, "PARENT:") == 0 || text.compare(0, 7, "parent:") == 0)) {
        kind = "PARENT";
        text.erase(0, 7);
    }
    PubUrl url = PubUrl::parse(text);
    if (!url.hasScheme) return {};
    std::string scheme(url.scheme);
    for (char& c : scheme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (scheme != "HTTP" && scheme != "HTTPS") return {};
    std::string path = url.fromPath().empty() ? std::string("/") : std::string(url.fromPath());
    std::string host(url.host), port(url.port);
    // A URL with a login, or one the URL rule may refuse (no host, a blank, a query, a control
    // character), goes as written: the rule of the transport then takes the login, or says what
    // is wrong before anything is sent, as for COLLECTION_URL; never escaped into another URL.
    bool asWritten = url.hasLogin || host.empty() ||
                     std::any_of(text.begin(), text.end(), [](char c) {
                         auto u = static_cast<unsigned char>(c);
                         return u <= ' ' || u == 0x7f || c == '?' || c == '#';
                     });
    std::vector<LocationItemSpec> details;
    if (asWritten) {
        // The origin stays in one piece here, with any login it holds, in place of separate
        // scheme, host and port items.
        details.push_back(textItem(LOC_FULL_PATH, std::string(url.origin())));
    } else {
        details = {textItem(LOC_SCHEME, scheme), textItem(LOC_HOST, host)};
        // The port is passed on only when the URL gives one; no default is filled in.
        if (!port.empty()) details.push_back(textItem(LOC_PORT, port));
    }
    LocationSpec spec;
    spec.items.push_back(textItem(LOC_LOCATION_KIND, kind));
    // The path travels apart from the connection in both forms, so the details above never contain
    // it.
    spec.items.push_back(compoundItem(LOC_SERVER_REFERENCE, {textItem(LOC_PATH, path)}));
    spec.items.push_back(compoundItem(LOC_CONNECTION, {compoundItem(LOC_DETAILS, std::move(details))}));
    return spec;
}

}  // namespace qelhost::publish
