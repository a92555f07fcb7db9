// Which options a destination is given: its own always, and each option given for every
// destination that it does not give itself. "Itself" counts names that set the same thing
// (an alias, the other viewer option, another way of naming the place), so a common value
// never lands on a destination beside or over its own.
#pragma once
#include <string>
#include <string_view>
#include "host/publish/publish_routine.h"

namespace qelhost::publish {

// The name as transports are handed it: upper case (msgput takes CORRELATIONID only so).
std::string optionName(std::string_view name);

// The options of one destination: the common ones it does not override, then its own, every
// name in upper case. A destination with a location names its place: common options that name
// one (COLLECTION_URL, PARENT_URL and the SharePoint folder options) do not reach it.
OptionList destinationOptions(const OptionList& common, const DestinationSpec& destination);

// True when a destination's own option `own` takes the place of the common option `common`.
bool sameOption(std::string_view own, std::string_view common);

// True when the option names a destination's place (or a part of it), as a location does.
bool namesPlace(std::string_view name);

}  // namespace qelhost::publish
