// milter_config.h -- the settings of cvdk-milter and the reader of its configuration file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

// What happens to a message whose signature fails (or that breaks its sender's policy).
enum class FailAction { kAccept, kReject, kTempfail };
// What happens to a message that cannot be handled: too large, key unreadable, DNS down, every
// verification slot taken.
enum class ErrorAction { kAccept, kTempfail };

struct SigningKey {
    std::string domain;
    std::string selector;
    std::string keyFile;
};

// An address block in CIDR form. IPv4 blocks are kept as IPv4-mapped IPv6 (::ffff:a.b.c.d) so
// that one comparison serves both families.
struct Network {
    std::array<uint8_t, 16> address{};
    int prefixLength = 0;
};

struct MilterConfig {
    std::string socket;      // libmilter's form: inet:PORT@HOST, inet6:PORT@HOST, unix:PATH
    std::string authservId;  // empty: the caller puts in the host name
    std::vector<SigningKey> keys;
    bool headerRelaxed = true;
    bool bodyRelaxed = true;
    bool useSha256 = true;
    std::vector<Network> internalNetworks;
    size_t maxMessageSize = 25 * 1024 * 1024;
    // Verifications in flight at once. Each holds a thread and sockets while it waits on DNS;
    // past the bound a message is a temporary error at once instead of one more waiting thread.
    size_t maxLookups = 64;
    FailAction onFail = FailAction::kAccept;
    ErrorAction onError = ErrorAction::kAccept;
};

// Reads configuration text. Returns the settings, or nullopt with error set to
// "line N: what is wrong".
std::optional<MilterConfig> ParseConfig(std::string_view text, std::string& error);

// Reads the file at path as above; error also names the file when it cannot be read.
std::optional<MilterConfig> ReadConfigFile(const std::string& path, std::string& error);

// Parses "ADDRESS/PREFIX" or a bare address (a single host), IPv4 or IPv6.
std::optional<Network> ParseNetwork(std::string_view text);

// An address as 16 bytes (IPv4 mapped) for IsInNetworks; nullopt for a text that is no address.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text);

bool IsInNetworks(const std::vector<Network>& networks, const std::array<uint8_t, 16>& address);

// The key for a sender domain, compared without regard to ASCII case; nullptr when none.
const SigningKey* FindSigningKey(const MilterConfig& config, std::string_view domain);

}  // namespace cvdk
