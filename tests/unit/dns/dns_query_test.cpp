// dns_query_test.cpp -- the lookup's markers for client statuses no test server can be made to
// give.
#include "dns/dns_query.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kTimedOut = 9705;      // DNS_ERROR_RECORD_TIMED_OUT
constexpr DNS_STATUS kNoRecords = 9501;     // DNS_INFO_NO_RECORDS
constexpr DNS_STATUS kNoSuchName = 9003;    // DNS_ERROR_RCODE_NAME_ERROR
constexpr DNS_STATUS kServerFailed = 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr DNS_STATUS kRefused = 9005;       // DNS_ERROR_RCODE_REFUSED
constexpr DNS_STATUS kTimeout = 1460;       // ERROR_TIMEOUT

// What the double answers for one name: a status, and an alias record when alias is set (on
// success, or along with a failure, which the lookup must release unread).
struct Scripted {
    DNS_STATUS status;
    const char* alias;
};

// The double's script and its bookkeeping; tests run one at a time, so plain statics serve.
std::map<std::string, Scripted> script;
std::map<std::string, std::string> aliasTargets;  // the storage the alias records point into
int listsHandedOut = 0;
int listsReleased = 0;

// Each list is one CNAME record in a block of its own, freed by the double's release.
DNS_STATUS ScriptedQuery(const char* name, uint16_t type, uint32_t /*options*/,
                         DNS_RECORD** results) {
    EXPECT_EQ(type, DNS_TYPE_TEXT);
    *results = nullptr;
    auto found = script.find(name);
    if (found == script.end()) {
        ADD_FAILURE() << "unexpected query for " << name;
        return kNoSuchName;
    }
    if (found->second.alias != nullptr) {
        auto* record = new DNS_RECORD{};
        record->pName = const_cast<char*>(found->first.c_str());
        record->wType = DNS_TYPE_CNAME;
        std::string& target = aliasTargets[found->first];
        target = found->second.alias;
        record->Data.CNAME.pNameHost = target.data();
        *results = record;
        ++listsHandedOut;
    }
    return found->second.status;
}

void ScriptedRelease(DNS_RECORD* records) {
    if (records != nullptr) {
        ++listsReleased;
        delete records;
    }
}

class DnsQueryDoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetDnsLookupFlags();  // the options word plays no part in what the double answers
        script.clear();
        listsHandedOut = 0;
        listsReleased = 0;
        ReplaceDnsClientForTesting(&ScriptedQuery, &ScriptedRelease);
    }
    void TearDown() override {
        ReplaceDnsClientForTesting(nullptr, nullptr);
        ForgetDnsLookupFlags();
    }
};

struct StatusCase {
    const char* name;
    std::map<std::string, Scripted> script;
    const char* want;
};

const StatusCase kStatusCases[] = {
    {"first query timed out", {{"k.example", {kTimedOut, nullptr}}}, kTempFailure},
    {"first query: no records of the type", {{"k.example", {kNoRecords, nullptr}}}, kPermFailure},
    {"first query: no such name", {{"k.example", {kNoSuchName, nullptr}}}, kPermFailure},
    {"first query: server failure", {{"k.example", {kServerFailed, nullptr}}}, kTempFailure},
    {"first query: refused", {{"k.example", {kRefused, nullptr}}}, kTempFailure},
    {"first query: another timeout status", {{"k.example", {kTimeout, nullptr}}}, kTempFailure},
    {"failure that comes with a list",
     {{"k.example", {kTimedOut, "elsewhere.example"}}},
     kTempFailure},
    {"alias target timed out",
     {{"k.example", {0, "t.example"}}, {"t.example", {kTimedOut, nullptr}}},
     kTempFailure},
    {"alias target: no records of the type",
     {{"k.example", {0, "t.example"}}, {"t.example", {kNoRecords, nullptr}}},
     kPermFailure},
    {"alias target: server failure is permanent behind an alias",
     {{"k.example", {0, "t.example"}}, {"t.example", {kServerFailed, nullptr}}},
     kPermFailure},
    {"second alias target timed out",
     {{"k.example", {0, "a.example"}},
      {"a.example", {0, "t.example"}},
      {"t.example", {kTimedOut, nullptr}}},
     kTempFailure},
    {"third alias in a row",
     {{"k.example", {0, "a.example"}},
      {"a.example", {0, "b.example"}},
      {"b.example", {0, "c.example"}}},
     kPermFailure},
};

TEST_F(DnsQueryDoubleTest, EachStatusGivesItsMarkerAndEveryListIsReleased) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        listsHandedOut = 0;
        listsReleased = 0;
        EXPECT_EQ(LookupTxtRecord("k.example"), c.want);
        EXPECT_EQ(listsReleased, listsHandedOut);
    }
}

TEST_F(DnsQueryDoubleTest, AnotherPairTakesOver) {
    ReplaceDnsClientForTesting(
        [](const char*, uint16_t, uint32_t, DNS_RECORD** results) -> DNS_STATUS {
            *results = nullptr;
            return kNoRecords;
        },
        &ScriptedRelease);
    EXPECT_EQ(LookupTxtRecord("k.example"), kPermFailure);
    EXPECT_EQ(listsHandedOut, 0);
}

#ifndef _WIN32
// Only where the client can answer from a zone file: elsewhere it would ask a real server.
TEST_F(DnsQueryDoubleTest, RestoringGoesBackToTheClient) {
    ReplaceDnsClientForTesting(nullptr, nullptr);
    setenv("CVDK_REGISTRY_FILE", CVDK_TEST_DATA "/registry/no-such-file.reg", 1);
    setenv("CVDK_DNS", "zone:" CVDK_TEST_DATA "/dns/lookup.zone", 1);
    EXPECT_EQ(LookupTxtRecord("sel._domainkey.example.test"), "v=DKIM1; p=SEL");
    EXPECT_EQ(listsHandedOut, 0);
    unsetenv("CVDK_DNS");
    unsetenv("CVDK_REGISTRY_FILE");
}
#endif

}  // namespace
}  // namespace cvdk
