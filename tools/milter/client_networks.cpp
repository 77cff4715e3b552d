// client_networks.cpp -- address blocks in CIDR form, and whether a client lies in one.
#include "client_networks.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <string>

namespace cvdk {

std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text) {
    const std::string address(text);
    std::array<uint8_t, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

std::optional<Network> ParseNetwork(std::string_view text) {
    const size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    const std::optional<std::array<uint8_t, 16>> address = ParseAddress(addressText);
    if (!address) {
        return std::nullopt;
    }
    const bool isV4 = addressText.find(':') == std::string_view::npos;
    const int familyBits = isV4 ? 32 : 128;
    int prefix = familyBits;
    if (slash != std::string_view::npos) {
        const std::string_view prefixText = text.substr(slash + 1);
        const auto [end, status] =
            std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
        if (prefixText.empty() || status != std::errc() ||
            end != prefixText.data() + prefixText.size() || prefix < 0 || prefix > familyBits) {
            return std::nullopt;
        }
    }
    Network network;
    network.address = *address;
    network.prefixLength = isV4 ? prefix + 96 : prefix;
    return network;
}

bool IsInNetworks(const std::vector<Network>& networks, const std::array<uint8_t, 16>& address) {
    for (const Network& network : networks) {
        bool inside = true;
        for (int bit = 0; bit < network.prefixLength && inside; ++bit) {
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
            inside = (network.address[bit / 8] & mask) == (address[bit / 8] & mask);
        }
        if (inside) {
            return true;
        }
    }
    return false;
}

}  // namespace cvdk
