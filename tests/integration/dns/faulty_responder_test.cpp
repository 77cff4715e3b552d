// faulty_responder_test.cpp -- resolver faults from a scripted responder on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "local_servers.h"
#include "platform/dns/dns_client.h"
#include "platform/dns/dns_resolver.h"

namespace cvdk {
namespace {

using dnstest::ChildProcess;
using dnstest::TempDirectory;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Two attempts of two seconds at the one server, and some slack for a loaded machine.
constexpr auto kSilenceLimit = seconds(8);
// A lookup that gets no answer it may take lasts both tries of the one server, and not much more:
// each try has two seconds for its datagram and any TCP fall-back together.
constexpr auto kAllTries = seconds(4);
constexpr auto kSlack = milliseconds(1500);
constexpr auto kWithinOneTry = seconds(2) + kSlack;
constexpr auto kWithinAllTries = kAllTries + kSlack;
constexpr const char* kRightAnswer = "v=DKIM1; p=RIGHT";

// What one call came to, and how long it took.
struct Outcome {
    DNS_STATUS status;
    std::string text;  // the lookup's text; for DnsQuery_A the first record's strings, joined
    milliseconds took;
};

Outcome TimedQuery(const char* name, uint32_t options) {
    const auto start = steady_clock::now();
    DNS_RECORD* records = nullptr;
    Outcome outcome{DnsQuery_A(name, DNS_TYPE_TEXT, options, nullptr, &records, nullptr), "", {}};
    outcome.took = duration_cast<milliseconds>(steady_clock::now() - start);
    if (records && records->wType == DNS_TYPE_TEXT) {
        for (uint32_t i = 0; i < records->Data.TXT.dwStringCount; ++i) {
            outcome.text += records->Data.TXT.pStringArray[i];
        }
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    return outcome;
}

Outcome TimedLookup(const char* name) {
    const auto start = steady_clock::now();
    std::string text = LookupTxtRecord(name);
    return {ERROR_SUCCESS, std::move(text),
            duration_cast<milliseconds>(steady_clock::now() - start)};
}

// One responder per test process (faulty_responder.py tells what each name does).
class FaultyResponderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(CVDK_PYTHON, X_OK) != 0) {
            return;
        }
        directory = new TempDirectory();
        responder = new ChildProcess(ResponderCommand("127.0.0.1"));
        if (std::optional<std::string> port = responder->ReadLine(milliseconds(10000))) {
            serverSetting = "127.0.0.1:" + *port;
        }
    }
    static std::vector<std::string> ResponderCommand(const char* address) {
        return {CVDK_PYTHON, CVDK_RESPONDER, "--lifetime", "120", "--address", address};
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
        settings_.UseServers(serverSetting);
        UseLookupFlags(0);
    }
    void TearDown() override { ForgetDnsLookupFlags(); }
    void UseLookupFlags(uint32_t flags) { settings_.UseLookupFlags(directory->path(), flags); }

    dnstest::LookupSettings settings_;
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
    {"an alias alone is an answer", "alias-servfail.faulty.test", 0, ERROR_SUCCESS},
    {"truncated, retried over TCP", "truncated.faulty.test", 0, ERROR_SUCCESS},
    {"truncated, the TCP retry unanswered", "truncatednotcp.faulty.test", 0,
     DNS_ERROR_RECORD_TIMED_OUT},
    {"truncated and taken, without records", "truncatedempty.faulty.test",
     DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE, DNS_ERROR_BAD_PACKET},
    {"truncated and retried, without records", "truncatedempty.faulty.test", 0, ERROR_SUCCESS},
    {"an error without the question", "barefail.faulty.test", 0, DNS_ERROR_RCODE_SERVER_FAILURE},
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
    {"SERVFAIL behind an alias is permanent", "alias-servfail.faulty.test", 0, kPermFailure},
    {"truncated: the TCP answer has both records", "truncated.faulty.test", 0,
     "v=DKIM1; p=TCPnote=first"},
    {"truncated and accepted: the records it holds", "truncated.faulty.test", 0x1, "note=first"},
    // A truncated answer without records says nothing of the records it lacks.
    {"truncated and accepted, without records: temporary", "truncatedempty.faulty.test", 0x1,
     kTempFailure},
    {"the same behind an alias: temporary", "alias-truncatedempty.faulty.test", 0x1, kTempFailure},
    {"without the bit, TCP has the record behind the alias", "alias-truncatedempty.faulty.test", 0,
     "whole"},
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
    {"records of another name are none", "foreignowner.faulty.test", 0, kPermFailure},
};

TEST_F(FaultyResponderTest, LookupsFollowTheOptionsAndTheFaults) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        UseLookupFlags(c.flags);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

