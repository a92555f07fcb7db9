// Every status the modules and the host layer name has a text of its own, and a message shows
// only the insertions given with its own status.
#include <gtest/gtest.h>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include "host/core/host_services_impl.h"
#include "host/core/extension_objects.h"
#include "host/core/host.h"

namespace {

struct NamedStatus {
    std::string name, where;
    StatusCode code;
};

// Every status of the one status table.
std::vector<NamedStatus> definedStatuses() {
    std::vector<NamedStatus> found;
    for (const StatusTableRow& row : kStatusTable)
        if (row.code != 0) found.push_back({row.name, "common/status_table.def", row.code});
    return found;
}

}  // namespace

TEST(MessageCatalog, EveryDefinedStatusHasItsText) {
    qelhost::HostRuntime runtime;
    // The texts of the HTTP, FTP and XML services come with their objects.
    ASSERT_TRUE(qelhost::loadExtensionObject("net"));
    ASSERT_TRUE(qelhost::loadExtensionObject("xml"));
    std::vector<NamedStatus> statuses = definedStatuses();
    ASSERT_GT(statuses.size(), 300u);
    std::vector<std::string> missing;
    for (const auto& s : statuses) {
        std::string text = qelhost::statusText(s.code);
        if (text.rfind("Status 0x", 0) == 0 || text.find("(not given)") != std::string::npos || std::regex_search(text, std::regex("%[1-9]")))
            missing.push_back(s.name + " (" + s.where + "): " + text);
    }
    std::string list;
    for (const auto& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << missing.size() << " statuses without a text of their own:" << list;
}

// A note is shown as a note, whatever its text begins with.
TEST(MessageCatalog, EveryNoteIsShownAsANote) {
    qelhost::HostRuntime runtime;
    ASSERT_TRUE(qelhost::loadExtensionObject("net"));
    std::string shownOtherwise;
    for (const StatusTableRow& row : kStatusTable) {
        if (std::string_view(row.name).find("_N_") == std::string_view::npos) continue;
        const size_t before = runtime.issuedMessages().size();
        hostsvc::vxMessageIssue(row.code, nullptr, 0);
        auto lines = runtime.issuedMessages();
        if (lines.size() != before + 1 || lines.back().rfind("NOTE: ", 0) != 0)
            shownOtherwise += "\n  " + std::string(row.name) + ": " + (lines.empty() ? "(nothing)" : lines.back());
    }
    EXPECT_TRUE(shownOtherwise.empty()) << shownOtherwise;
}

namespace {
Insertion text(const char* t) { return insText(t, static_cast<int64_t>(std::strlen(t))); }
std::string lastIssued(qelhost::HostRuntime& runtime) {
    auto lines = runtime.issuedMessages();
    return lines.empty() ? std::string() : lines.back();
}
}  // namespace

TEST(MessageCatalog, AStatusShowsOnlyTheInsertionsGivenWithIt) {
    qelhost::HostRuntime runtime;
    Insertion first[] = {text("http://h/first/"), text("403")};
    hostsvc::vxMessageIssue(PUB_E_DAV_MKCOL_REFUSED, first, 2);
    EXPECT_NE(lastIssued(runtime).find("http://h/first/"), std::string::npos);
    hostsvc::vxMessageIssue(VX_E_IO, nullptr, 0);
    // A later failure of the same code, given no insertions, names nothing rather than the first URL.
    EXPECT_EQ(qelhost::statusText(PUB_E_DAV_MKCOL_REFUSED), "The server refused to create the collection.");
    hostsvc::vxStatusIssue(0, PUB_E_DAV_MKCOL_REFUSED);
    EXPECT_EQ(lastIssued(runtime), "ERROR: The server refused to create the collection.");

    // Insertions set for a status travel with it: to its issue and to the caller that formats it.
    Insertion second[] = {text("http://h/second/"), text("409")};
    hostsvc::vxMsgArgsSet(second, 2);
    EXPECT_EQ(qelhost::statusText(PUB_E_DAV_MKCOL_REFUSED), "The server refused to create the collection http://h/second/: 409.");
    hostsvc::vxStatusIssue(0, PUB_E_DAV_MKCOL_REFUSED);
    EXPECT_EQ(lastIssued(runtime), "ERROR: The server refused to create the collection http://h/second/: 409.");
    EXPECT_EQ(qelhost::statusText(PUB_E_DAV_MKCOL_REFUSED), "The server refused to create the collection http://h/second/: 409.");

    // Missing insertions leave no gaps, brackets or joined dots behind.
    struct Case {
        StatusCode code;
        const char* want;
    } cases[] = {
        {0x8014988cu, "ERROR: The data set cannot be published."},        // "The data set %1.%3 cannot ..."
        {0x80149982u, "Holds no package properties."},                    // "%1 holds no package properties."
        {VX_E_OPTION_NOT_VALID, "The data set option is not supported or its value is not valid."},
    };
    for (const auto& c : cases) EXPECT_EQ(qelhost::statusText(c.code), c.want) << std::hex << c.code;
}
