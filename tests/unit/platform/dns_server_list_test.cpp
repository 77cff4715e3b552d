// dns_server_list_test.cpp -- the CVDK_DNS list of name servers becomes addresses and ports.
#include "platform/dns/dns_server_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cvdk
