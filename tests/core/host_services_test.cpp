// Named items, service groups and the small services the network transports call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cstring>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "tests/support/host_fixture.h"

namespace {

using HostServices = HostTest;

// Calls the hostsvc functions directly and checks both the status they return and what they leave
// in the out-parameters. Tests that need a session take it from the fixture's host(); the user id
// and token come from configuration values the test sets first. Order matters inside a test, since
// name entries, configuration and the pending status carry over from one call to the next. ASSERT
// guards most calls whose output a later line reads, so a failure stops the test before stale
// values are compared.
TEST_F(HostServices, NamePutRefusesATakenNameAndKeepsTheFirstBlock) {
    HostSession* s = host().session();
    int first = 1, second = 2;
    void* found = nullptr;
    ASSERT_EQ(hostsvc::vxNamePut(s, kNameScopeSession, "__T", 3, &first), 0u);
    // A refused put returns the same status as a lookup that finds nothing, so a caller of
    // vxNamePut cannot read it as "no such name".
    EXPECT_EQ(hostsvc::vxNamePut(s, kNameScopeSession, "__T", 3, &second), VX_E_NAME_ABSENT);
    EXPECT_EQ(hostsvc::vxNamePut(s, kNameScopeSession, "__T", 3, &first), 0u);   // the same block again
    ASSERT_EQ(hostsvc::vxNameGet(s, kNameScopeOwn, "__T", 3, &found, 0), 0u);
    // The lookup hands back the address that was put, not a copy of the int.
    EXPECT_EQ(found, &first);
    ASSERT_EQ(hostsvc::vxNamePut(s, kNameScopeSession, "__T", 3, nullptr), 0u);   // null removes
    EXPECT_EQ(hostsvc::vxNameGet(s, kNameScopeOwn, "__T", 3, &found, 0), VX_E_NAME_ABSENT);
    // This works only because the removal freed the name: while &first was in place, the same call
    // was refused.
    EXPECT_EQ(hostsvc::vxNamePut(s, kNameScopeSession, "__T", 3, &second), 0u);
}

TEST_F(HostServices, ServiceGroupLoadKnowsItsGroupsOnly) {
    EXPECT_EQ(hostsvc::vxServiceGroupLoad(131518, "QUEUEDRV", 2), 0u);
    EXPECT_EQ(hostsvc::vxServiceGroupLoad(131579, "REPOCLI ", 2), 0u);
    EXPECT_EQ(hostsvc::vxServiceGroupLoad(131515, "PKGAUX  ", 2), 0u);
    // Number and name must fit together: 131518 is accepted with QUEUEDRV but not with NOSUCH, and
    // QUEUEDRV is refused under 99. Names are blank-padded to eight characters, as no length is
    // passed.
    EXPECT_EQ(hostsvc::vxServiceGroupLoad(131518, "NOSUCH  ", 2), VX_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(hostsvc::vxServiceGroupLoad(99, "QUEUEDRV", 2), VX_E_SERVICE_UNAVAILABLE);
}

TEST_F(HostServices, TextServices) {
    // Four bytes are compared, so the "!" in the fifth place does not count.
    EXPECT_EQ(hostsvc::vxMemCompare("TRUE", "TRUE!", 4), 0);
    EXPECT_LT(hostsvc::vxMemCompare("TRUA", "TRUE", 4), 0);
    EXPECT_EQ(hostsvc::vxMemCompare("a", "b", 0), 0);
    struct HexCase { const char* text; int32_t digits; StatusCode status; uint64_t value; };
    // Sixteen digits fill all 64 bits, the widest value the output can hold. For the failing cases
    // the value column is not compared.
    for (const HexCase& c : {HexCase{"2F", 2, 0, 0x2f}, HexCase{"a0", 2, 0, 0xa0}, HexCase{"g1", 2, VX_E_BAD_HEX, 0},
                             HexCase{"%4", 2, VX_E_BAD_HEX, 0}, HexCase{"FFFFFFFFFFFFFFFF", 16, 0, UINT64_MAX}}) {
        uint64_t v = 0;
        EXPECT_EQ(hostsvc::vxHexDecode(c.text, c.digits, &v), c.status) << c.text;
        if (c.status == 0) EXPECT_EQ(v, c.value) << c.text;
    }
    NumberScanner* scanner = hostsvc::vxNumberScannerGet();
    ASSERT_NE(scanner, nullptr);
    struct ScanCase { std::u16string text; uint32_t flags; StatusCode status; int64_t value; };
    // The same text passes or fails by the hex flag alone. Its value is 2164721933, above
    // INT32_MAX, so a scanner that narrowed it to a signed 32-bit number would give a negative
    // result here.
    for (const ScanCase& c : {ScanCase{u"0x8107090D", kNumberScanHex | kNumberScanWhole, 0, 0x8107090D},
                              ScanCase{u"0x8107090D", kNumberScanWhole, VX_E_BAD_ARGUMENT, 0},
                              ScanCase{u"-42", kNumberScanWhole, 0, -42}, ScanCase{u"12a", kNumberScanWhole, VX_E_BAD_ARGUMENT, 0}}) {
        int64_t v = 0;
        EXPECT_EQ(scanner->scan(scanner, c.text.data(), static_cast<int32_t>(c.text.size()), c.flags, &v), c.status);
        if (c.status == 0) EXPECT_EQ(v, c.value);
    }
}

TEST_F(HostServices, UserIdAndTokenProvider) {
    qelhost::setConfigValue("QEL_USER_ID", "publisher1");
    char id[64];
    int32_t n = 0;
    ASSERT_EQ(hostsvc::vxUserIdGet(id, sizeof id, &n), 0u);
    EXPECT_EQ(std::string(id, static_cast<size_t>(n)), "publisher1");
    // The id has ten characters and the buffer three: the call must report this, not cut the id
    // short.
    EXPECT_EQ(hostsvc::vxUserIdGet(id, 3, &n), VX_E_BUFFER_SMALL);

    CredentialProvider* provider = nullptr;
    qelhost::setConfigValue("QEL_TOKEN", "");
    EXPECT_EQ(hostsvc::vxTokenProviderCreate(host().session(), &provider, 0), VX_E_NO_CREDENTIALS);
    // A failed create leaves the pointer null, so there is nothing to release.
    EXPECT_EQ(provider, nullptr);
    qelhost::setConfigValue("QEL_TOKEN", "tok-123");
    ASSERT_EQ(hostsvc::vxTokenProviderCreate(host().session(), &provider, 0), 0u);
    char *user = nullptr, *token = nullptr;
    int32_t ul = 0, tl = 0;
    ASSERT_EQ(provider->getCredentials(provider, 0, &user, &ul, &token, &tl), 0u);
    EXPECT_EQ(std::string(user, static_cast<size_t>(ul)), "publisher1");
    EXPECT_EQ(std::string(token, static_cast<size_t>(tl)), "tok-123");
    // The strings go back through the provider that handed them out, so this comes before its
    // release.
    provider->freeCredentials(provider, user, token);
    provider->release(provider);
    qelhost::setConfigValue("QEL_USER_ID", "");
    qelhost::setConfigValue("QEL_TOKEN", "");
}

TEST_F(HostServices, AddressesAndPendingStatus) {
    uint32_t address = 0;
    ASSERT_EQ(hostsvc::vxHostAddressFallback("10.1.2.3", 8, &address), 0u);
    // Addresses come back in network byte order, the form inet_addr and htonl produce.
    EXPECT_EQ(address, inet_addr("10.1.2.3"));
    ASSERT_EQ(hostsvc::vxHostAddressFallback("localhost", 9, &address), 0u);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    // The .invalid top-level domain is reserved and never resolves, so the result does not depend
    // on the network's names.
    EXPECT_EQ(hostsvc::vxHostAddressFallback("no.such.host.invalid", 20, &address), VX_E_NOT_FOUND);
    ASSERT_EQ(hostsvc::vxHostAddress("127.0.0.1", 9, 0, 0, &address), 0u);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    char name[100];
    int32_t n = 0;
    ASSERT_EQ(hostsvc::vxOwnHostName(name, 99, &n), 0u);
    EXPECT_GT(n, 0);

    EXPECT_EQ(hostsvc::vxStatusPendingGet(), 0);
    hostsvc::vxStatusCauseSet(VX_E_BAD_HEX);
    EXPECT_EQ(hostsvc::vxStatusPendingGet(), 1);
    // Issuing a status clears the pending mark, even though the status issued differs from the
    // cause set before.
    hostsvc::vxStatusIssue(0, VX_E_NOT_SUPPORTED);
    EXPECT_EQ(hostsvc::vxStatusPendingGet(), 0);
    EXPECT_EQ(hostsvc::vxRelease(reinterpret_cast<void*>(&hostsvc::vxRelease)), 0u);
}

TEST_F(HostServices, NewStatusesHaveTexts) {
    // A "0x" in the text is taken to mean that the status has no wording of its own and is shown
    // as a number.
    for (StatusCode st : {VX_E_TASK_CANCELLED, VX_E_SERVICE_UNAVAILABLE, VX_E_NO_CREDENTIALS, VX_E_BAD_HEX})
        EXPECT_EQ(qelhost::statusText(st).find("0x"), std::string::npos) << std::hex << st << " " << qelhost::statusText(st);
}

}  // namespace
