// dns_query_test.cpp -- the lookup's statuses and markers for client answers no test server can
// be made to give.
#include "dns/dns_query.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "txt_lookup_cases.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kTimedOut = 9705;      // DNS_ERROR_RECORD_TIMED_OUT
constexpr DNS_STATUS kNoRecords = 9501;     // DNS_INFO_NO_RECORDS
constexpr DNS_STATUS kNoSuchName = 9003;    // DNS_ERROR_RCODE_NAME_ERROR
constexpr DNS_STATUS kServerFailed = 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr DNS_STATUS kRefused = 9005;       // DNS_ERROR_RCODE_REFUSED
constexpr DNS_STATUS kTimeout = 1460;       // ERROR_TIMEOUT
constexpr DNS_STATUS kInvalidName = 123;    // ERROR_INVALID_NAME, also DNS_ERROR_INVALID_NAME
constexpr DNS_STATUS kInvalidType = 9551;   // DNS_ERROR_INVALID_TYPE
constexpr DNS_STATUS kNameChar = 9560;      // DNS_ERROR_INVALID_NAME_CHAR
constexpr DNS_STATUS kNumericName = 9561;   // DNS_ERROR_NUMERIC_NAME
constexpr TxtStatus kTemporary = TxtStatus::kTemporaryFailure;
constexpr TxtStatus kPermanent = TxtStatus::kPermanentFailure;

// What the double answers for one name: a status, and a record of the name when alias (a CNAME
// record) or text (a TXT record of one string) is set; on success, or along with a failure,
// which the lookup must then release unread.
struct Scripted {
    DNS_STATUS status;
    const char* alias;
    std::string text = {};
};

// One record handed out, with the storage its pointers point into.
struct HandedOut {
    DNS_RECORD record{};
    std::string owner;
    std::string data;
    char* stringSlot = nullptr;
};

// The double's script and the lists it has handed out; tests run one at a time, so plain statics
// serve.
std::map<std::string, Scripted> script;
std::map<const DNS_RECORD*, std::unique_ptr<HandedOut>> handedOut;
int listsHandedOut = 0;
int listsReleased = 0;

// Windows declares a TXT record's strings as an array inside the record, the stand-in as a
// pointer to them.
template <typename TxtData>
void PointAtOneString(TxtData& txt, char*& slot, char* text) {
    if constexpr (std::is_array_v<decltype(txt.pStringArray)>) {
        txt.pStringArray[0] = text;
    } else {
        slot = text;
        txt.pStringArray = &slot;
    }
    txt.dwStringCount = 1;
}

DNS_STATUS ScriptedQuery(const char* name, uint16_t type, uint32_t /*options*/,
                         DNS_RECORD** results) {
    EXPECT_EQ(type, DNS_TYPE_TEXT);
    *results = nullptr;
    auto found = script.find(name);
    if (found == script.end()) {
        ADD_FAILURE() << "unexpected query for " << name;
        return kNoSuchName;
    }
    const Scripted& answer = found->second;
    if (answer.alias != nullptr || !answer.text.empty()) {
        auto entry = std::make_unique<HandedOut>();
        entry->owner = found->first;
        entry->record.pName = entry->owner.data();
        if (answer.alias != nullptr) {
            entry->data = answer.alias;
            entry->record.wType = DNS_TYPE_CNAME;
            entry->record.Data.CNAME.pNameHost = entry->data.data();
        } else {
            entry->data = answer.text;
            entry->record.wType = DNS_TYPE_TEXT;
            PointAtOneString(entry->record.Data.TXT, entry->stringSlot, entry->data.data());
        }
        *results = &entry->record;
        handedOut.emplace(&entry->record, std::move(entry));
        ++listsHandedOut;
    }
    return answer.status;
}

void ScriptedRelease(DNS_RECORD* records) {
    if (records != nullptr) {
        EXPECT_EQ(handedOut.erase(records), 1u) << "released a list the double never gave";
        ++listsReleased;
    }
}

class DnsQueryDoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetDnsLookupFlags();  // the options word plays no part in what the double answers
        script.clear();
        handedOut.clear();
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
    TxtStatus wantStatus;
    const char* wantMarker;
};

