// milter_config.cpp -- reads cvdk-milter's configuration file: one setting per line.
#include "milter_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <syslog.h>
#include <utility>

#include "table_rows.h"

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

// Parses a whole number from 1 to limit.
std::optional<int64_t> ParseCount(std::string_view text, int64_t limit) {
    int64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value < 1 || value > limit) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ParseYesNo(std::string_view text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    return std::nullopt;
}

// Octal permission bits, such as 0660 or 660.
std::optional<unsigned> ParseMode(std::string_view text) {
    unsigned mode = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (text.empty() || status != std::errc() || end != text.data() + text.size() || mode > 0777) {
        return std::nullopt;
    }
    return mode;
}

std::optional<int> ParseLogLevel(std::string_view text) {
    const std::pair<std::string_view, int> levels[] = {
        {"error", LOG_ERR}, {"warning", LOG_WARNING}, {"notice", LOG_NOTICE},
        {"info", LOG_INFO}, {"debug", LOG_DEBUG},
    };
    for (const auto& [name, level] : levels) {
        if (text == name) {
            return level;
        }
    }
    return std::nullopt;
}

// A header field name (RFC 5322 ftext): printable ASCII but the colon.
bool IsFieldName(std::string_view name) {
    for (char c : name) {
        if (c <= ' ' || c > '~' || c == ':') {
            return false;
        }
    }
    return !name.empty();
}

// A user or group name as useradd takes them.
bool IsAccountName(std::string_view name) {
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return !name.empty() && name.front() != '-';
}

// The state of one reading of the configuration.
struct Reading {
    MilterConfig config;
    TableRows tables;
    bool oversignedGiven = false;  // the first oversign line replaces the default list
    const TableReader& readTable;
};

// Calls apply for each line of text that holds words, with its number; stops at the first
// error, which it returns as "line N: what".
template <typename Apply>
std::string ForEachLine(std::string_view text, Apply apply) {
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
        if (std::string wrong = apply(words, lineNumber); !wrong.empty()) {
            return "line " + std::to_string(lineNumber) + ": " + wrong;
        }
    }
    return "";
}

// Reads the rows of a key-table or signing-table file.
std::string ApplyTableFile(std::string_view keyword, std::string_view path, Reading& reading,
                           size_t lineNumber) {
    if (!IsAbsolutePath(path)) {
        return std::string(keyword) + " '" + std::string(path) + "' is not an absolute path";
    }
    const std::string prefix = std::string(keyword) + " " + std::string(path);
    std::string error;
    const std::optional<std::string> text = reading.readTable(std::string(path), error);
    if (!text) {
        return prefix + ": " + error;
    }
    const bool keys = keyword == "key-table";
    const std::string wrong =
        ForEachLine(*text, [&](const std::vector<std::string_view>& row, size_t rowNumber) {
            if (keys) {
                return reading.tables.AddKeyRow(row);
            }
            return reading.tables.AddSigningRow(row, "line " + std::to_string(lineNumber) + ": " +
                                                         prefix + ": line " +
                                                         std::to_string(rowNumber));
        });
    return wrong.empty() ? "" : prefix + ": " + wrong;
}

// The settings of keys and of whose mail they sign; nullopt when keyword is none of them.
std::optional<std::string> ApplyKeySetting(const std::vector<std::string_view>& words,
                                           Reading& reading, size_t lineNumber) {
    const std::string_view keyword = words[0];
    const std::vector<std::string_view> values(words.begin() + 1, words.end());
    if (keyword == "key") {
        if (values.size() != 3) {
            return "key takes 3 values, not " + std::to_string(values.size()) +
                   " (key DOMAIN SELECTOR KEYFILE)";
        }
        return reading.tables.AddKeyLine(values[0], values[1], values[2],
                                         "line " + std::to_string(lineNumber));
    }
    if (keyword == "signing-key") {
        if (values.size() != 4) {
            return "signing-key takes 4 values, not " + std::to_string(values.size()) +
                   " (signing-key NAME DOMAIN SELECTOR KEYFILE)";
        }
        return reading.tables.AddKeyRow(values);
    }
    if (keyword == "sign") {
        return reading.tables.AddSigningRow(values, "line " + std::to_string(lineNumber));
    }
    if (keyword == "key-table" || keyword == "signing-table") {
        if (values.size() != 1) {
            return std::string(keyword) + " takes 1 value, not " + std::to_string(values.size());
        }
        return ApplyTableFile(keyword, values[0], reading, lineNumber);
    }
    return std::nullopt;
}

