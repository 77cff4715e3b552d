// dns_resolver_test.cpp -- a deadline over all the lookups of a thread, against a silent server.
#include "platform/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/dns/dns_client.h"

namespace cvdk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A UDP socket on a free loopback port that reads nothing and answers nothing: a name server
// that has gone silent. Counts the questions that reached it.
class SilentServer {
public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (socket_ >= 0 && bind(socket_, generic, length) == 0 &&
            getsockname(socket_, generic, &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentServer() {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool ready() const { return port_ != 0; }
    std::vector<NameServer> servers() const { return {{"127.0.0.1", port_}}; }
    // The datagrams received so far, taken off the socket.
    int TakeQuestions() const {
        int count = 0;
        char datagram[512];
        while (recv(socket_, datagram, sizeof(datagram), MSG_DONTWAIT) >= 0) {
            ++count;
        }
        return count;
    }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// Restores the process's time per try when the test ends.
struct TryTimeout {
    explicit TryTimeout(int seconds) : previous(QueryTimeoutSeconds()) {
        SetQueryTimeoutSeconds(seconds);
    }
    ~TryTimeout() { SetQueryTimeoutSeconds(previous); }
    int previous;
};

// One TXT query of the key name at server, and how long it took.
struct Asked {
    int32_t status;
    milliseconds took;
};
Asked AskSilent(const SilentServer& server) {
    const LdnsRdf name(ldns_dname_new_frm_str("mail._domainkey.bank.example."));
    const auto started = steady_clock::now();
    const DnsAnswer answer = QueryNameServers(server.servers(), name.get(), LDNS_RR_TYPE_TXT, 0);
    return {answer.status, std::chrono::duration_cast<milliseconds>(steady_clock::now() - started)};
}

// Without a deadline a silent server costs every try in full: kQueryAttempts of a second each.
TEST(ScopedLookupDeadline, WithoutOneEveryTryRunsItsFullTime) {
    const SilentServer server;
    ASSERT_TRUE(server.ready());
    const TryTimeout perTry(1);
    const Asked asked = AskSilent(server);
    EXPECT_EQ(asked.status, DNS_ERROR_RECORD_TIMED_OUT);
    EXPECT_GE(asked.took, milliseconds(1900));
    EXPECT_EQ(server.TakeQuestions(), kQueryAttempts);
}

struct DeadlineCase {
    const char* name;
    milliseconds outer;  // from now; negative: already passed
    milliseconds inner;
    milliseconds atMost;  // generous: bounds a hang, measures nothing
    int wantQuestions;
};
const DeadlineCase kDeadlineCases[] = {
    {"a try is cut short at the deadline", milliseconds(300), milliseconds(300), milliseconds(1500),
     1},
    {"a lookup after the deadline asks nobody", milliseconds(-1), milliseconds(-1),
     milliseconds(500), 0},
    {"an inner scope cannot extend the outer one", milliseconds(300), milliseconds(20000),
     milliseconds(1500), 1},
    {"an inner scope may shorten it", milliseconds(20000), milliseconds(-1), milliseconds(500), 0},
};

TEST(ScopedLookupDeadline, BoundsEveryLookupOfTheThread) {
    const SilentServer server;
    ASSERT_TRUE(server.ready());
    const TryTimeout perTry(2);
    for (const DeadlineCase& c : kDeadlineCases) {
        SCOPED_TRACE(c.name);
        const ScopedLookupDeadline outer(steady_clock::now() + c.outer);
        const ScopedLookupDeadline inner(steady_clock::now() + c.inner);
        const Asked asked = AskSilent(server);
        EXPECT_EQ(asked.status, DNS_ERROR_RECORD_TIMED_OUT);
        EXPECT_LT(asked.took, c.atMost);
        EXPECT_EQ(server.TakeQuestions(), c.wantQuestions);
    }
}

// The scope's end lifts its deadline: the thread's next lookup has its tries in full again.
TEST(ScopedLookupDeadline, EndsWithItsScope) {
    const SilentServer server;
    ASSERT_TRUE(server.ready());
    const TryTimeout perTry(1);
    {
        const ScopedLookupDeadline passed(steady_clock::now() - milliseconds(1));
        EXPECT_EQ(AskSilent(server).status, DNS_ERROR_RECORD_TIMED_OUT);
        EXPECT_EQ(server.TakeQuestions(), 0);
    }
    EXPECT_GE(AskSilent(server).took, milliseconds(1900));
    EXPECT_EQ(server.TakeQuestions(), kQueryAttempts);
}

}  // namespace
}  // namespace cvdk
