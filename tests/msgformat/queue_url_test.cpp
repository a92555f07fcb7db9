// The queue URL parser: every form and every refusal in one table, then the parts of each scheme.
#include <unistd.h>
#include "common/host_services.h"
#include "common/status.h"
#include "msgformat/queue_url.h"
#include "tests/support/host_fixture.h"

namespace {

class QueueUrlTest : public HostTest {
protected:
    StatusCode parse(const std::string& text, ParsedUrl** out) {
        return queueUrlParse(control()->hostAllocator, text.data(), static_cast<int32_t>(text.size()), out);
    }
    // The message the host words for a failure, with the insertions the parser set.
    std::string messageOf(StatusCode st) {
        host().clearIssuedMessages();
        vxStatusIssue(0, st);
        auto m = host().issuedMessages();
        return m.empty() ? std::string() : m.back();
    }
    static std::string text(const UrlText& t) { return t.text ? std::string(t.text, static_cast<size_t>(t.length)) : "<null>"; }
    static std::string text(const char* t, int32_t n) { return t ? std::string(t, static_cast<size_t>(n)) : "<null>"; }
};

TEST_F(QueueUrlTest, EveryFormAndRefusalInOneTable) {
    const struct {
        std::string url;
        StatusCode status;
        int32_t kind;
        const char* inMessage;   // a piece of the failure's message (its insertion)
    } cases[] = {
        {"MSMQ://host\\private$\\q%20x", 0, kUrlMsmq, nullptr},
        {"mqseries://QM1/ORDERS", 0, kUrlMqSeries, nullptr},
        {"MQSeries-C://QM1:ORDERS", 0, kUrlMqSeriesC, nullptr},
        {"mqseries://Q", 0, kUrlMqSeries, nullptr},
        {"file://host/x", 0, kUrlFile, nullptr},
        {"ftp://h/p", 0, kUrlFtp, nullptr},
        {"http://h", 0, kUrlHttp, nullptr},
        {"ldap://h", 0, kUrlLdap, nullptr},
        {"ldap://", URL_E_TOO_SHORT, 0, "scheme ldap."},
        {"mqseries://", URL_E_TOO_SHORT, 0, "scheme mqseries."},
        {"mqseries-c://", URL_E_TOO_SHORT, 0, "mqseries-c"},
        {"ftp://", URL_E_TOO_SHORT, 0, "scheme ftp."},
        {"msmq:abcdef", URL_E_NO_SEPARATOR, 0, "\":ab\""},
        {"ms_mq://x", URL_E_BAD_CHAR, 0, "\"_\""},
        {"://x", URL_E_NO_SCHEME, 0, nullptr},
        {"no scheme", URL_E_NO_SCHEME, 0, nullptr},
        {"amqp://broker/q", URL_E_UNKNOWN_SCHEME, 0, "\"amqp\""},
        {"file://hostonly", URL_E_NO_PATH, 0, nullptr},
        {"file://host/", URL_E_EMPTY_PATH, 0, nullptr},
        {"ftp://h/p;type", URL_E_FTP_TYPE, 0, "\"type\""},
        {"ftp://h/p;type=x", URL_E_FTP_TYPE, 0, "\"type=x\""},
        {"ftp://h/;type=a", URL_E_TOO_SHORT, 0, nullptr},
        {"ftp://:pw@h/p", URL_E_AUTHORITY, 0, nullptr},
        {"http://h/#frag", URL_E_TOO_SHORT, 0, nullptr},
        {"http://h/?q", URL_E_TOO_SHORT, 0, nullptr},
        {"http://h/p#?q", URL_E_TOO_SHORT, 0, nullptr},
        {"ldap://h/dc=x??deep", URL_E_LDAP, 0, "\"deep\""},
        {"file://h/a%4", URL_E_BAD_PART, 0, "1 bytes \"4\""},
        {"file://h/a%zz", URL_E_BAD_PART_CHAINED, 0, nullptr},
        {"http://h:80x/p", VX_E_BAD_NUMBER, 0, nullptr},
    };
    for (const auto& c : cases) {
        ParsedUrl* r = reinterpret_cast<ParsedUrl*>(1);
        StatusCode st = parse(c.url, &r);
        EXPECT_EQ(st, c.status) << c.url;
        if (st) {
            EXPECT_EQ(r, nullptr) << c.url;
            if (c.inMessage) { EXPECT_NE(messageOf(st).find(c.inMessage), std::string::npos) << c.url << ": " << messageOf(st); }
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, c.kind) << c.url;
        queueUrlFree(r);
    }
}

TEST_F(QueueUrlTest, QueuePathsKeepTheirBytesAsWritten) {
    ParsedUrl* r = nullptr;
    ASSERT_EQ(parse("MSMQ://host\\private$\\q%20x", &r), 0u);
    EXPECT_EQ(text(r->queuePath), "host\\private$\\q%20x");
    queueUrlFree(r);
    ASSERT_EQ(parse("mqseries://Q", &r), 0u);
    EXPECT_EQ(text(r->queuePath), "Q");
    queueUrlFree(r);
}

TEST_F(QueueUrlTest, FtpHttpAndFilePartsAreDecoded) {
    ParsedUrl* r = nullptr;
    ASSERT_EQ(parse("ftp://us%65r:p%40ss@ftp.example:2121/dir/a%20b;type=i", &r), 0u);
    EXPECT_EQ(text(r->ftp.user), "user");
    EXPECT_EQ(text(r->ftp.password), "p@ss");
    EXPECT_EQ(text(r->ftp.host), "ftp.example");
    EXPECT_EQ(r->ftp.hostKind, 0);
    EXPECT_EQ(r->ftp.port, 2121);
    EXPECT_EQ(text(r->ftp.path), "dir/a b");
    EXPECT_EQ(r->ftp.type, 'I');
    queueUrlFree(r);
    ASSERT_EQ(parse("ftp://anna:@h/p", &r), 0u);
    EXPECT_EQ(text(r->ftp.user), "anna");
    EXPECT_EQ(text(r->ftp.password), "<null>");
    EXPECT_EQ(r->ftp.port, 21);
    queueUrlFree(r);

    ASSERT_EQ(parse("http://127.0.0.1/a%2Fb#sec?x=1", &r), 0u);
    EXPECT_EQ(r->http.port, 80);
    EXPECT_EQ(text(r->http.path), "a/b");
    EXPECT_EQ(text(r->http.fragment), "sec");
    EXPECT_EQ(text(r->http.query), "x=1");
    EXPECT_EQ(reinterpret_cast<ParsedUrlBlock*>(reinterpret_cast<char*>(r) - 16)->address, 0x7f000001u);
    queueUrlFree(r);
    ASSERT_EQ(parse("http://h:81/p?q=%41", &r), 0u);
    EXPECT_EQ(r->http.port, 81);
    EXPECT_EQ(text(r->http.query), "q=A");
    EXPECT_EQ(text(r->http.fragment), "<null>");
    queueUrlFree(r);

    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    for (const char* local : {"file:///tmp/x", "file://LocalHost/tmp/x", "file://local%68ost/tmp/x"}) {
        ASSERT_EQ(parse(local, &r), 0u) << local;
        EXPECT_EQ(r->file.hostKind, 1) << local;
        EXPECT_EQ(text(r->file.host), name) << local;
        EXPECT_EQ(text(r->file.path), "tmp/x");
        queueUrlFree(r);
    }
}

TEST_F(QueueUrlTest, LdapPartsAndExtensionsGrowTheBlock) {
    ParsedUrl* r = nullptr;
    ASSERT_EQ(parse("ldap://dir.example/o=Q%20L?cn,mail?SUB?(cn=*)? !x-a = 1,y=%32,z,", &r), 0u);
    EXPECT_EQ(text(r->ldap.host, r->ldap.hostLength), "dir.example");
    EXPECT_EQ(r->ldap.port, 389);
    EXPECT_EQ(text(r->ldap.dn, r->ldap.dnLength), "o=Q L");
    EXPECT_EQ(text(r->ldap.attributes, r->ldap.attributesLength), "cn,mail");
    EXPECT_EQ(r->ldap.scope, 2);
    EXPECT_EQ(text(r->ldap.filter, r->ldap.filterLength), "(cn=*)");
    ASSERT_EQ(r->ldap.extensionCount, 3);
    EXPECT_EQ(reinterpret_cast<ParsedUrlBlock*>(reinterpret_cast<char*>(r) - 16)->size, 208);
    EXPECT_EQ(ldapExtension(r, 0)->critical, 1);
    EXPECT_EQ(text(ldapExtension(r, 0)->type, ldapExtension(r, 0)->typeLength), "x-a");
    EXPECT_EQ(text(ldapExtension(r, 0)->value, ldapExtension(r, 0)->valueLength), " 1");
    EXPECT_EQ(text(ldapExtension(r, 1)->value, ldapExtension(r, 1)->valueLength), "2");
    EXPECT_EQ(text(ldapExtension(r, 2)->type, ldapExtension(r, 2)->typeLength), "z");
    EXPECT_EQ(text(ldapExtension(r, 2)->value, ldapExtension(r, 2)->valueLength), "<null>");
    queueUrlFree(r);
    // An empty host keeps no host.
    ASSERT_EQ(parse("ldap:///o=x", &r), 0u);
    EXPECT_EQ(r->ldap.host, nullptr);
    queueUrlFree(r);
}

}  // namespace
