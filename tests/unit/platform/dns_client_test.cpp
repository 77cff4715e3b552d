// dns_client_test.cpp -- DnsQuery_A answers from zone files as an authoritative server would.
#include "platform/dns/dns_client.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk {
namespace {

std::string ZoneSetting(const char* fileName) {
    return "zone:" + test::FixturePath(std::string("dns/") + fileName);
}

class DnsClientTest : public ::testing::Test {
protected:
    void TearDown() override { DnsRecordListFree(records, DnsFreeRecordList); }
    DNS_STATUS Query(const std::string& setting, const char* name, uint32_t options = 0) {
        dns_.emplace("CVDK_DNS", setting);
        DnsRecordListFree(records, DnsFreeRecordList);
        DNS_RECORD* const untouched = reinterpret_cast<DNS_RECORD*>(this);
        records = untouched;  // the client sets the list on failure too
        DNS_STATUS status = DnsQuery_A(name, DNS_TYPE_TEXT, options, nullptr, &records, nullptr);
        if (records == untouched) {
            ADD_FAILURE() << "DnsQuery_A left the list pointer unset";
            records = nullptr;
        }
        return status;
    }
    DNS_RECORD* records = nullptr;
    std::optional<test::ScopedVariable> dns_;  // the value from before the test comes back after it
};

std::vector<std::string> Strings(const DNS_RECORD& record) {
    return {record.Data.TXT.pStringArray,
            record.Data.TXT.pStringArray + record.Data.TXT.dwStringCount};
}

struct StatusCase {
    const char* name;
    const char* zone;
    const char* query;
    DNS_STATUS want;
};
const StatusCase kStatusCases[] = {
    {"a TXT record", "client.zone", "raw.example.test", ERROR_SUCCESS},
    {"an absolute name", "client.zone", "raw.example.test.", ERROR_SUCCESS},
    {"names compared without case", "client.zone", "mixed.EXAMPLE.test", ERROR_SUCCESS},
    {"a relative owner lies below the root", "client.zone", "relative", ERROR_SUCCESS},
    {"an alias out of the file: the CNAME alone", "client.zone", "outside.example.test",
     ERROR_SUCCESS},
    {"a name without TXT", "client.zone", "host.example.test", DNS_INFO_NO_RECORDS},
    {"a name above existing names", "client.zone", "example.test", DNS_INFO_NO_RECORDS},
    {"a name the file lacks", "client.zone", "nothing.example.test", DNS_ERROR_RCODE_NAME_ERROR},
    {"$ORIGIN completes relative owners", "lookup.zone", "split.example.test", ERROR_SUCCESS},
    {"an empty non-terminal", "lookup.zone", "_domainkey.example.test", DNS_INFO_NO_RECORDS},
    {"the apex with SOA and NS only", "lookup.zone", "example.test", DNS_INFO_NO_RECORDS},
    {"a zone file that does not parse", "broken.zone", "ok.example.test",
     DNS_ERROR_RCODE_SERVER_FAILURE},
    {"a zone file that is missing", "no-such.zone", "raw.example.test",
     DNS_ERROR_RCODE_SERVER_FAILURE},
};

TEST_F(DnsClientTest, StatusesFollowTheZoneFile) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Query(ZoneSetting(c.zone), c.query), c.want);
        EXPECT_EQ(records != nullptr, c.want == ERROR_SUCCESS);
    }
}

TEST_F(DnsClientTest, TxtStringsArriveAsTheirRawBytes) {
    ASSERT_EQ(Query(ZoneSetting("client.zone"), "RAW.example.test"), ERROR_SUCCESS);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->pNext, nullptr);
    EXPECT_EQ(records->wType, DNS_TYPE_TEXT);
    EXPECT_STREQ(records->pName, "raw.example.test");
    EXPECT_EQ(records->dwTtl, 600u);
    // The zone writes \; \\ \" and \065\066; the wire carries ; \ " and AB.
    const std::vector<std::string> want = {"semi;colon", "back\\slash", "quote\"d", "AB",
                                           "two words"};
    EXPECT_EQ(Strings(*records), want);
}

TEST_F(DnsClientTest, AnAliasAnswersWithItsChainThenTheTargetsText) {
    ASSERT_EQ(Query(ZoneSetting("client.zone"), "chain.example.test"), ERROR_SUCCESS);
    const DNS_RECORD* first = records;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->wType, DNS_TYPE_CNAME);
    EXPECT_STREQ(first->pName, "chain.example.test");
    EXPECT_STREQ(first->Data.CNAME.pNameHost, "alias.example.test");
    const DNS_RECORD* second = first->pNext;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wType, DNS_TYPE_CNAME);
    EXPECT_STREQ(second->pName, "alias.example.test");
    EXPECT_STREQ(second->Data.CNAME.pNameHost, "raw.example.test");
    const DNS_RECORD* third = second->pNext;
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->wType, DNS_TYPE_TEXT);
    EXPECT_STREQ(third->pName, "raw.example.test");
    EXPECT_EQ(third->Data.TXT.dwStringCount, 5u);
    EXPECT_EQ(third->pNext, nullptr);
}

TEST_F(DnsClientTest, AnAliasTargetCanBeAskedForAgain) {
    ASSERT_EQ(Query(ZoneSetting("client.zone"), "alias.example.test"), ERROR_SUCCESS);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->wType, DNS_TYPE_CNAME);
    const std::string target = records->Data.CNAME.pNameHost;
    ASSERT_EQ(Query(ZoneSetting("client.zone"), target.c_str()), ERROR_SUCCESS);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->wType, DNS_TYPE_TEXT);
}

TEST_F(DnsClientTest, OptionBitsDoNotChangeZoneAnswers) {
    for (uint32_t options : {0x0u, 0x1u, 0x2u, 0x4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(Query(ZoneSetting("client.zone"), "raw.example.test", options), ERROR_SUCCESS);
    }
}

TEST_F(DnsClientTest, NoUsableServerIsNoServers) {
    EXPECT_EQ(Query("name-server.invalid", "raw.example.test"), DNS_ERROR_NO_DNS_SERVERS);
    EXPECT_EQ(records, nullptr);
}

TEST_F(DnsClientTest, MalformedNamesFailWithoutAList) {
    for (const char* name : {"", "double..dot.example",
                             "label-of-64-characters-"
                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.example"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(Query(ZoneSetting("client.zone"), name), ERROR_SUCCESS);
        EXPECT_EQ(records, nullptr);
    }
}

}  // namespace
}  // namespace cvdk
