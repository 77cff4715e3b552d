// dns_server_list.h -- the name servers that CVDK_DNS or a host's configuration lists.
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

// The servers a host names in its own configuration (cvdk-milter's nameservers), for the whole
// process. While the list is not empty, every lookup asks these servers, and neither CVDK_DNS nor
// the system's resolver configuration is read; an empty list hands the choice back to them. Any
// thread may set or read it at any time; a lookup reads it once, as it starts.
void SetConfiguredNameServers(std::vector<NameServer> servers);
std::vector<NameServer> ConfiguredNameServers();

}  // namespace cvdk
