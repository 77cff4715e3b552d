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

// One line's keyword and values, as a setting's reader gets them.
struct Line {
    std::string_view keyword;
    std::vector<std::string_view> values;
    size_t number;
};

// Reads a setting that takes one value into config; false when the value is not one it takes.
using ReadValue = bool (*)(std::string_view value, MilterConfig& config);
// Reads a setting of any other shape; returns what is wrong, or an empty text.
using ReadLine = std::string (*)(const Line& line, Reading& reading);

// The values a setting takes: exactly count, one or more, or any number (none included).
constexpr int kOneOrMore = -1;
constexpr int kAnyCount = -2;

struct Setting {
    std::string_view keyword;
    // One value: after "bad KEYWORD 'VALUE'" when readValue refuses it. Otherwise: after
    // "KEYWORD takes" for a count of one or more, after "not N" for an exact count.
    std::string_view hint;
    ReadValue readValue = nullptr;  // a setting of one value
    ReadLine readLine = nullptr;    // any other, given values only in the count it takes
    int count = 1;
};

std::string ReadNetworks(const Line& line, Reading& reading) {
    for (std::string_view word : line.values) {
        const std::optional<Network> network = ParseNetwork(word);
        if (!network) {
            return "bad network '" + std::string(word) + "'";
        }
        reading.config.internalNetworks.push_back(*network);
    }
    return "";
}

std::string ReadOversigned(const Line& line, Reading& reading) {
    MilterConfig& config = reading.config;
    if (!reading.oversignedGiven) {
        config.oversigned.clear();
        reading.oversignedGiven = true;
    }
    if (line.values.size() == 1 && line.values[0] == "none") {
        return "";
    }
    for (std::string_view word : line.values) {
        if (!IsFieldName(word)) {
            return "bad field name '" + std::string(word) + "'";
        }
        config.oversigned.emplace_back(word);
    }
    return "";
}

std::string Where(const Line& line) {
    return "line " + std::to_string(line.number);
}

// Readers for the settings of one value that store it in a field of their own.
template <bool MilterConfig::*Field>
bool ReadYesNo(std::string_view value, MilterConfig& config) {
    const std::optional<bool> yes = ParseYesNo(value);
    if (!yes) {
        return false;
    }
    config.*Field = *yes;
    return true;
}

template <size_t MilterConfig::*Field>
bool ReadPositiveSize(std::string_view value, MilterConfig& config) {
    const std::optional<size_t> size = ParseSize(value);
    if (!size) {
        return false;
    }
    config.*Field = *size;
    return true;
}

template <std::string MilterConfig::*Field, bool (*IsGood)(std::string_view)>
bool ReadName(std::string_view value, MilterConfig& config) {
    if (!IsGood(value)) {
        return false;
    }
    config.*Field = value;
    return true;
}

bool ReadSocketMode(std::string_view value, MilterConfig& config) {
    const std::optional<unsigned> mode = ParseMode(value);
    if (!mode) {
        return false;
    }
    config.socketMode = *mode;
    return true;
}

bool ReadDnsTimeout(std::string_view value, MilterConfig& config) {
    const std::optional<int64_t> seconds = ParseCount(value, 60);
    if (!seconds) {
        return false;
    }
    config.dnsTimeoutSeconds = static_cast<int>(*seconds);
    return true;
}

bool ReadLogLevel(std::string_view value, MilterConfig& config) {
    const std::optional<int> level = ParseLogLevel(value);
    if (!level) {
        return false;
    }
    config.logLevel = *level;
    return true;
}

bool ReadAlgorithm(std::string_view value, MilterConfig& config) {
    if (value != "rsa-sha256" && value != "rsa-sha1") {
        return false;
    }
    config.useSha256 = value == "rsa-sha256";
    return true;
}

bool ReadSignatureLifetime(std::string_view value, MilterConfig& config) {
    const std::optional<int64_t> seconds = ParseCount(value, INT32_MAX);
    if (!seconds) {
        return false;
    }
    config.signatureLifetime = *seconds;
    return true;
}

bool ReadFailAction(std::string_view value, MilterConfig& config) {
    const std::pair<std::string_view, FailAction> actions[] = {
        {"accept", FailAction::kAccept},
        {"reject", FailAction::kReject},
        {"tempfail", FailAction::kTempfail},
    };
    for (const auto& [name, action] : actions) {
        if (value == name) {
            config.onFail = action;
            return true;
        }
    }
    return false;
}

bool ReadErrorAction(std::string_view value, MilterConfig& config) {
    if (value != "accept" && value != "tempfail") {
        return false;
    }
    config.onError = value == "accept" ? ErrorAction::kAccept : ErrorAction::kTempfail;
    return true;
}

// Readers for the settings of another shape.
std::string ReadKeyLine(const Line& line, Reading& reading) {
    return reading.tables.AddKeyLine(line.values[0], line.values[1], line.values[2], Where(line));
}

std::string ReadSigningKey(const Line& line, Reading& reading) {
    return reading.tables.AddKeyRow(line.values);
}

