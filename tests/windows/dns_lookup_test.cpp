// dns_lookup_test.cpp -- Windows' own DnsQuery_A, under Wine, against NSD serving lookup.zone,
// and against a server that never answers. Run by private_dns.sh inside its namespace.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "platform/crypto.h"
#include "platform/dns/dns_client.h"
#include "text/base64.h"
#include "txt_lookup_cases.h"

namespace cvdk {
namespace {

// A record as the test reads it back: owner, type and, for TXT, its strings.
struct SeenRecord {
    std::string owner;
    uint16_t type;
    std::vector<std::string> strings;
    bool operator==(const SeenRecord&) const = default;
};

void PrintTo(const SeenRecord& record, std::ostream* out) {
    *out << record.owner << " type " << record.type;
    for (const std::string& piece : record.strings) {
        *out << " \"" << piece << "\"";
    }
}

struct Answer {
    DNS_STATUS status;
    std::vector<SeenRecord> records;
};

Answer Ask(const char* name) {
    DNS_RECORD* list = nullptr;
    Answer answer{cvdk::DnsQuery_A(name, DNS_TYPE_TEXT, 0, nullptr, &list, nullptr), {}};
    for (const DNS_RECORD* record = list; record; record = record->pNext) {
        SeenRecord seen{record->pName ? record->pName : "", record->wType, {}};
        if (record->wType == DNS_TYPE_TEXT) {
            for (DWORD i = 0; i < record->Data.TXT.dwStringCount; ++i) {
                seen.strings.emplace_back(record->Data.TXT.pStringArray[i]);
            }
        }
        answer.records.push_back(seen);
    }
    cvdk::DnsRecordListFree(list, DnsFreeRecordList);
    return answer;
}

// The options word comes from the prefix's registry: none there, so every query is a standard
// one, as the zone-file tests make theirs.
void ForgetServerKey() {
    std::system("reg delete HKLM\\SOFTWARE\\Corvane /f >NUL 2>&1");
    ForgetDnsLookupFlags();
}

class NsdAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ForgetServerKey(); }
};

// long.example.test is left out: Wine's client refuses answers beyond 4 KiB (9502), where
// Windows' takes them; the 4095-character cut is shown through the double instead.
TEST_F(NsdAnswers, TheLookupGivesWhatItGivesFromTheZoneFile) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

TEST_F(NsdAnswers, TheLookupGivesEachRecordAsFromTheZoneFile) {
    for (const RecordsCase& c : kRecordsCases) {
        SCOPED_TRACE(c.name);
        const TxtRecords records = LookupTxtRecords(c.query);
        EXPECT_EQ(records.status, c.wantStatus);
        EXPECT_EQ(records.texts, c.wantTexts);
    }
}

// Windows' client refuses these itself; Wine's hands them to a resolver that cannot build the
// query and reports a refusal (9005), which the lookup would take for a server's and retry. The
// client of this build answers as Windows' does, before asking.
TEST_F(NsdAnswers, ANameThatCannotFormAQueryIsRefusedAndPermanent) {
    for (const NameCase& c : NamesThatCannotFormAQuery()) {
        SCOPED_TRACE(c.name);
        const Answer answer = Ask(c.query.c_str());
        EXPECT_EQ(answer.status, ERROR_INVALID_NAME);
        EXPECT_TRUE(answer.records.empty());
        EXPECT_EQ(LookupTxtRecord(c.query.c_str()), kPermFailure);
        EXPECT_EQ(LookupTxtRecords(c.query.c_str()).status, TxtStatus::kPermanentFailure);
    }
}

TEST_F(NsdAnswers, NamesAtTheLimitsAreAskedFor) {
    for (const NameCase& c : NamesAtTheLimits()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.query.c_str()).status, DNS_ERROR_RCODE_NAME_ERROR);
    }
}

// Answers beyond one UDP message: the client asks again over TCP and gets them whole.
TEST_F(NsdAnswers, LargeRecordsComeWhole) {
    const std::string keyRecord = LookupTxtRecord("key4096.large.test");
    EXPECT_EQ(keyRecord.size(), 754u);  // "v=DKIM1; k=rsa; p=" and 736 characters of key
    const size_t keyAt = keyRecord.find("p=");
    ASSERT_NE(keyAt, std::string::npos);
    const SharedPublicKey key = ParsePublicKeyDer(Base64Decode(keyRecord.substr(keyAt + 2)));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(KeyBits(*key), 4096);

    std::string text3750;
    for (char letter = 'a'; letter <= 'o'; ++letter) {
        text3750.append(250, letter);
    }
    EXPECT_EQ(LookupTxtRecord("text3750.large.test"), text3750);
}