// The settings that take a list of values; nullopt when keyword is none of them.
std::optional<std::string> ApplyListSetting(const std::vector<std::string_view>& words,
                                            Reading& reading) {
    const std::string_view keyword = words[0];
    MilterConfig& config = reading.config;
    if (keyword == "internal") {
        if (words.size() == 1) {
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
    if (keyword == "oversign") {
        if (words.size() == 1) {
            return "oversign takes one or more field names, or none";
        }
        if (!reading.oversignedGiven) {
            config.oversigned.clear();
            reading.oversignedGiven = true;
        }
        if (words.size() == 2 && words[1] == "none") {
            return "";
        }
        for (size_t at = 1; at < words.size(); ++at) {
            if (!IsFieldName(words[at])) {
                return "bad field name '" + std::string(words[at]) + "'";
            }
            config.oversigned.emplace_back(words[at]);
        }
        return "";
    }
    return std::nullopt;
}

// The settings of the process, taken once at the start; nullopt when keyword is none of them.
std::optional<std::string> ApplyProcessSetting(std::string_view keyword, std::string_view value,
                                               MilterConfig& config) {
    const std::string bad = "bad " + std::string(keyword) + " '" + std::string(value) + "'";
    if (keyword == "socket") {
        if (!IsSocketAddress(value)) {
            return bad + " (inet:PORT@HOST, inet6:PORT@HOST or unix:PATH)";
        }
        config.socket = value;
    } else if (keyword == "socket-mode") {
        const std::optional<unsigned> mode = ParseMode(value);
        if (!mode) {
            return bad + " (octal permission bits, such as 0660)";
        }
        config.socketMode = *mode;
    } else if (keyword == "socket-group" || keyword == "user") {
        if (!IsAccountName(value)) {
            return bad + (keyword == "user" ? " (a user name)" : " (a group name)");
        }
        (keyword == "user" ? config.user : config.socketGroup) = value;
    } else if (keyword == "pidfile") {
        if (!IsAbsolutePath(value)) {
            return bad + " (an absolute path)";
        }
        config.pidFile = value;
    } else if (keyword == "dns-timeout") {
        const std::optional<int64_t> seconds = ParseCount(value, 60);
        if (!seconds) {
            return bad + " (seconds from 1 to 60)";
        }
        config.dnsTimeoutSeconds = static_cast<int>(*seconds);
    } else if (keyword == "log-level") {
        const std::optional<int> level = ParseLogLevel(value);
        if (!level) {
            return bad + " (error, warning, notice, info or debug)";
        }
        config.logLevel = *level;
    } else {
        return std::nullopt;
    }
    return "";
}

// The settings of signing and verifying that take one value; nullopt when keyword is none.
std::optional<std::string> ApplyMailSetting(std::string_view keyword, std::string_view value,
                                            MilterConfig& config) {
    const std::string bad = "bad " + std::string(keyword) + " '" + std::string(value) + "'";
    if (keyword == "authserv-id") {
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
            return bad + " (rsa-sha256 or rsa-sha1, for RSA keys; Ed25519 keys sign as " +
                   "ed25519-sha256)";
        }
        config.useSha256 = value == "rsa-sha256";
    } else if (keyword == "timestamp" || keyword == "require-safe-keys") {
        const std::optional<bool> yes = ParseYesNo(value);
        if (!yes) {
            return bad + " (yes or no)";
        }
        (keyword == "timestamp" ? config.writeTimestamp : config.requireSafeKeys) = *yes;
    } else if (keyword == "signature-lifetime") {
        const std::optional<int64_t> seconds = ParseCount(value, INT32_MAX);
        if (!seconds) {
            return bad + " (a number of seconds above 0)";
        }
        config.signatureLifetime = *seconds;
    } else if (keyword == "max-size") {
        const std::optional<size_t> size = ParseSize(value);
        if (!size) {
            return bad + " (a number of bytes above 0)";
        }
        config.maxMessageSize = *size;
    } else if (keyword == "max-lookups" || keyword == "max-signatures") {
        const std::optional<size_t> count = ParseSize(value);
        if (!count) {
            return bad + (keyword == "max-lookups" ? " (a number of verifications above 0)"
                                                   : " (a number of signatures above 0)");
        }
        (keyword == "max-lookups" ? config.maxLookups : config.maxSignatures) = *count;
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
        return std::nullopt;
    }
    return "";
}

// The settings ApplyProcessSetting and ApplyMailSetting take, so that a count of values that
// is wrong is told apart from a keyword that is.
constexpr std::string_view kOneValueSettings[] = {
    "socket",
    "socket-mode",
    "socket-group",
    "user",
    "pidfile",
    "dns-timeout",
    "log-level",
    "authserv-id",
    "canonicalization",
    "algorithm",
    "timestamp",
    "require-safe-keys",
    "signature-lifetime",
    "max-size",
    "max-lookups",
    "max-signatures",
    "on-fail",
    "on-error",
};

// Applies one line's setting. Returns an empty text when it is fine, else what is wrong.
std::string ApplySetting(const std::vector<std::string_view>& words, Reading& reading,
                         size_t lineNumber) {
    if (std::optional<std::string> done = ApplyKeySetting(words, reading, lineNumber)) {
        return *done;
    }
    if (std::optional<std::string> done = ApplyListSetting(words, reading)) {
        return *done;
    }
    const std::string_view keyword = words[0];
    if (words.size() != 2) {
        if (std::find(std::begin(kOneValueSettings), std::end(kOneValueSettings), keyword) ==
            std::end(kOneValueSettings)) {
            return "unknown setting '" + std::string(keyword) + "'";
        }
        return std::string(keyword) + " takes 1 value, not " + std::to_string(words.size() - 1);
    }
    if (std::optional<std::string> done = ApplyProcessSetting(keyword, words[1], reading.config)) {
        return *done;
    }
    if (std::optional<std::string> done = ApplyMailSetting(keyword, words[1], reading.config)) {
        return *done;
    }
    return "unknown setting '" + std::string(keyword) + "'";
}

}  // namespace

