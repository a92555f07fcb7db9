// The SharePoint transports' option tables.
#include "siteget/siteget_options.h"
#include "siteput/siteput_options.h"
#include "tests/qelhost/options/option_tables.h"

namespace optiontables {
std::set<std::string> siteput() { return entries(siteOptionRows()); }
std::set<std::string> siteget() { return entries(sitegetOptionRows()); }
}  // namespace optiontables
