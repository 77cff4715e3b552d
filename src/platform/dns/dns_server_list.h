// dns_server_list.h -- the name servers that CVDK_DNS lists, as addresses and ports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

struct NameServer {
    std::string address;  // an IPv4 or IPv6 literal, without brackets
    uint16_t port;
};

// Reads "HOST[:PORT][,HOST[:PORT]...]": IPv4 literals, IPv6 literals in brackets ("[::1]:5353") or
// bare without a port, port 53 when none is given. Blanks around entries are allowed; entries
// that are not an address literal with a port from 1 to 65535 are left out, so the result may be
// empty (no usable server).
std::vector<NameServer> ParseServerList(std::string_view list);

}  // namespace cvdk
