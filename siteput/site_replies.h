// Reply records of the Webs and Lists queries that find a destination's web, list and site
// columns, each with the handlers that fill it from a reply.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "siteput/site_reply_status.h"

constexpr size_t kSiteColumnCount = 16;
constexpr size_t kSiteTypeCount = 4;

struct SetupIds {
    std::array<std::string, kSiteTypeCount> typeIds;
    std::array<bool, kSiteTypeCount> typeFound{};
    std::array<std::string, kSiteColumnCount> columnIds;
    std::array<std::string, kSiteColumnCount> columnTypes;   // of the columns the site has (GetColumns)
    std::string newId;
    bool hasNewId = false;
};

struct SetupReply : SoapReply {
    SetupIds* ids = nullptr;
};

// Webs GetColumns: ids and types of our columns the site has.
void siteputColumnsReply(SetupReply& reply);

// Webs WebUrlFromPageUrl: the web's URL.
struct WebReply : SoapReply {
    std::string webUrl;
    bool inResult = false;
};
void siteputWebUrlReply(WebReply& reply);

// Lists GetListCollection: the title of the first list whose default view lies under `wanted`.
struct ListsReply : SoapReply {
    std::string wanted;   // decoded server path of the list's folder, with a final '/'
    std::string title;
};
void siteputListsReply(ListsReply& reply);

// Lists GetListItems: the rows of one page of a folder's listing, and the next page's position.
struct SiteListRow {
    std::string id, fileRef, version;   // fileRef as a key (decoded, no leading '/')
    int32_t position = -2;              // QELposition; -2 when it has none
    int32_t htmlSetId = -1;
    bool hasType = false;
    std::string type, qelVersion, subType;
    bool folder = false;
    std::vector<std::pair<std::string, std::string>> fields;   // package columns and content type
};
struct ListRowsReply : SoapReply {
    std::vector<SiteListRow>* rows = nullptr;
    std::string next;   // ListItemCollectionPositionNext of the page
};
void siteputListRowsReply(ListRowsReply& reply);
