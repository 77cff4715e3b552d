// dns_server_list_test.cpp -- the name servers of CVDK_DNS or of a host's own settings.
#include "platform/dns/dns_server_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dns/dns_client.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk {
namespace {

struct ListCase {
    const char* name;
    const char* list;
    std::vector<std::string> want;  // "address port"
};
const ListCase kListCases[] = {
    {"IPv4 with a port", "127.0.0.1:5353", {"127.0.0.1 5353"}},
    {"IPv4, port 53 by default", "192.0.2.7", {"192.0.2.7 53"}},
    {"IPv6 in brackets with a port", "[::1]:5353", {"::1 5353"}},
    {"IPv6 in brackets without a port", "[2001:db8::1]", {"2001:db8::1 53"}},
    {"bare IPv6", "::1", {"::1 53"}},
    {"several, in order, blanks allowed",
     "127.0.0.1:1053, [::1]:2053 ,10.0.0.1",
     {"127.0.0.1 1053", "::1 2053", "10.0.0.1 53"}},
    {"a host name is no address", "localhost:53", {}},
    {"port 0", "127.0.0.1:0", {}},
    {"port beyond 65535", "127.0.0.1:65536", {}},
    {"an empty port", "127.0.0.1:", {}},
    {"IPv4 in brackets", "[127.0.0.1]:53", {}},
    {"unusable entries are left out", "bogus,127.0.0.1:99,,", {"127.0.0.1 99"}},
    {"empty", "", {}},
};

TEST(ParseServerList, ReadsAddressesAndPorts) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const NameServer& server : ParseServerList(c.list)) {
            got.push_back(server.address + " " + std::to_string(server.port));
        }
        EXPECT_EQ(got, c.want);
    }
}

// A name server on loopback that answers one query "no such name", whatever it asks, so that its
// answer cannot be mistaken for the zone file's.
class NoSuchNameServer {
public:
    NoSuchNameServer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        timeval wait{5, 0};  // bounded: a client that never asks must not hang the test
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        answering_ = std::thread([this] { AnswerOne(); });
    }
    ~NoSuchNameServer() {
        if (answering_.joinable()) {
            answering_.join();
        }
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    NoSuchNameServer(const NoSuchNameServer&) = delete;
    NoSuchNameServer& operator=(const NoSuchNameServer&) = delete;

    uint16_t port() const { return port_; }
    // Joins the answering thread; whether a query came.
    bool Asked() {
        answering_.join();
        return asked_;
    }

private:
    // The query sent back as its own answer: QR set, RCODE 3 (NXDOMAIN), question echoed.
    void AnswerOne() {
        unsigned char message[512];
        sockaddr_in client{};
        socklen_t length = sizeof(client);
        const ssize_t got = recvfrom(socket_, message, sizeof(message), 0,
                                     reinterpret_cast<sockaddr*>(&client), &length);
        if (got < 12) {
            return;
        }
        asked_ = true;
        message[2] = static_cast<unsigned char>(message[2] | 0x80);
        message[3] = static_cast<unsigned char>((message[3] & 0xF0) | 3);
        sendto(socket_, message, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&client),
               length);
    }

    int socket_ = -1;
    uint16_t port_ = 0;
    bool asked_ = false;
    std::thread answering_;
};

// The process-wide list set for one scope, and emptied again whatever the test does.
struct ConfiguredFor {
    explicit ConfiguredFor(std::vector<NameServer> servers) {
        SetConfiguredNameServers(std::move(servers));
    }
    ~ConfiguredFor() { SetConfiguredNameServers({}); }
    ConfiguredFor(const ConfiguredFor&) = delete;
    ConfiguredFor& operator=(const ConfiguredFor&) = delete;
};

DNS_STATUS QueryTxt(const char* name) {
    DNS_RECORD* records = nullptr;
    const DNS_STATUS status = DnsQuery_A(name, DNS_TYPE_TEXT, 0, nullptr, &records, nullptr);
    DnsRecordListFree(records, DnsFreeRecordList);
    return status;
}

// A host's own servers take the place of CVDK_DNS while they are set, zone file and all.
TEST(ConfiguredNameServers, AreAskedInsteadOfCvdkDns) {
    const test::ScopedVariable dns("CVDK_DNS", "zone:" + test::FixturePath("dns/client.zone"));
    ASSERT_EQ(QueryTxt("raw.example.test"), ERROR_SUCCESS);  // the zone file answers
    {
        NoSuchNameServer server;
        const ConfiguredFor configured({{"127.0.0.1", server.port()}});
        EXPECT_EQ(ConfiguredNameServers().size(), 1u);
        EXPECT_EQ(QueryTxt("raw.example.test"), DNS_ERROR_RCODE_NAME_ERROR);
        EXPECT_TRUE(server.Asked());
    }
    EXPECT_TRUE(ConfiguredNameServers().empty());
    EXPECT_EQ(QueryTxt("raw.example.test"), ERROR_SUCCESS);  // an empty list hands back
}

}  // namespace
}  // namespace cvdk