struct TruncationCase {
    const char* name;
    DWORD flags;  // "DNS Lookup Flags"
    const char* query;
    TxtStatus wantStatus;
};

// Wine's client, with a resolv.conf that names no edns0, takes answers of 512 bytes over UDP, so
// NSD cuts the 4096-bit key record's answer (754 bytes of text) and leaves the record out; Wine
// then reports "no such name". The lookup must fail for now there, while a name that has no
// records stays a permanent failure.
const TruncationCase kTruncationCases[] = {
    {"a key record cut off, taken as it is", 0x1, "key4096.large.test",
     TxtStatus::kTemporaryFailure},
    {"the same without recursion", 0x5, "key4096.large.test", TxtStatus::kTemporaryFailure},
    {"over TCP only it comes whole", 0x3, "key4096.large.test", TxtStatus::kFound},
    {"without the bit the client asks over TCP", 0x0, "key4096.large.test", TxtStatus::kFound},
    {"a small record is taken", 0x1, "sel._domainkey.example.test", TxtStatus::kFound},
    {"no such name stays permanent", 0x1, "missing.example.test", TxtStatus::kPermanentFailure},
    {"a name without TXT records stays permanent", 0x1, "ns.example.test",
     TxtStatus::kPermanentFailure},
};

void UseServerFlags(DWORD flags) {
    const std::string command =
        "reg add HKLM\\SOFTWARE\\Corvane\\Corvane /v \"DNS Lookup Flags\" "
        "/t REG_DWORD /d " +
        std::to_string(flags) + " /f >NUL 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ForgetDnsLookupFlags();
}

// Each row on a thread of its own: Wine's resolver keeps the options of a thread's queries for
// its later ones, so one row's TCP would carry another's key record whole.
TEST_F(NsdAnswers, ATruncatedAnswerWithoutTheRecordIsTemporary) {
    for (const TruncationCase& c : kTruncationCases) {
        SCOPED_TRACE(c.name);
        UseServerFlags(c.flags);
        TxtRecords records;
        std::thread lookup([&] { records = LookupTxtRecords(c.query); });
        lookup.join();
        EXPECT_EQ(records.status, c.wantStatus);
    }
    ForgetServerKey();
}

struct RawCase {
    const char* name;
    const char* query;
    std::vector<SeenRecord> want;
};

const RawCase kRawCases[] = {
    {"a key record",
     "sel._domainkey.example.test",
     {{"sel._domainkey.example.test", DNS_TYPE_TEXT, {"v=DKIM1; p=SEL"}}}},
    {"split strings stay apart",
     "split.example.test",
     {{"split.example.test",
       DNS_TYPE_TEXT,
       {"v=DKIM1; k=rsa; p=MIGfMA0GCSqG", "SIb3DQEBAQUAA4GNADCBiQKBgQC"}}}},
    // NSD gives a name's records in zone-file order.
    {"two TXT records",
     "keysecond.example.test",
     {{"keysecond.example.test", DNS_TYPE_TEXT, {"note=first"}},
      {"keysecond.example.test", DNS_TYPE_TEXT, {"V=DKIM1; p=KEY"}}}},
    // The server sends the alias and its target's TXT; only the alias is the name's own.
    {"an alias, without its target's records",
     "alias1.example.test",
     {{"alias1.example.test", DNS_TYPE_CNAME, {}}}},
    {"names match without regard to case",
     "SEL._DomainKey.Example.Test.",
     {{"sel._domainkey.example.test", DNS_TYPE_TEXT, {"v=DKIM1; p=SEL"}}}},
};

TEST_F(NsdAnswers, TheClientListsOnlyTheNamesOwnAnswers) {
    for (const RawCase& c : kRawCases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Ask(c.query);
        EXPECT_EQ(answer.status, ERROR_SUCCESS);
        ASSERT_EQ(answer.records.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Owner names as the client spells them: compare without case.
            SeenRecord got = answer.records[i];
            for (char& ch : got.owner) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(got, c.want[i]);
        }
    }
}

TEST_F(NsdAnswers, NoSuchNameIsAStatusWithoutRecords) {
    const Answer answer = Ask("missing.example.test");
    EXPECT_EQ(answer.status, DNS_ERROR_RCODE_NAME_ERROR);
    EXPECT_TRUE(answer.records.empty());
}

class SilentServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ForgetServerKey(); }
};

// The resolver's one try of one second (resolv.conf) ends the query; the bound is generous.
TEST_F(SilentServer, SilenceIsATemporaryFailure) {
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = Ask("sel._domainkey.example.test");
    EXPECT_NE(answer.status, ERROR_SUCCESS);
    EXPECT_TRUE(answer.records.empty());
    EXPECT_EQ(LookupTxtRecord("sel._domainkey.example.test"), kTempFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace cvdk