const StatusCase kStatusCases[] = {
    {"first query timed out", {{"k.example", {kTimedOut, nullptr}}}, kTemporary, kTempFailure},
    {"first query: no records of the type",
     {{"k.example", {kNoRecords, nullptr}}},
     kPermanent,
     kPermFailure},
    {"first query: no such name",
     {{"k.example", {kNoSuchName, nullptr}}},
     kPermanent,
     kPermFailure},
    {"first query: server failure",
     {{"k.example", {kServerFailed, nullptr}}},
     kTemporary,
     kTempFailure},
    {"first query: refused", {{"k.example", {kRefused, nullptr}}}, kTemporary, kTempFailure},
    {"first query: another timeout status",
     {{"k.example", {kTimeout, nullptr}}},
     kTemporary,
     kTempFailure},
    {"first query: the name cannot form a query",
     {{"k.example", {kInvalidName, nullptr}}},
     kPermanent,
     kPermFailure},
    {"first query: a character the client refuses",
     {{"k.example", {kNameChar, nullptr}}},
     kPermanent,
     kPermFailure},
    {"first query: a name of digits only",
     {{"k.example", {kNumericName, nullptr}}},
     kPermanent,
     kPermFailure},
    {"first query: a type the client refuses",
     {{"k.example", {kInvalidType, nullptr}}},
     kPermanent,
     kPermFailure},
    {"failure that comes with a list",
     {{"k.example", {kTimedOut, "elsewhere.example"}}},
     kTemporary,
     kTempFailure},
    {"success without a list", {{"k.example", {0, nullptr}}}, kPermanent, kPermFailure},
    {"alias target timed out",
     {{"k.example", {0, "t.example"}}, {"t.example", {kTimedOut, nullptr}}},
     kTemporary,
     kTempFailure},
    {"alias target: no records of the type",
     {{"k.example", {0, "t.example"}}, {"t.example", {kNoRecords, nullptr}}},
     kPermanent,
     kPermFailure},
    {"alias target: server failure is permanent behind an alias",
     {{"k.example", {0, "t.example"}}, {"t.example", {kServerFailed, nullptr}}},
     kPermanent,
     kPermFailure},
    {"alias target cannot form a query",
     {{"k.example", {0, "t..example"}}, {"t..example", {kInvalidName, nullptr}}},
     kPermanent,
     kPermFailure},
    {"second alias target timed out",
     {{"k.example", {0, "a.example"}},
      {"a.example", {0, "t.example"}},
      {"t.example", {kTimedOut, nullptr}}},
     kTemporary,
     kTempFailure},
    {"third alias in a row",
     {{"k.example", {0, "a.example"}},
      {"a.example", {0, "b.example"}},
      {"b.example", {0, "c.example"}}},
     kPermanent,
     kPermFailure},
};

TEST_F(DnsQueryDoubleTest, EachStatusGivesItsMarkerAndEveryListIsReleased) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        listsHandedOut = 0;
        listsReleased = 0;
        const TxtRecords records = LookupTxtRecords("k.example");
        EXPECT_EQ(records.status, c.wantStatus);
        EXPECT_TRUE(records.texts.empty());
        EXPECT_EQ(LookupTxtRecord("k.example"), c.wantMarker);
        EXPECT_EQ(listsReleased, listsHandedOut);
        EXPECT_TRUE(handedOut.empty());
    }
}

// A key record may name a marker in its own text: it is a record found all the same.
TEST_F(DnsQueryDoubleTest, ARecordThatHoldsAMarkerIsFound) {
    for (const char* keyRecord : {"v=DKIM1; n=e=perm; p=AB", "v=DKIM1; n=e=temp; p=AB"}) {
        SCOPED_TRACE(keyRecord);
        script = {{"k.example", {0, nullptr, keyRecord}}};
        const TxtRecords records = LookupTxtRecords("k.example");
        EXPECT_EQ(records.status, TxtStatus::kFound);
        EXPECT_EQ(records.texts, std::vector<std::string>{keyRecord});
    }
    EXPECT_EQ(listsReleased, listsHandedOut);
}

// Long text through the double, since not every DNS client takes a 5000-character answer.
TEST_F(DnsQueryDoubleTest, TextIsCutAfter4095Characters) {
    std::string whole;
    for (char letter = 'a'; letter <= 't'; ++letter) {
        whole.append(250, letter);
    }
    script = {{"k.example", {0, nullptr, whole}}};
    EXPECT_EQ(LookupTxtRecord("k.example"), LongRecordCut());
    EXPECT_EQ(LookupTxtRecords("k.example").texts, std::vector<std::string>{LongRecordCut()});
    script = {{"k.example", {0, "t.example"}}, {"t.example", {0, nullptr, "v=DKIM1; p=AB"}}};
    EXPECT_EQ(LookupTxtRecord("k.example"), "v=DKIM1; p=AB");
    EXPECT_EQ(listsReleased, listsHandedOut);
}

// The scripted double, asked for a name it lacks, would fail the test and answer "no such name":
// a time-out can only come from the pair that replaced it.
TEST_F(DnsQueryDoubleTest, AnotherPairTakesOver) {
    ReplaceDnsClientForTesting(
        [](const char*, uint16_t, uint32_t, DNS_RECORD** results) -> DNS_STATUS {
            *results = nullptr;
            return kTimedOut;
        },
        &ScriptedRelease);
    EXPECT_EQ(LookupTxtRecord("k.example"), kTempFailure);
}

#ifndef _WIN32
// Only where the client can answer from a zone file: elsewhere it would ask a real server.
TEST_F(DnsQueryDoubleTest, RestoringGoesBackToTheClient) {
    ReplaceDnsClientForTesting(nullptr, nullptr);
    const test::ScopedVariable registry("CVDK_REGISTRY_FILE",
                                        test::FixturePath("registry/no-such-file.reg"));
    const test::ScopedVariable dns("CVDK_DNS", "zone:" + test::FixturePath("dns/lookup.zone"));
    EXPECT_EQ(LookupTxtRecord("sel._domainkey.example.test"), "v=DKIM1; p=SEL");
    EXPECT_EQ(listsHandedOut, 0);
}
#endif

}  // namespace
}  // namespace cvdk
