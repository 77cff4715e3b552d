// milter_config.cpp -- reads cvdk-milter's configuration file: one setting per line.
#include "milter_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "text/ascii.h"

namespace cvdk {
namespace {

std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        if (at == line.size() || line[at] == '#') {
            break;  // a comment runs to the end of the line
        }
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        words.push_back(line.substr(start, at - start));
    }
    return words;
}

// Letters, digits, hyphen and underscore in dot-separated labels: what may stand in d= and s=
// and in a DNS name built from them.
bool IsDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') {
        return false;
    }
    char previous = '.';
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain && !(c == '.' && previous != '.')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool IsSocketAddress(std::string_view socket) {
    for (std::string_view prefix : {"inet:", "inet6:", "unix:", "local:"}) {
        if (socket.size() > prefix.size() && socket.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// "simple", "relaxed", or HEADER/BODY; a single word names the header form and leaves the body
// simple, as the c= tag does.
bool ParseCanonicalization(std::string_view text, MilterConfig& config) {
    const size_t slash = text.find('/');
    const std::string_view header = text.substr(0, slash);
    const std::string_view body =
        slash == std::string_view::npos ? std::string_view("simple") : text.substr(slash + 1);
    for (std::string_view form : {header, body}) {
        if (form != "simple" && form != "relaxed") {
            return false;
        }
    }
    config.headerRelaxed = header == "relaxed";
    config.bodyRelaxed = body == "relaxed";
    return true;
}

std::optional<size_t> ParseSize(std::string_view text) {
    size_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// Applies one line's setting. Returns an empty text when it is fine, else what is wrong.
std::string ApplySetting(const std::vector<std::string_view>& words, MilterConfig& config) {
    const std::string_view keyword = words[0];
    const size_t values = words.size() - 1;
    const auto wantValues = [&](size_t count) -> std::string {
        if (values == count) {
            return "";
        }
        return std::string(keyword) + " takes " + std::to_string(count) +
               (count == 1 ? " value" : " values") + ", not " + std::to_string(values);
    };
    if (keyword == "key") {
        if (std::string wrong = wantValues(3); !wrong.empty()) {
            return wrong + " (key DOMAIN SELECTOR KEYFILE)";
        }
        if (!IsDnsName(words[1])) {
            return "bad domain '" + std::string(words[1]) + "'";
        }
        if (!IsDnsName(words[2])) {
            return "bad selector '" + std::string(words[2]) + "'";
        }
        if (FindSigningKey(config, words[1]) != nullptr) {
            return "a second key for " + std::string(words[1]);
        }
        config.keys.push_back(
            {std::string(words[1]), std::string(words[2]), std::string(words[3])});
        return "";
    }
    if (keyword == "internal") {
        if (values == 0) {
            return "internal takes one or more networks (ADDRESS/PREFIX)";
        }
        for (size_t at = 1; at < words.size(); ++at) {
            const std::optional<Network> network = ParseNetwork(words[at]);
            if (!network) {
                return "bad network '" + std::string(words[at]) + "'";
            }
            config.internalNetworks.push_back(*network);
        }
        return "";
    }
    if (std::string wrong = wantValues(1); !wrong.empty()) {
        return wrong;
    }
    const std::string_view value = words[1];
    const std::string bad = "bad " + std::string(keyword) + " '" + std::string(value) + "'";
    if (keyword == "socket") {
        if (!IsSocketAddress(value)) {
            return bad + " (inet:PORT@HOST, inet6:PORT@HOST or unix:PATH)";
        }
        config.socket = value;
    } else if (keyword == "authserv-id") {
        if (!IsDnsName(value)) {
            return bad + " (a host name)";
        }
        config.authservId = value;
    } else if (keyword == "canonicalization") {
        if (!ParseCanonicalization(value, config)) {
            return bad + " (HEADER/BODY, each simple or relaxed)";
        }
    } else if (keyword == "algorithm") {
        if (value != "rsa-sha256" && value != "rsa-sha1") {
            return bad + " (rsa-sha256 or rsa-sha1)";
        }
        config.useSha256 = value == "rsa-sha256";
    } else if (keyword == "max-size") {
        const std::optional<size_t> size = ParseSize(value);
        if (!size) {
            return bad + " (a number of bytes above 0)";
        }
        config.maxMessageSize = *size;
    } else if (keyword == "max-lookups") {
        const std::optional<size_t> count = ParseSize(value);
        if (!count) {
            return bad + " (a number of verifications above 0)";
        }
        config.maxLookups = *count;
    } else if (keyword == "on-fail") {
        if (value == "accept") {
            config.onFail = FailAction::kAccept;
        } else if (value == "reject") {
            config.onFail = FailAction::kReject;
        } else if (value == "tempfail") {
            config.onFail = FailAction::kTempfail;
        } else {
            return bad + " (accept, reject or tempfail)";
        }
    } else if (keyword == "on-error") {
        if (value == "accept") {
            config.onError = ErrorAction::kAccept;
        } else if (value == "tempfail") {
            config.onError = ErrorAction::kTempfail;
        } else {
            return bad + " (accept or tempfail)";
        }
    } else {
        return "unknown setting '" + std::string(keyword) + "'";
    }
    return "";
}

}  // namespace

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

const SigningKey* FindSigningKey(const MilterConfig& config, std::string_view domain) {
    for (const SigningKey& key : config.keys) {
        if (EqualsNoCase(key.domain, domain)) {
            return &key;
        }
    }
    return nullptr;
}

std::optional<MilterConfig> ParseConfig(std::string_view text, std::string& error) {
    MilterConfig config;
    size_t lineNumber = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::vector<std::string_view> words = SplitWords(line);
        if (words.empty()) {
            continue;
        }
        if (std::string wrong = ApplySetting(words, config); !wrong.empty()) {
            error = "line " + std::to_string(lineNumber) + ": " + wrong;
            return std::nullopt;
        }
    }
    return config;
}

std::optional<MilterConfig> ReadConfigFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::optional<MilterConfig> config = ParseConfig(text, error);
    if (!config) {
        error = path + ": " + error;
    }
    return config;
}

}  // namespace cvdk
