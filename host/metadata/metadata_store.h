// The metadata server behind REPOCLI's connection service and the metadata-client service:
// a small SQLite store of repositories and typed objects with attributes and ordered
// associations. Object ids have the metadata id form: 8 letters or digits, '.', 8 more.
//
// The store file is the configuration value QEL_METADATA_STORE, else metadata.sqlite in the
// session's work directory. Programs and tests fill it through this interface.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include "common/status.h"

struct sqlite3;

namespace qelmeta {

constexpr const char* kStoreConfig = "QEL_METADATA_STORE";

bool isMetadataId(std::string_view id);
std::string storePath();

class Store {
public:
    explicit Store(const std::string& path = storePath());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    bool ok() const { return db_ != nullptr; }
    sqlite3* db() { return db_; }

    // Repository of that name (made when absent); its id "A0000001.XXXXXXXX".
    std::string repository(const std::string& name);
    std::string repositoryId(const std::string& name);   // empty when none
    // A new object; its id.
    std::string addObject(const std::string& reposId, const std::string& type,
                          const std::map<std::string, std::string>& attributes = {});
    void setAttribute(const std::string& id, const std::string& name, const std::string& value);
    void associate(const std::string& id, const std::string& association, const std::string& target);
    bool exists(const std::string& id);
    std::string typeOf(const std::string& id);
    std::string reposOf(const std::string& id);
    bool attribute(const std::string& id, const std::string& name, std::string& value);
    std::map<std::string, std::string> attributes(const std::string& id);
    std::vector<std::string> associated(const std::string& id, const std::string& association);
    std::vector<std::string> associationNames(const std::string& id);
    std::vector<std::string> objectsOfType(const std::string& reposId, const std::string& type);
    void removeObject(const std::string& id);
    // A fresh object id in the repository.
    std::string newId(const std::string& reposId);
    bool begin();
    bool commit();
    void rollback();

private:
    sqlite3* db_ = nullptr;
};

// Return codes of a request that gets a fault.
constexpr int32_t kFaultMalformed = 1;        // not a well-formed document, or one with a DTD
constexpr int32_t kFaultUnknownRequest = 2;
constexpr int32_t kFaultBadArgument = 3;      // an id, search or element the request cannot take
constexpr int32_t kFaultNotFound = 4;         // an object the request names does not exist
constexpr int32_t kFaultStore = 5;            // the store failed: the server cannot answer

// Answers one request document; rc 0 with the reply text, or a non-zero code with a fault text.
void answerRequest(Store& store, std::string_view request, std::string& reply, int32_t& rc);

// Sees every request text the service receives (tests check them); empty function: none.
void setRequestObserver(std::function<void(const std::string&)> observer);

}  // namespace qelmeta
