// dns_transport_test.cpp -- DnsChannel against sockets of the test's own on loopback.
#include "platform/dns/dns_transport.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous: these bound hangs, they do not measure.
constexpr auto kShortWait = milliseconds(300);
constexpr auto kSlack = milliseconds(700);

DnsDeadline In(milliseconds wait) {
    return steady_clock::now() + wait;
}

WireMessage Bytes(std::string_view text) {
    return WireMessage(text.begin(), text.end());
}

// A socket bound to a free port of a loopback address, standing in for a name server (or for a
// stranger elsewhere on the host); a stream socket listens.
class Peer {
public:
    Peer(const char* address, int type) : address_(address) {
        const bool ipv6 = address_.find(':') != std::string::npos;
        socket_ = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (ipv6) {
            auto* ipv6Address = reinterpret_cast<sockaddr_in6*>(&storage);
            ipv6Address->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &ipv6Address->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* ipv4Address = reinterpret_cast<sockaddr_in*>(&storage);
            ipv4Address->sin_family = AF_INET;
            inet_pton(AF_INET, address, &ipv4Address->sin_addr);
            length = sizeof(sockaddr_in);
        }
        auto* generic = reinterpret_cast<sockaddr*>(&storage);
        if (socket_ < 0 || bind(socket_, generic, length) != 0 ||
            (type == SOCK_STREAM && listen(socket_, 4) != 0) ||
            getsockname(socket_, generic, &length) != 0) {
            return;
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~Peer() {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ready() const { return port_ != 0; }
    int socket() const { return socket_; }
    NameServer server() const { return {address_, port_}; }
    void Close() {
        close(socket_);
        socket_ = -1;
    }

private:
    std::string address_;
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A connection accepted by a listening peer, closed when it goes.
class Accepted {
public:
    explicit Accepted(const Peer& listener)
        : socket_(accept(listener.socket(), nullptr, nullptr)) {}
    ~Accepted() {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    int socket() const { return socket_; }
    void Write(std::string_view bytes) const {
        ASSERT_EQ(send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::string Read(size_t count) const {
        std::string bytes(count, '\0');
        size_t filled = 0;
        while (filled < count) {
            const ssize_t got = recv(socket_, bytes.data() + filled, count - filled, 0);
            if (got <= 0) {
                break;
            }
            filled += static_cast<size_t>(got);
        }
        bytes.resize(filled);
        return bytes;
    }

private:
    int socket_;
};

class DnsTransportTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        Peer probe(GetParam(), SOCK_DGRAM);
        if (!probe.ready()) {
            GTEST_SKIP() << "cannot bind " << GetParam();
        }
    }
};

TEST_P(DnsTransportTest, UdpTakesDatagramsOnlyFromTheServersAddressAndPort) {
    Peer server(GetParam(), SOCK_DGRAM);
    Peer stranger(GetParam(), SOCK_DGRAM);
    DnsChannel channel(server.server(), DnsTransport::kUdp, In(kShortWait));
    ASSERT_TRUE(channel.IsOpen());
    ASSERT_TRUE(channel.Send(Bytes("query"), In(kShortWait)));
    sockaddr_storage client{};
    socklen_t clientLength = sizeof(client);
    char query[16];
    ASSERT_EQ(recvfrom(server.socket(), query, sizeof(query), 0,
                       reinterpret_cast<sockaddr*>(&client), &clientLength),
              5);
    // Both are on their way before the channel looks; only the server's may reach it.
    ASSERT_EQ(sendto(stranger.socket(), "forged", 6, 0, reinterpret_cast<sockaddr*>(&client),
                     clientLength),
              6);
    ASSERT_EQ(
        sendto(server.socket(), "answer", 6, 0, reinterpret_cast<sockaddr*>(&client), clientLength),
        6);
    EXPECT_EQ(channel.Receive(In(kShortWait)), Bytes("answer"));
    EXPECT_EQ(channel.Receive(In(milliseconds(50))), std::nullopt);
}

TEST_P(DnsTransportTest, UdpWaitsForTheDeadlineAndNoLonger) {
    Peer server(GetParam(), SOCK_DGRAM);
    DnsChannel channel(server.server(), DnsTransport::kUdp, In(kShortWait));
    ASSERT_TRUE(channel.Send(Bytes("query"), In(kShortWait)));
    const auto start = steady_clock::now();
    EXPECT_EQ(channel.Receive(start + kShortWait), std::nullopt);
    EXPECT_GE(steady_clock::now() - start, kShortWait);
    EXPECT_LT(steady_clock::now() - start, kShortWait + kSlack);
}

TEST_P(DnsTransportTest, UdpToAPortNobodyListensOnEndsWithoutWaiting) {
    Peer closed(GetParam(), SOCK_DGRAM);
    const NameServer server = closed.server();
    closed.Close();
    DnsChannel channel(server, DnsTransport::kUdp, In(kShortWait));
    ASSERT_TRUE(channel.Send(Bytes("query"), In(kShortWait)));
    const auto start = steady_clock::now();
    EXPECT_EQ(channel.Receive(start + std::chrono::seconds(5)), std::nullopt);
    EXPECT_LT(steady_clock::now() - start, kSlack);  // the port's refusal, not the deadline
}

TEST_P(DnsTransportTest, TcpFramesTheQueryAndReadsMessagesInTurn) {
    Peer listener(GetParam(), SOCK_STREAM);
    DnsChannel channel(listener.server(), DnsTransport::kTcp, In(kShortWait));
    ASSERT_TRUE(channel.IsOpen());
    ASSERT_TRUE(channel.Send(Bytes("query"), In(kShortWait)));
    Accepted connection(listener);
    EXPECT_EQ(connection.Read(7), std::string("\0\5query", 7));
    connection.Write(std::string("\0\3one\0\0\0\5three", 15));
    EXPECT_EQ(channel.Receive(In(kShortWait)), Bytes("one"));
    EXPECT_EQ(channel.Receive(In(kShortWait)), WireMessage());
    EXPECT_EQ(channel.Receive(In(kShortWait)), Bytes("three"));
}

TEST_P(DnsTransportTest, TcpTrickleIsCutOffAtTheDeadline) {
    // Were each byte to restart the wait, the 100 bytes would take two seconds to come.
    constexpr int kBytes = 100;
    Peer listener(GetParam(), SOCK_STREAM);
    std::optional<DnsChannel> channel;
    channel.emplace(listener.server(), DnsTransport::kTcp, In(kShortWait));
    ASSERT_TRUE(channel->Send(Bytes("query"), In(kShortWait)));
    Accepted connection(listener);
    connection.Write(std::string("\0\x64", 2));
    std::thread trickle([&] {
        for (int i = 0; i < kBytes; ++i) {
            std::this_thread::sleep_for(milliseconds(20));
            if (send(connection.socket(), "x", 1, MSG_NOSIGNAL) != 1) {
                return;  // the channel has closed
            }
        }
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(channel->Receive(start + kShortWait), std::nullopt);
    const auto took = steady_clock::now() - start;
    channel.reset();
    trickle.join();
    EXPECT_GE(took, kShortWait);
    EXPECT_LT(took, kShortWait + kSlack);
}

TEST_P(DnsTransportTest, TcpClosedUnansweredEndsWithoutWaiting) {
    Peer listener(GetParam(), SOCK_STREAM);
    DnsChannel channel(listener.server(), DnsTransport::kTcp, In(kShortWait));
    ASSERT_TRUE(channel.Send(Bytes("query"), In(kShortWait)));
    {
        Accepted connection(listener);
        connection.Write(std::string("\0\5ab", 4));  // closed in the middle of a message
    }
    const auto start = steady_clock::now();
    EXPECT_EQ(channel.Receive(start + std::chrono::seconds(5)), std::nullopt);
    EXPECT_LT(steady_clock::now() - start, kSlack);
}

TEST_P(DnsTransportTest, TcpToAPortNobodyListensOnDoesNotOpen) {
    Peer closed(GetParam(), SOCK_STREAM);
    const NameServer server = closed.server();
    closed.Close();
    DnsChannel channel(server, DnsTransport::kTcp, In(kShortWait));
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_FALSE(channel.Send(Bytes("query"), In(kShortWait)));
    EXPECT_EQ(channel.Receive(In(kShortWait)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Loopback, DnsTransportTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.index == 0 ? "ipv4" : "ipv6");
                         });

TEST(DnsChannel, AServerThatIsNoAddressLiteralDoesNotOpen) {
    DnsChannel channel({"localhost", 53}, DnsTransport::kUdp, In(kShortWait));
    EXPECT_FALSE(channel.IsOpen());
}

}  // namespace
}  // namespace cvdk
