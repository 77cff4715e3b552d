// dns_server_list.cpp -- the name servers of CVDK_DNS ("HOST[:PORT],...") or a host's settings.
#include "platform/dns/dns_server_list.h"

#include <arpa/inet.h>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

namespace cvdk {
namespace {

constexpr uint16_t kDnsPort = 53;

std::mutex gConfiguredLock;
std::vector<NameServer> gConfigured;  // under gConfiguredLock

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsAddressLiteral(const std::string& address, int family) {
    unsigned char binary[16];
    return inet_pton(family, address.c_str(), binary) == 1;
}

std::optional<uint16_t> ParsePort(std::string_view digits) {
    unsigned port = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, port);
    if (digits.empty() || error != std::errc() || stop != end || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

std::optional<NameServer> ParseEntry(std::string_view entry) {
    std::string_view host = entry;
    std::string_view port;
    int family = AF_INET;
    if (entry.starts_with('[')) {
        size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = entry.substr(1, close - 1);
        std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            return std::nullopt;
        }
        port = rest.empty() ? rest : rest.substr(1);
        family = AF_INET6;
    } else if (entry.find(':') != entry.rfind(':')) {
        family = AF_INET6;  // two colons or more: a bare IPv6 address, which cannot carry a port
    } else if (size_t colon = entry.find(':'); colon != std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        if (port.empty()) {
            return std::nullopt;
        }
    }
    NameServer server{std::string(host), kDnsPort};
    if (!IsAddressLiteral(server.address, family)) {
        return std::nullopt;
    }
    if (!port.empty()) {
        std::optional<uint16_t> number = ParsePort(port);
        if (!number) {
            return std::nullopt;
        }
        server.port = *number;
    }
    return server;
}

}  // namespace

std::vector<NameServer> ParseServerList(std::string_view list) {
    std::vector<NameServer> servers;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view entry = TrimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (std::optional<NameServer> server = ParseEntry(entry)) {
            servers.push_back(std::move(*server));
        }
    }
    return servers;
}

void SetConfiguredNameServers(std::vector<NameServer> servers) {
    const std::lock_guard<std::mutex> lock(gConfiguredLock);
    gConfigured = std::move(servers);
}

std::vector<NameServer> ConfiguredNameServers() {
    const std::lock_guard<std::mutex> lock(gConfiguredLock);
    return gConfigured;
}

}  // namespace cvdk