std::string ReadSigningRow(const Line& line, Reading& reading) {
    return reading.tables.AddSigningRow(line.values, Where(line));
}

std::string ReadTableFile(const Line& line, Reading& reading) {
    return ApplyTableFile(line.keyword, line.values[0], reading, line.number);
}

// Every setting the file may hold: keyword, hint, reader, and the count of values it takes.
const Setting kSettings[] = {
    // Keys, and whose mail they sign.
    {"key", " (key DOMAIN SELECTOR KEYFILE)", nullptr, ReadKeyLine, 3},
    {"signing-key", " (signing-key NAME DOMAIN SELECTOR KEYFILE)", nullptr, ReadSigningKey, 4},
    {"sign", "", nullptr, ReadSigningRow, kAnyCount},
    {"key-table", "", nullptr, ReadTableFile, 1},
    {"signing-table", "", nullptr, ReadTableFile, 1},
    // Lists.
    {"internal", "one or more networks (ADDRESS/PREFIX)", nullptr, ReadNetworks, kOneOrMore},
    {"oversign", "one or more field names, or none", nullptr, ReadOversigned, kOneOrMore},
    // The process, set up once at the start.
    {"socket", " (inet:PORT@HOST, inet6:PORT@HOST or unix:PATH)",
     ReadName<&MilterConfig::socket, IsSocketAddress>},
    {"socket-mode", " (octal permission bits, such as 0660)", ReadSocketMode},
    {"socket-group", " (a group name)", ReadName<&MilterConfig::socketGroup, IsAccountName>},
    {"user", " (a user name)", ReadName<&MilterConfig::user, IsAccountName>},
    {"pidfile", " (an absolute path)", ReadName<&MilterConfig::pidFile, IsAbsolutePath>},
    {"dns-timeout", " (seconds from 1 to 60)", ReadDnsTimeout},
    {"log-level", " (error, warning, notice, info or debug)", ReadLogLevel},
    // Signing and verifying.
    {"authserv-id", " (a host name)", ReadName<&MilterConfig::authservId, IsDnsName>},
    {"canonicalization", " (HEADER/BODY, each simple or relaxed)", ParseCanonicalization},
    {"algorithm", " (rsa-sha256 or rsa-sha1, for RSA keys; Ed25519 keys sign as ed25519-sha256)",
     ReadAlgorithm},
    {"timestamp", " (yes or no)", ReadYesNo<&MilterConfig::writeTimestamp>},
    {"require-safe-keys", " (yes or no)", ReadYesNo<&MilterConfig::requireSafeKeys>},
    {"signature-lifetime", " (a number of seconds above 0)", ReadSignatureLifetime},
    {"max-size", " (a number of bytes above 0)", ReadPositiveSize<&MilterConfig::maxMessageSize>},
    {"max-lookups", " (a number of verifications above 0)",
     ReadPositiveSize<&MilterConfig::maxLookups>},
    {"max-signatures", " (a number of signatures above 0)",
     ReadPositiveSize<&MilterConfig::maxSignatures>},
    {"accept-rsa-sha1", " (yes or no)", ReadYesNo<&MilterConfig::acceptRsaSha1>},
    {"on-fail", " (accept, reject or tempfail)", ReadFailAction},
    {"on-error", " (accept or tempfail)", ReadErrorAction},
};

// What is wrong with the number of values a setting was given, or an empty text.
std::string CheckCount(const Setting& setting, size_t given) {
    const std::string keyword(setting.keyword);
    if (setting.count == kAnyCount) {
        return "";
    }
    if (setting.count == kOneOrMore) {
        return given == 0 ? keyword + " takes " + std::string(setting.hint) : "";
    }
    const size_t wanted = static_cast<size_t>(setting.count);
    if (given == wanted) {
        return "";
    }
    const std::string hint = setting.readValue ? "" : std::string(setting.hint);
    return keyword + " takes " + std::to_string(wanted) + (wanted == 1 ? " value" : " values") +
           ", not " + std::to_string(given) + hint;
}

// Applies one line's setting. Returns an empty text when it is fine, else what is wrong.
std::string ApplySetting(const std::vector<std::string_view>& words, Reading& reading,
                         size_t lineNumber) {
    const Line line{words[0], std::vector<std::string_view>(words.begin() + 1, words.end()),
                    lineNumber};
    const auto setting =
        std::find_if(std::begin(kSettings), std::end(kSettings),
                     [&](const Setting& candidate) { return candidate.keyword == line.keyword; });
    if (setting == std::end(kSettings)) {
        return "unknown setting '" + std::string(line.keyword) + "'";
    }
    if (std::string wrong = CheckCount(*setting, line.values.size()); !wrong.empty()) {
        return wrong;
    }
    if (setting->readLine) {
        return setting->readLine(line, reading);
    }
    if (!setting->readValue(line.values[0], reading.config)) {
        return "bad " + std::string(line.keyword) + " '" + std::string(line.values[0]) + "'" +
               std::string(setting->hint);
    }
    return "";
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
