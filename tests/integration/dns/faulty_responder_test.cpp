// faulty_responder_test.cpp -- resolver faults from a scripted responder on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "local_servers.h"
#include "platform/dns_client.h"

namespace cvdk {
namespace {

using dnstest::ChildProcess;
using dnstest::TempDirectory;
using dnstest::UseLookupFlags;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Two attempts of two seconds at the one server, and some slack for a loaded machine.
constexpr auto kSilenceLimit = std::chrono::seconds(8);

// One responder per test process (faulty_responder.py tells what each name does).
class FaultyResponderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(CVDK_PYTHON, X_OK) != 0) {
            return;
        }
        directory = new TempDirectory();
        responder = new ChildProcess({CVDK_PYTHON, CVDK_RESPONDER, "--lifetime", "120"});
        if (std::optional<std::string> port = responder->ReadLine(milliseconds(10000))) {
            serverSetting = "127.0.0.1:" + *port;
        }
    }
    static void TearDownTestSuite() {
        delete responder;
        responder = nullptr;
        delete directory;
        directory = nullptr;
    }
    void SetUp() override {
        if (!directory) {
            GTEST_SKIP() << CVDK_PYTHON << " is not installed";
        }
        ASSERT_FALSE(serverSetting.empty()) << "the responder did not start";
        setenv("CVDK_DNS", serverSetting.c_str(), 1);
        UseLookupFlags(directory->path(), 0);
    }
    void TearDown() override {
        unsetenv("CVDK_DNS");
        unsetenv("CVDK_REGISTRY_FILE");
        ForgetDnsLookupFlags();
    }
    static DNS_STATUS QueryStatus(const char* name, uint32_t options) {
        DNS_RECORD* records = nullptr;
        DNS_STATUS status = DnsQuery_A(name, DNS_TYPE_TEXT, options, nullptr, &records, nullptr);
        EXPECT_EQ(records != nullptr, status == ERROR_SUCCESS);
        DnsRecordListFree(records, DnsFreeRecordList);
        return status;
    }

    static inline TempDirectory* directory = nullptr;
    static inline ChildProcess* responder = nullptr;
    static inline std::string serverSetting;
};

struct StatusCase {
    const char* name;
    const char* query;
    uint32_t options;
    DNS_STATUS want;
};
const StatusCase kStatusCases[] = {
    {"SERVFAIL", "servfail.faulty.test", 0, DNS_ERROR_RCODE_SERVER_FAILURE},
    {"REFUSED", "refused.faulty.test", 0, DNS_ERROR_RCODE_REFUSED},
    {"FORMERR", "formerr.faulty.test", 0, DNS_ERROR_RCODE_FORMAT_ERROR},
    {"NOTIMP", "notimp.faulty.test", 0, DNS_ERROR_RCODE_NOT_IMPLEMENTED},
    {"NXDOMAIN", "nxdomain.faulty.test", 0, DNS_ERROR_RCODE_NAME_ERROR},
    {"NOERROR without records", "nodata.faulty.test", 0, DNS_INFO_NO_RECORDS},
    {"an answer cut off mid-record", "malformed.faulty.test", 0, DNS_ERROR_BAD_PACKET},
    {"an alias alone is an answer", "alias-servfail.faulty.test", 0, ERROR_SUCCESS},
    {"truncated, retried over TCP", "truncated.faulty.test", 0, ERROR_SUCCESS},
    {"truncated, the TCP retry unanswered", "truncatednotcp.faulty.test", 0,
     DNS_ERROR_RECORD_TIMED_OUT},
    {"truncated and taken, without records", "truncatedempty.faulty.test",
     DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE, DNS_ERROR_BAD_PACKET},
    {"truncated and retried, without records", "truncatedempty.faulty.test", 0, ERROR_SUCCESS},
    {"an error without the question", "barefail.faulty.test", 0, DNS_ERROR_RCODE_SERVER_FAILURE},
    {"an answer under another message ID", "wrongid.faulty.test", 0, DNS_ERROR_BAD_PACKET},
    {"an answer to a question not asked", "wrongquestion.faulty.test", 0, DNS_ERROR_BAD_PACKET},
    {"records of a name not asked", "foreignowner.faulty.test", 0, DNS_INFO_NO_RECORDS},
};

TEST_F(FaultyResponderTest, ServerFaultsBecomeClientStatuses) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QueryStatus(c.query, c.options), c.want);
    }
}

