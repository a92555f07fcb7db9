// The host layer's C++ interface to library members and catalogs, for host programs and tests.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelhost::data {

// Library members (MDDB, DMDB, FDB, VIEW): records of bytes.
StatusCode writeMember(std::string_view libref, std::string_view member, std::string_view type,
                       const std::vector<std::string>& records);
StatusCode readMember(std::string_view libref, std::string_view member, std::string_view type,
                      std::vector<std::string>& records);

// Catalogs and their entries.
struct CatalogEntry {
    std::string name;
    std::string type;                      // e.g. "SOURCE", "FORMAT"
    std::string description;
    std::string data;                      // bytes
    double created = 0, modified = 0;
};
StatusCode writeCatalog(std::string_view libref, std::string_view catalog, const std::vector<CatalogEntry>& entries);
StatusCode readCatalog(std::string_view libref, std::string_view catalog, std::vector<CatalogEntry>& entries);

}  // namespace qelhost::data