// An attack on the lookup: what the server does, what the lookup must come to, and by when.
struct AttackCase {
    const char* name;  // also the test's name
    const char* query;
    uint32_t options;  // DnsQuery_A's options, and the registry's word for the lookup
    DNS_STATUS wantStatus;
    const char* wantText;  // the lookup's text; the record's too when the query succeeds
    milliseconds limit;
};
void PrintTo(const AttackCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr DNS_STATUS kTimedOut = DNS_ERROR_RECORD_TIMED_OUT;
constexpr uint32_t kTcpOnly = DNS_QUERY_USE_TCP_ONLY;
const AttackCase kAttackCases[] = {
    // A server that trickles or withholds its answer is cut off when the try ends.
    {"drip_after_truncation", "drip.faulty.test", 0, kTimedOut, kTempFailure, kWithinAllTries},
    {"drip_over_tcp_only", "drip.faulty.test", kTcpOnly, kTimedOut, kTempFailure, kWithinAllTries},
    {"stall_mid_message", "stall.faulty.test", kTcpOnly, kTimedOut, kTempFailure, kWithinAllTries},
    {"silent_over_udp", "silent.faulty.test", 0, kTimedOut, kTempFailure, kWithinAllTries},
    {"silent_over_tcp_only", "silent.faulty.test", kTcpOnly, kTimedOut, kTempFailure,
     kWithinAllTries},
    // A reply that is not the answer to our question from the server asked is passed over: it
    // neither ends the wait nor becomes the answer, and the true answer is still taken.
    {"wrong_id_then_the_answer", "wrongidfirst.faulty.test", 0, ERROR_SUCCESS, kRightAnswer,
     kWithinOneTry},
    {"only_a_wrong_id", "wrongid.faulty.test", 0, kTimedOut, kTempFailure, kWithinAllTries},
    {"a_stream_of_wrong_ids", "wrongidstream.faulty.test", 0, kTimedOut, kTempFailure,
     kWithinAllTries},
    {"wrong_question_then_the_answer", "wrongquestionfirst.faulty.test", 0, ERROR_SUCCESS,
     kRightAnswer, kWithinOneTry},
    {"only_a_wrong_question", "wrongquestion.faulty.test", 0, kTimedOut, kTempFailure,
     kWithinAllTries},
    {"another_port_then_the_answer", "otherportfirst.faulty.test", 0, ERROR_SUCCESS, kRightAnswer,
     kWithinOneTry},
    {"only_from_another_port", "otherport.faulty.test", 0, kTimedOut, kTempFailure,
     kWithinAllTries},
    {"unparsable_then_the_answer", "malformedfirst.faulty.test", 0, ERROR_SUCCESS, kRightAnswer,
     kWithinOneTry},
    {"only_an_unparsable_answer", "malformed.faulty.test", 0, kTimedOut, kTempFailure,
     kWithinAllTries},
};

// One row per test, so that ctest runs the rows side by side, each with its own responder.
class FaultyResponderAttackTest : public FaultyResponderTest,
                                  public ::testing::WithParamInterface<AttackCase> {};

TEST_P(FaultyResponderAttackTest, EndsAsItsRowSaysWithinItsBound) {
    const AttackCase& c = GetParam();
    UseLookupFlags(c.options);
    // Both at once, so the row costs one lookup's time: the status, and the verifier's text.
    std::future<Outcome> lookup = std::async(std::launch::async, TimedLookup, c.query);
    const Outcome query = TimedQuery(c.query, c.options);
    const Outcome text = lookup.get();
    EXPECT_EQ(query.status, c.wantStatus);
    if (c.wantStatus == ERROR_SUCCESS) {
        EXPECT_EQ(query.text, c.wantText);
    }
    EXPECT_EQ(text.text, c.wantText);
    for (const Outcome* outcome : {&query, &text}) {
        EXPECT_LT(outcome->took, c.limit);
        if (c.wantStatus == kTimedOut) {
            EXPECT_GE(outcome->took, kAllTries) << "gave up before the last try had ended";
        }
    }
    std::printf("%s: status %d after %lld ms, text \"%s\" after %lld ms\n", c.name, query.status,
                static_cast<long long>(query.took.count()), text.text.c_str(),
                static_cast<long long>(text.took.count()));
}

INSTANTIATE_TEST_SUITE_P(Attacks, FaultyResponderAttackTest, ::testing::ValuesIn(kAttackCases),
                         [](const ::testing::TestParamInfo<AttackCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(FaultyResponderTest, EachListedServerAddsItsTwoTriesAndNoMore) {
    // The responder listed twice: two servers that both drip their answers.
    settings_.UseServers(serverSetting + "," + serverSetting);
    const Outcome outcome = TimedQuery("drip.faulty.test", 0);
    EXPECT_EQ(outcome.status, DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_GE(outcome.took, 2 * kAllTries);
    EXPECT_LT(outcome.took, 2 * kAllTries + kSlack);
}

TEST_F(FaultyResponderTest, QueryIdsAndSourcePortsAreFreshForEveryQuery) {
    // A stranger who could guess either could place a reply where ours is awaited.
    constexpr int kQueries = 8;
    std::vector<int> ids;
    std::set<int> ports;
    for (int query = 0; query < kQueries; ++query) {
        const Outcome outcome = TimedQuery("whoasks.faulty.test", 0);
        int id = -1;
        int port = -1;
        ASSERT_EQ(outcome.status, ERROR_SUCCESS);
        ASSERT_EQ(std::sscanf(outcome.text.c_str(), "id=%d port=%d", &id, &port), 2)
            << outcome.text;
        ids.push_back(id);
        ports.insert(port);
    }
    // Eight draws from 65536 IDs (or some 28000 ports) repeat one value once in a few thousand
    // runs, and two values practically never; a counter or a constant fails at once.
    EXPECT_GE(std::set<int>(ids.begin(), ids.end()).size(), kQueries - 1u);
    EXPECT_GE(ports.size(), kQueries - 1u);
    std::set<int> steps;
    for (size_t i = 1; i < ids.size(); ++i) {
        steps.insert((ids[i] - ids[i - 1]) & 0xFFFF);
    }
    EXPECT_GT(steps.size(), 1u) << "the IDs go up by a fixed step";
}

TEST_F(FaultyResponderTest, AServerAtAnIpv6AddressIsAskedOverBothTransports) {
    if (!dnstest::CanBindIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address here";
    }
    ChildProcess ipv6Responder(ResponderCommand("::1"));
    std::optional<std::string> port = ipv6Responder.ReadLine(milliseconds(10000));
    ASSERT_TRUE(port) << "the IPv6 responder did not start";
    settings_.UseServers("[::1]:" + *port);
    const struct {
        const char* query;
        uint32_t options;
        const char* want;
    } cases[] = {
        {"transport.faulty.test", 0, "udp"},
        {"transport.faulty.test", kTcpOnly, "tcp"},
        {"truncatedempty.faulty.test", 0, "whole"},
        {"otherportfirst.faulty.test", 0, kRightAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Outcome outcome = TimedQuery(c.query, c.options);
        EXPECT_EQ(outcome.status, ERROR_SUCCESS);
        EXPECT_EQ(outcome.text, c.want);
    }
}

TEST_F(FaultyResponderTest, NoAnswerBehindAnAliasIsStillTemporary) {
    EXPECT_EQ(LookupTxtRecord("alias-silent.faulty.test"), kTempFailure);
}

TEST_F(FaultyResponderTest, AServerThatIsNotThereTimesOut) {
    // A port nobody listens on; a second listed server that answers is asked after it.
    const std::string dead = "127.0.0.1:" + std::to_string(dnstest::FreeLoopbackPort());
    settings_.UseServers(dead);
    const auto start = steady_clock::now();
    EXPECT_EQ(QueryStatus("transport.faulty.test", 0), DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_LT(steady_clock::now() - start, kSilenceLimit);
    settings_.UseServers(dead + "," + serverSetting);
    EXPECT_EQ(LookupTxtRecord("transport.faulty.test"), std::string("udp"));
}

// Sets the process-wide time per try for one scope, as a long-running host does at its start.
class ScopedQueryTimeout {
public:
    explicit ScopedQueryTimeout(int perTry) : previous_(QueryTimeoutSeconds()) {
        SetQueryTimeoutSeconds(perTry);
    }
    ~ScopedQueryTimeout() { SetQueryTimeoutSeconds(previous_); }
    ScopedQueryTimeout(const ScopedQueryTimeout&) = delete;
    ScopedQueryTimeout& operator=(const ScopedQueryTimeout&) = delete;

private:
    int previous_;
};

TEST_F(FaultyResponderTest, AHostsTimeoutSetsTheLengthOfEachTry) {
    EXPECT_EQ(QueryTimeoutSeconds(), 2);  // the module's own: 2 s for each of 2 tries
    const ScopedQueryTimeout oneSecond(1);
    const Outcome outcome = TimedQuery("silent.faulty.test", 0);
    EXPECT_EQ(outcome.status, DNS_ERROR_RECORD_TIMED_OUT);
    // Both tries are still made, each cut to one second: half the default four.
    EXPECT_GE(outcome.took, seconds(2));
    EXPECT_LT(outcome.took, seconds(2) + kSlack);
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

TEST_F(FaultyResponderTest, AFloodAgainstADrippingServerEndsInBoundedTime) {
    // As a mail server under attack would see it: many verifications at once, each given a
    // truncated datagram and then a TCP answer at one byte a second. Every lookup is cut off at
    // the end of its tries, so none holds its thread much longer than those.
    constexpr int kThreads = 96;
    std::atomic<int> temporary{0};
    std::atomic<long long> slowestMs{0};
    const auto start = steady_clock::now();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            const Outcome outcome = TimedLookup("drip.faulty.test");
            long long slowest = slowestMs.load();
            while (outcome.took.count() > slowest &&
                   !slowestMs.compare_exchange_weak(slowest, outcome.took.count())) {
            }
            if (outcome.text == kTempFailure) {
                ++temporary;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(temporary.load(), kThreads);
    EXPECT_LT(milliseconds(slowestMs.load()), kWithinAllTries);
    EXPECT_LT(took, kWithinAllTries);
    std::printf("dripping flood: %d lookups, %d temporary, slowest %lld ms, all in %lld ms\n",
                kThreads, temporary.load(), slowestMs.load(), static_cast<long long>(took.count()));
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