struct LookupCase {
    const char* name;
    const char* query;
    uint32_t flags;  // the registry's "DNS Lookup Flags"
    const char* want;
};
const LookupCase kLookupCases[] = {
    {"SERVFAIL is temporary", "servfail.faulty.test", 0, kTempFailure},
    {"REFUSED is temporary", "refused.faulty.test", 0, kTempFailure},
    {"a malformed answer is temporary", "malformed.faulty.test", 0, kTempFailure},
    {"SERVFAIL behind an alias is permanent", "alias-servfail.faulty.test", 0, kPermFailure},
    {"truncated: the TCP answer has both records", "truncated.faulty.test", 0,
     "v=DKIM1; p=TCPnote=first"},
    {"truncated and accepted: the records it holds", "truncated.faulty.test", 0x1, "note=first"},
    {"truncated, TCP unanswered: temporary", "truncatednotcp.faulty.test", 0, kTempFailure},
    {"standard query over UDP", "transport.faulty.test", 0, "udp"},
    {"0x2 asks over TCP", "transport.faulty.test", 0x2, "tcp"},
    {"standard query asks for recursion", "recursion.faulty.test", 0, "rd=1"},
    {"0x4 clears RD", "recursion.faulty.test", 0x4, "rd=0"},
    {"other bits are ignored", "transport.faulty.test", 0x1F8, "udp"},
    {"all bits: TCP", "transport.faulty.test", 0xFFFFFFFF, "tcp"},
    {"all bits: RD clear", "recursion.faulty.test", 0xFFFFFFFF, "rd=0"},
    // Forged answers must never become key text: the reply must belong to the question asked.
    {"an error without the question is still temporary", "barefail.faulty.test", 0, kTempFailure},
    {"another message ID is temporary", "wrongid.faulty.test", 0, kTempFailure},
    {"another question is temporary", "wrongquestion.faulty.test", 0, kTempFailure},
    {"records of another name are none", "foreignowner.faulty.test", 0, kPermFailure},
};

TEST_F(FaultyResponderTest, LookupsFollowTheOptionsAndTheFaults) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        UseLookupFlags(directory->path(), c.flags);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

TEST_F(FaultyResponderTest, ASilentServerTimesOutInBoundedTime) {
    const auto start = steady_clock::now();
    EXPECT_EQ(QueryStatus("silent.faulty.test", 0), DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_LT(steady_clock::now() - start, kSilenceLimit);
}

TEST_F(FaultyResponderTest, ASilentServerOverTcpTimesOutInBoundedTime) {
    const auto start = steady_clock::now();
    EXPECT_EQ(QueryStatus("silent.faulty.test", DNS_QUERY_USE_TCP_ONLY),
              DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_LT(steady_clock::now() - start, kSilenceLimit);
}

TEST_F(FaultyResponderTest, NoAnswerIsTemporary) {
    const auto start = steady_clock::now();
    EXPECT_EQ(LookupTxtRecord("silent.faulty.test"), kTempFailure);
    EXPECT_LT(steady_clock::now() - start, kSilenceLimit);
}

TEST_F(FaultyResponderTest, NoAnswerBehindAnAliasIsStillTemporary) {
    EXPECT_EQ(LookupTxtRecord("alias-silent.faulty.test"), kTempFailure);
}

TEST_F(FaultyResponderTest, AServerThatIsNotThereTimesOut) {
    // A port nobody listens on; a second listed server that answers is asked after it.
    const std::string dead = "127.0.0.1:" + std::to_string(dnstest::FreeLoopbackPort());
    setenv("CVDK_DNS", dead.c_str(), 1);
    const auto start = steady_clock::now();
    EXPECT_EQ(QueryStatus("transport.faulty.test", 0), DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_LT(steady_clock::now() - start, kSilenceLimit);
    setenv("CVDK_DNS", (dead + "," + serverSetting).c_str(), 1);
    EXPECT_EQ(LookupTxtRecord("transport.faulty.test"), std::string("udp"));
}

TEST_F(FaultyResponderTest, AnAnswerAfterTheTimeoutIsTemporary) {
    // Each attempt gives up before the answer to it comes, so no attempt is ever answered.
    const auto start = steady_clock::now();
    EXPECT_EQ(LookupTxtRecord("late.faulty.test"), kTempFailure);
    const auto took = steady_clock::now() - start;
    EXPECT_LT(took, kSilenceLimit);
    std::printf("late answer: e=temp after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
}

TEST_F(FaultyResponderTest, AFloodAgainstALossyServerEndsInBoundedTime) {
    // Every second question goes unanswered: each lookup is answered on its first or second
    // attempt, or gives up as temporary, and none takes longer than its attempts allow.
    constexpr int kThreads = 48;
    constexpr int kLookupsPerThread = 2;
    std::atomic<int> answered{0};
    std::atomic<int> temporary{0};
    std::atomic<int> other{0};
    std::atomic<long long> slowestMs{0};
    const auto start = steady_clock::now();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            for (int lookup = 0; lookup < kLookupsPerThread; ++lookup) {
                const auto lookupStart = steady_clock::now();
                const std::string text = LookupTxtRecord("lossy.faulty.test");
                const long long took =
                    std::chrono::duration_cast<milliseconds>(steady_clock::now() - lookupStart)
                        .count();
                long long slowest = slowestMs.load();
                while (took > slowest && !slowestMs.compare_exchange_weak(slowest, took)) {
                }
                (text == "v=DKIM1; p=LOSSY" ? answered
                 : text == kTempFailure     ? temporary
                                            : other)++;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const long long totalMs =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(answered + temporary, kThreads * kLookupsPerThread);
    EXPECT_GT(answered.load(), 0);
    EXPECT_LT(milliseconds(slowestMs.load()), kSilenceLimit);
    std::printf(
        "lossy flood: %d lookups, %d answered, %d temporary, slowest %lld ms, all in %lld "
        "ms\n",
        kThreads * kLookupsPerThread, answered.load(), temporary.load(), slowestMs.load(), totalMs);
}

}  // namespace
}  // namespace cvdk
