// client_networks.h -- address blocks in CIDR form, and whether a client lies in one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cvdk {

// An address block in CIDR form. IPv4 blocks are kept as IPv4-mapped IPv6 (::ffff:a.b.c.d) so
// that one comparison serves both families.
struct Network {
    std::array<uint8_t, 16> address{};
    int prefixLength = 0;
};

// Parses "ADDRESS/PREFIX" or a bare address (a single host), IPv4 or IPv6.
std::optional<Network> ParseNetwork(std::string_view text);

// An address as 16 bytes (IPv4 mapped) for IsInNetworks; nullopt for a text that is no address.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text);

bool IsInNetworks(const std::vector<Network>& networks, const std::array<uint8_t, 16>& address);

}  // namespace cvdk
