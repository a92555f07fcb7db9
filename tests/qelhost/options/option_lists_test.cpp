// qelhost's list of every transport's options (what its help shows and its checks take) is the
// transports' own: the same names, aliases and words as each option table, and every one of them
// in `publish --help` or `retrieve --help`. msgput and msgget keep their one or two options
// without a table; they are compared by name.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "host/publish/option_precedence.h"
#include "host/qelhost/transport_options.h"
#include "tests/qelhost/options/option_tables.h"
#include "tests/qelhost/run_support.h"

namespace {

using qelhost::TransportOptions;

// "NAME", "NAME/ALIAS" and "NAME=WORDS" of every option.
std::set<std::string> listed(const TransportOptions& t) {
    std::set<std::string> out;
    for (const auto& o : t.options) {
        std::string entry = std::string(o.name) + (o.alias.empty() ? "" : "/" + std::string(o.alias));
        out.insert(entry + (o.words.empty() ? "" : "=" + std::string(o.words)));
    }
    return out;
}

// The archive table names PATH and NAME first, with ARCHIVE_PATH and ARCHIVE_NAME as aliases;
// qelhost shows them the other way round.
std::set<std::string> archiveNamesFirst(std::set<std::string> rows) {
    if (rows.erase("PATH/ARCHIVE_PATH")) rows.insert("ARCHIVE_PATH/PATH");
    if (rows.erase("NAME/ARCHIVE_NAME")) rows.insert("ARCHIVE_NAME/NAME");
    return rows;
}

const TransportOptions& publishing(const char* word) {
    return *qelhost::findTransportOptions(qelhost::publishTransports(), word);
}
const TransportOptions& retrieving(const char* word) {
    return *qelhost::findTransportOptions(qelhost::retrieveTransports(), word);
}

TEST(QelhostOptionLists, AreTheTransportsOwn) {
    std::set<std::string> archive = optiontables::archiveShared();
    std::set<std::string> publisher = optiontables::archivePublish();
    EXPECT_EQ(listed(retrieving("FROM_ARCHIVE")), archive);
    archive.insert(publisher.begin(), publisher.end());
    EXPECT_EQ(listed(publishing("ARCHIVE")), archiveNamesFirst(archive));
    EXPECT_EQ(listed(publishing("WEBDAV")), optiontables::davput());
    EXPECT_EQ(listed(publishing("SHAREPOINT")), optiontables::siteput());
    EXPECT_EQ(listed(retrieving("FROM_WEBDAV")), optiontables::davget());
    EXPECT_EQ(listed(retrieving("FROM_SHAREPOINT")), optiontables::siteget());
    // msgput's CORRELATIONID and the queue location items qelhost makes of options.
    EXPECT_EQ(listed(publishing("QUEUE")),
              (std::set<std::string>{"CORRELATIONID", "QUEUE_SYSTEM=WEBSPHERE MSMQ", "QUEUE_NAME", "QUEUE_MANAGER",
                                     "MSMQ_PATH", "ARCHIVE_SELECT=1 2", "LIMIT", "LOCATION"}));
    EXPECT_EQ(listed(retrieving("FROM_QUEUE")), (std::set<std::string>{"QUEUE_TIMEOUT", "CORRELATIONID"}));
}

// Names that set the same thing are one option to the precedence rule: every alias of a table.
TEST(QelhostOptionLists, AnAliasTakesThePlaceOfItsName) {
    for (auto list : {qelhost::publishTransports(), qelhost::retrieveTransports()})
        for (const TransportOptions& t : list)
            for (const auto& o : t.options)
                if (!o.alias.empty()) {
                    EXPECT_TRUE(qelhost::publish::sameOption(o.alias, o.name)) << o.alias;
                    EXPECT_TRUE(qelhost::publish::sameOption(o.name, o.alias)) << o.name;
                }
}

TEST(QelhostOptionLists, HelpShowsEveryOption) {
    for (const char* command : {"publish", "retrieve"}) {
        qhtest::Result r = qhtest::run({"help", command}, {}, ::testing::TempDir());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto list = std::string(command) == "publish" ? qelhost::publishTransports() : qelhost::retrieveTransports();
        for (const TransportOptions& t : list) {
            EXPECT_NE(r.out.find(std::string(t.word) + ", "), std::string::npos) << t.word;
            for (const auto& o : t.options) {
                EXPECT_NE(r.out.find("    " + std::string(o.name)), std::string::npos) << o.name << " in " << t.word;
                if (!o.alias.empty()) {
                    EXPECT_NE(r.out.find("(or " + std::string(o.alias) + ")"), std::string::npos);
                }
            }
        }
    }
}

}  // namespace
