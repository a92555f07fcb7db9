// Option precedence between the options of every destination and a destination's own.
#include "host/publish/option_precedence.h"
#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include "common/transport_option_names.h"

namespace qelhost::publish {
namespace {

// What an option sets and rules out, from the row of the publishing table that names it (by its
// name or its alias): names that set the same thing are one option; COLLECTION_URL and
// PARENT_URL name the whole place, the SharePoint options each a part of it. A location names
// the place too: no option that names one reaches a destination that has a location.
struct Sets {
    std::string_view key;
    std::array<std::string_view, 4> rulesOut;
    bool place = false;
};

Sets setsOf(const std::string& upper) {
    for (std::span<const TransportOption> table : optionnames::kPublishTables)
        for (const TransportOption& o : table)
            if (o.name == upper || (!o.alias.empty() && o.alias == upper))
                return {o.sets.empty() ? o.name : o.sets, o.rulesOut, o.place != Place::none};
    return {};
}

std::string_view keyOf(const std::string& upper, const Sets& s) { return s.key.empty() ? std::string_view(upper) : s.key; }

// True when the destination's own option `own` takes the place of the common option `common`.
bool overrides(const std::string& own, const std::string& common) {
    Sets o = setsOf(own), c = setsOf(common);
    std::string_view commonKey = keyOf(common, c);
    if (keyOf(own, o) == commonKey) return true;
    return std::find(o.rulesOut.begin(), o.rulesOut.end(), commonKey) != o.rulesOut.end();
}

}  // namespace

std::string optionName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool sameOption(std::string_view own, std::string_view common) { return overrides(optionName(own), optionName(common)); }

bool namesPlace(std::string_view name) { return setsOf(optionName(name)).place; }

OptionList destinationOptions(const OptionList& common, const DestinationSpec& destination) {
    const bool located = !destination.location.empty() || !destination.parsed.empty();
    OptionList out;
    for (const auto& [name, value] : common) {
        std::string upper = optionName(name);
        if (located && setsOf(upper).place) continue;
        bool own = false;
        for (const auto& [ownName, ownValue] : destination.options) own = own || overrides(optionName(ownName), upper);
        if (!own) out.emplace_back(upper, value);
    }
    for (const auto& [name, value] : destination.options) out.emplace_back(optionName(name), value);
    return out;
}

}  // namespace qelhost::publish