std::string UnixSocketPath(std::string_view socket) {
    for (std::string_view prefix : {"unix:", "local:"}) {
        if (socket.substr(0, prefix.size()) == prefix) {
            return std::string(socket.substr(prefix.size()));
        }
    }
    return "";
}

std::optional<std::string> ReadTextFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        error = "cannot be read";
        return std::nullopt;
    }
    return text;
}

std::optional<MilterConfig> ParseConfig(std::string_view text, std::string& error,
                                        const TableReader& readTable) {
    Reading reading{MilterConfig(), TableRows(), false, readTable};
    std::string wrong =
        ForEachLine(text, [&](const std::vector<std::string_view>& words, size_t lineNumber) {
            return ApplySetting(words, reading, lineNumber);
        });
    if (wrong.empty()) {
        wrong = reading.tables.Finish(reading.config.keys, reading.config.signingRules);
    }
    if (!wrong.empty()) {
        error = std::move(wrong);
        return std::nullopt;
    }
    return std::move(reading.config);
}

std::optional<MilterConfig> ReadConfigFile(const std::string& path, std::string& error) {
    const std::optional<std::string> text = ReadTextFile(path, error);
    if (!text) {
        error = path + ": " + error;
        return std::nullopt;
    }
    std::optional<MilterConfig> config = ParseConfig(*text, error);
    if (!config) {
        error = path + ": " + error;
    }
    return config;
}

}  // namespace cvdk
