// milter_config.cpp -- reads cvdk-milter's configuration file: one setting per line.
#include "milter_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <syslog.h>
#include <type_traits>
#include <utility>
#include <variant>

#include "dkim/header_block.h"
#include "dkim/key_cache.h"
#include "table_rows.h"
#include "text/ascii.h"
#include "text/count.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) {
            ++at;
        }
        if (at == line.size() || line[at] == '#') {
            break;  // a comment runs to the end of the line
        }
        const size_t start = at;
        while (at < line.size() && !IsBlank(line[at])) {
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

// The largest RSA key anyone signs with; a floor above it would refuse every key.
constexpr uint64_t kMostKeyBits = 16384;

// A user or group name as useradd takes them.
bool IsAccountName(std::string_view name) {
    for (char c : name) {
        if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return !name.empty() && name.front() != '-';
}

// The name written into Authentication-Results: a domain name, as d= holds one.
bool IsHostName(std::string_view name) {
    return IsDomainName(name);
}

// The state of one reading of the configuration.
struct Reading {
    MilterConfig config;
    TableRows tables;
    bool oversignedGiven = false;  // the first oversign line replaces the default list
    const TableReader& readTable;
    size_t signedHeadersLine = 0;        // the first sign-headers line, which the From check names
    std::optional<TableKey> arcSealKey;  // given as DOMAIN SELECTOR KEYFILE
    std::string arcSealName;             // or as the name of a key of the key table
    size_t arcSealLine = 0;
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

// Reads the rows of a key-table or signing-table file. As another milter writes them, the path
// may say the table's kind: "file:PATH" a plain table, "refile:PATH" (signing tables only) one
// of wildcard patterns.
std::string ApplyTableFile(std::string_view keyword, std::string_view path, Reading& reading,
                           size_t lineNumber) {
    const bool keys = keyword == "key-table";
    bool wildcards = false;
    if (path.starts_with("file:")) {
        path.remove_prefix(5);
    } else if (!keys && path.starts_with("refile:")) {
        path.remove_prefix(7);
        wildcards = true;
    }
    if (!IsAbsolutePath(path)) {
        return std::string(keyword) + " '" + std::string(path) + "' is not an absolute path";
    }
    const std::string prefix = std::string(keyword) + " " + std::string(path);
    std::string error;
    const std::optional<std::string> text = reading.readTable(std::string(path), error);
    if (!text) {
        return prefix + ": " + error;
    }
    const std::string wrong =
        ForEachLine(*text, [&](const std::vector<std::string_view>& row, size_t rowNumber) {
            if (keys) {
                return reading.tables.AddKeyRow(row);
            }
            return reading.tables.AddSigningRow(row,
                                                "line " + std::to_string(lineNumber) + ": " +
                                                    prefix + ": line " + std::to_string(rowNumber),
                                                wildcards);
        });
    return wrong.empty() ? "" : prefix + ": " + wrong;
}

// One line's keyword and values, as a setting's reader gets them.
struct Line {
    std::string_view keyword;
    std::vector<std::string_view> values;
    size_t number;
};

std::string Where(const Line& line) {
    return "line " + std::to_string(line.number);
}

// The readers of the settings that are no single value: lists and table rows.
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

// The words of a list, split at blanks and at commas too, as other milters write their lists
// ("From,To,Subject"), so that such a line reads unchanged.
std::vector<std::string_view> ListEntries(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> entries;
    for (std::string_view value : values) {
        while (!value.empty()) {
            const size_t comma = value.find(',');
            if (comma != 0) {
                entries.push_back(value.substr(0, comma));
            }
            value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        }
    }
    return entries;
}

std::string ReadSignedHeaders(const Line& line, Reading& reading) {
    std::optional<std::vector<std::string>>& names = reading.config.signedHeaders;
    if (!names) {
        names.emplace();
        reading.signedHeadersLine = line.number;
    }
    for (std::string_view name : ListEntries(line.values)) {
        if (!IsFieldName(name)) {
            return "bad field name '" + std::string(name) + "'";
        }
        const bool listed = std::any_of(names->begin(), names->end(), [&](const std::string& n) {
            return EqualsNoCase(n, name);
        });
        if (!listed) {
            names->emplace_back(name);
        }
    }
    return "";
}

// A list that leaves From out would let anyone put another author on a signed message.
std::string CheckSignedHeaders(const Reading& reading) {
    const std::optional<std::vector<std::string>>& names = reading.config.signedHeaders;
    if (!names || std::any_of(names->begin(), names->end(),
                              [](const std::string& n) { return EqualsNoCase(n, "From"); })) {
        return "";
    }
    return "line " + std::to_string(reading.signedHeadersLine) +
           ": sign-headers must list From: a signature that leaves it out names no author";
}

std::string ReadNameServers(const Line& line, Reading& reading) {
    for (std::string_view entry : ListEntries(line.values)) {
        const std::vector<NameServer> servers = ParseServerList(entry);
        if (servers.size() != 1) {
            return "bad name server '" + std::string(entry) +
                   "' (an IPv4 or IPv6 address, maybe with a port: 192.0.2.1:5353, "
                   "[2001:db8::1]:53)";
        }
        reading.config.nameServers.push_back(servers.front());
    }
    return "";
}

std::string ReadKeyLine(const Line& line, Reading& reading) {
    return reading.tables.AddKeyLine(line.values[0], line.values[1], line.values[2], Where(line));
}

std::string ReadSigningKey(const Line& line, Reading& reading) {
    return reading.tables.AddKeyRow(line.values);
}

std::string ReadSigningRow(const Line& line, Reading& reading) {
    return reading.tables.AddSigningRow(line.values, Where(line));
}

std::string ReadArcSeal(const Line& line, Reading& reading) {
    if (reading.arcSealLine != 0) {
        return "arc-seal given twice: one key seals";
    }
    if (line.values.size() == 1) {
        reading.arcSealName = line.values[0];
        reading.arcSealLine = line.number;
        return "";
    }
    if (line.values.size() != 3) {
        return "arc-seal takes 1 value (a key table's NAME) or 3 (DOMAIN SELECTOR KEYFILE), not " +
               std::to_string(line.values.size());
    }
    for (std::string_view name : {line.values[0], line.values[1]}) {
        if (!IsDomainName(name)) {
            return "bad DNS name '" + std::string(name) + "' (letters, digits, '-', '_' and '.')";
        }
    }
    if (!IsAbsolutePath(line.values[2])) {
        return "bad key file '" + std::string(line.values[2]) + "' (an absolute path)";
    }
    TableKey key;
    key.name = "arc-seal";
    key.domain = LowerAscii(line.values[0]);
    key.selector = line.values[1];
    key.keyFile = line.values[2];
    reading.arcSealKey = std::move(key);
    reading.arcSealLine = line.number;
    return "";
}

std::string ReadArcSealClients(const Line& line, Reading& reading) {
    for (std::string_view word : line.values) {
        const std::optional<Network> network = ParseNetwork(word);
        if (!network) {
            return "bad network '" + std::string(word) + "'";
        }
        reading.config.arcSealClients.push_back(*network);
    }
    return "";
}

std::string ReadTrustedSealers(const Line& line, Reading& reading) {
    for (std::string_view entry : ListEntries(line.values)) {
        if (!IsDomainName(entry)) {
            return "bad domain '" + std::string(entry) + "'";
        }
        reading.config.arcTrustedSealers.push_back(LowerAscii(entry));
    }
    return "";
}

// The sealing key joins the key table only after it is read, so that no signing row can name
// it; a key without clients to seal for would seal nothing, and says so.
std::string FinishArcSeal(Reading& reading) {
    MilterConfig& config = reading.config;
    if (!reading.arcSealName.empty()) {
        const auto named =
            std::find_if(config.keys.begin(), config.keys.end(),
                         [&](const TableKey& k) { return k.name == reading.arcSealName; });
        if (named == config.keys.end()) {
            return "line " + std::to_string(reading.arcSealLine) +
                   ": arc-seal names no key of "
                   "the key table: '" +
                   reading.arcSealName + "'";
        }
        if (config.arcSealClients.empty()) {
            return "line " + std::to_string(reading.arcSealLine) +
                   ": arc-seal needs arc-seal-clients: the clients whose mail is sealed";
        }
        config.arcSealKey = static_cast<size_t>(named - config.keys.begin());
        return "";
    }
    if (!reading.arcSealKey) {
        return reading.config.arcSealClients.empty()
                   ? ""
                   : "arc-seal-clients needs arc-seal: no key to seal with";
    }
    if (reading.config.arcSealClients.empty()) {
        return "line " + std::to_string(reading.arcSealLine) +
               ": arc-seal needs arc-seal-clients: the clients whose mail is sealed";
    }
    reading.config.arcSealKey = reading.config.keys.size();
    reading.config.keys.push_back(std::move(*reading.arcSealKey));
    return "";
}

std::string ReadTableFile(const Line& line, Reading& reading) {
    return ApplyTableFile(line.keyword, line.values[0], reading, line.number);
}

// The kinds of setting. Each row names the field its value goes to and the values it takes, and
// the hint that follows "bad KEYWORD 'VALUE'" is made from the row, so that it names what the
// row takes and nothing else.

// A word that stands for a value of a field.
template <typename Value>
struct Named {
    std::string_view name;
    Value value;
};

// One of a few words.
template <typename Value>
struct OneOf {
    Value MilterConfig::*field;
    std::span<const Named<Value>> choices;
    std::string_view note = "";  // after the choices in the hint: ", for RSA keys"
};

// Two words of the same choices joined by '/', as c= writes HEADER/BODY; the first alone leaves
// the second at the first choice, as c= does.
struct OneOfEach {
    bool MilterConfig::*first;
    bool MilterConfig::*second;
    std::span<const Named<bool>> choices;
    std::string_view form;  // "HEADER/BODY", for the hint
};

// What a count field holds: the field's type, or the value type of an optional one.
template <typename Field>
struct CountOf {
    using type = Field;
};
template <typename Value>
struct CountOf<std::optional<Value>> {
    using type = Value;
};
template <typename Field>
constexpr uint64_t kMostOf =
    static_cast<uint64_t>(std::numeric_limits<typename CountOf<Field>::type>::max());

// A whole number of things from least to most. The hint names most only when it is below what
// the field holds: a ceiling that only keeps a sum in range is no choice anybody makes.
template <typename Field>
struct Count {
    Field MilterConfig::*field;
    std::string_view things;  // "bytes"
    uint64_t least = 1;
    uint64_t most = kMostOf<Field>;
};

// Permission bits in octal, such as 0660 or 660; no set-id or sticky bit.
struct Permissions {
    unsigned MilterConfig::*field;
};
constexpr unsigned kMostPermissions = 0777;

// A word that isGood takes, as it is.
struct Text {
    std::string MilterConfig::*field;
    bool (*isGood)(std::string_view value);
    std::string_view what;  // "a host name"
};

// The values a setting of another shape takes: exactly count, one or more, or any number.
constexpr int kOneOrMore = -1;
constexpr int kAnyCount = -2;

// A setting of another shape: a list, or a row of a table. read gets only as many values as
// count allows. usage follows "not N" for an exact count in parentheses, and "takes" for one or
// more.
struct Lines {
    std::string (*read)(const Line& line, Reading& reading);
    int count;
    std::string_view usage = "";
};

using SettingKind = std::variant<OneOf<bool>, OneOf<int>, OneOf<FailAction>, OneOf<ErrorAction>,
                                 OneOf<std::optional<bool>>, OneOfEach, Count<size_t>, Count<int>,
                                 Count<std::optional<int32_t>>, Count<std::optional<size_t>>,
                                 Permissions, Text, Lines>;

struct Setting {
    std::string_view keyword;
    SettingKind kind;
};

constexpr Named<bool> kYesNo[] = {{"yes", true}, {"no", false}};
constexpr Named<bool> kCanonicalizations[] = {{"simple", false}, {"relaxed", true}};
constexpr Named<bool> kRsaAlgorithms[] = {{"rsa-sha256", true}, {"rsa-sha1", false}};
constexpr Named<int> kLogLevels[] = {
    {"error", LOG_ERR}, {"warning", LOG_WARNING}, {"notice", LOG_NOTICE},
    {"info", LOG_INFO}, {"debug", LOG_DEBUG},
};
constexpr Named<int> kSyslogFacilities[] = {
    {"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};
constexpr Named<FailAction> kFailActions[] = {
    {"accept", FailAction::kAccept},
    {"reject", FailAction::kReject},
    {"tempfail", FailAction::kTempfail},
};
constexpr Named<std::optional<bool>> kYesNoGiven[] = {{"yes", true}, {"no", false}};
constexpr Named<ErrorAction> kErrorActions[] = {
    {"accept", ErrorAction::kAccept},
    {"tempfail", ErrorAction::kTempfail},
};

// Every setting the file may hold.
constexpr Setting kSettings[] = {
    // Keys, and whose mail they sign.
    {"key", Lines{ReadKeyLine, 3, "key DOMAIN SELECTOR KEYFILE"}},
    {"signing-key", Lines{ReadSigningKey, 4, "signing-key NAME DOMAIN SELECTOR KEYFILE"}},
    {"sign", Lines{ReadSigningRow, kAnyCount}},
    {"key-table", Lines{ReadTableFile, 1}},
    {"signing-table", Lines{ReadTableFile, 1}},
    // Lists.
    {"internal", Lines{ReadNetworks, kOneOrMore, "networks (ADDRESS/PREFIX)"}},
    {"oversign", Lines{ReadOversigned, kOneOrMore, "field names, or none"}},
    // The process, set up once at the start.
    {"socket",
     Text{&MilterConfig::socket, IsSocketAddress, "inet:PORT@HOST, inet6:PORT@HOST or unix:PATH"}},
    {"socket-mode", Permissions{&MilterConfig::socketMode}},
    {"socket-group", Text{&MilterConfig::socketGroup, IsAccountName, "a group name"}},
    {"user", Text{&MilterConfig::user, IsAccountName, "a user name"}},
    {"pidfile", Text{&MilterConfig::pidFile, IsAbsolutePath, "an absolute path"}},
    {"dns-timeout", Count<int>{&MilterConfig::dnsTimeoutSeconds, "seconds", 1, 60}},
    {"log-level", OneOf<int>{&MilterConfig::logLevel, kLogLevels}},
    // Signing and verifying.
    {"authserv-id", Text{&MilterConfig::authservId, IsHostName, "a host name"}},
    {"canonicalization", OneOfEach{&MilterConfig::headerRelaxed, &MilterConfig::bodyRelaxed,
                                   kCanonicalizations, "HEADER/BODY"}},
    {"algorithm", OneOf<bool>{&MilterConfig::useSha256, kRsaAlgorithms,
                              ", for RSA keys; Ed25519 keys sign as ed25519-sha256"}},
    {"timestamp", OneOf<bool>{&MilterConfig::writeTimestamp, kYesNo}},
    {"require-safe-keys", OneOf<bool>{&MilterConfig::requireSafeKeys, kYesNo}},
    {"signature-lifetime",
     Count<std::optional<int32_t>>{&MilterConfig::signatureLifetime, "seconds"}},
    {"max-size", Count<size_t>{&MilterConfig::maxMessageSize, "bytes"}},
    {"max-lookups", Count<size_t>{&MilterConfig::maxLookups, "verifications"}},
    {"max-signatures", Count<size_t>{&MilterConfig::maxSignatures, "signatures"}},
    {"accept-rsa-sha1", OneOf<bool>{&MilterConfig::acceptRsaSha1, kYesNo}},
    {"on-fail", OneOf<FailAction>{&MilterConfig::onFail, kFailActions}},
    {"on-error", OneOf<ErrorAction>{&MilterConfig::onError, kErrorActions}},
    // Verifying, beside on-fail and on-error.
    {"on-bad-signature", OneOf<FailAction>{&MilterConfig::onBadSignature, kFailActions}},
    {"author-policy", OneOf<std::optional<bool>>{&MilterConfig::authorPolicy, kYesNoGiven}},
    // What a site coming from another milter sets: the signed fields, the key floor, the name
    // servers, the log's facility.
    {"sign-headers", Lines{ReadSignedHeaders, kOneOrMore, "field names"}},
    {"min-key-bits",
     Count<int>{&MilterConfig::minimumKeyBits, "bits", kMinimumKeyBits, kMostKeyBits}},
    {"nameservers", Lines{ReadNameServers, kOneOrMore, "name server addresses"}},
    {"syslog-facility", OneOf<int>{&MilterConfig::syslogFacility, kSyslogFacilities}},
    // Floods and memory.
    {"max-held-bytes", Count<size_t>{&MilterConfig::maxHeldBytes, "bytes", 65536}},
    {"max-lookups-per-client",
     Count<std::optional<size_t>>{&MilterConfig::maxLookupsPerClient, "verifications"}},
    {"verify-timeout", Count<int>{&MilterConfig::verifyTimeoutSeconds, "seconds", 1, 300}},
    {"max-sessions", Count<size_t>{&MilterConfig::maxSessions, "connections"}},
    // ARC.
    {"arc-seal", Lines{ReadArcSeal, kAnyCount}},
    {"arc-seal-clients", Lines{ReadArcSealClients, kOneOrMore, "networks (ADDRESS/PREFIX)"}},
    {"arc-trusted-sealers", Lines{ReadTrustedSealers, kOneOrMore, "domains"}},
};

// What a row must be for its reader and its hint to hold: a keyword of its own, a count that
// some value reaches and that the field can hold, choices to make.
template <typename Field>
constexpr bool IsSound(const Count<Field>& count) {
    return count.least <= count.most && count.most <= kMostOf<Field>;
}
template <typename Value>
constexpr bool IsSound(const OneOf<Value>& oneOf) {
    return !oneOf.choices.empty();
}
constexpr bool IsSound(const OneOfEach& oneOfEach) {
    return !oneOfEach.choices.empty();
}
constexpr bool IsSound(const Permissions&) {
    return true;
}
// (A row's reader functions are not checked here: a sanitizer build cannot compare a function's
// address in a constant expression.)
constexpr bool IsSound(const Text&) {
    return true;
}
constexpr bool IsSound(const Lines& lines) {
    return lines.count > 0 || lines.count == kOneOrMore || lines.count == kAnyCount;
}
constexpr bool AreSound(std::span<const Setting> settings) {
    for (size_t row = 0; row < settings.size(); ++row) {
        if (!std::visit([](const auto& kind) { return IsSound(kind); }, settings[row].kind)) {
            return false;
        }
        for (size_t other = 0; other < row; ++other) {
            if (settings[other].keyword == settings[row].keyword) {
                return false;
            }
        }
    }
    return true;
}
static_assert(AreSound(kSettings));

// "a, b or c".
template <typename Value>
std::string ChoicesText(std::span<const Named<Value>> choices) {
    std::string text;
    for (size_t at = 0; at < choices.size(); ++at) {
        if (at > 0) {
            text += at + 1 == choices.size() ? " or " : ", ";
        }
        text += choices[at].name;
    }
    return text;
}

// The value of the choice named word, or nullopt.
template <typename Value>
std::optional<Value> Choose(std::span<const Named<Value>> choices, std::string_view word) {
    for (const Named<Value>& choice : choices) {
        if (choice.name == word) {
            return choice.value;
        }
    }
    return std::nullopt;
}

// Each kind's hint, from its row.
template <typename Value>
std::string Hint(const OneOf<Value>& oneOf) {
    return ChoicesText(oneOf.choices) + std::string(oneOf.note);
}
std::string Hint(const OneOfEach& oneOfEach) {
    return std::string(oneOfEach.form) + ", each " + ChoicesText(oneOfEach.choices);
}
template <typename Field>
std::string Hint(const Count<Field>& count) {
    if (count.most < kMostOf<Field>) {
        return std::string(count.things) + " from " + std::to_string(count.least) + " to " +
               std::to_string(count.most);
    }
    return "a number of " + std::string(count.things) +
           (count.least == 0 ? "" : " above " + std::to_string(count.least - 1));
}
std::string Hint(const Permissions&) {
    return "octal permission bits, such as 0660";
}
std::string Hint(const Text& text) {
    return std::string(text.what);
}

// Each kind's reader of one value into config; false when the row does not take it.
template <typename Value>
bool Read(const OneOf<Value>& oneOf, std::string_view value, MilterConfig& config) {
    const std::optional<Value> chosen = Choose(oneOf.choices, value);
    if (!chosen) {
        return false;
    }
    config.*oneOf.field = *chosen;
    return true;
}

bool Read(const OneOfEach& oneOfEach, std::string_view value, MilterConfig& config) {
    const size_t slash = value.find('/');
    const std::optional<bool> first = Choose(oneOfEach.choices, value.substr(0, slash));
    const std::optional<bool> second = slash == std::string_view::npos
                                           ? oneOfEach.choices.front().value
                                           : Choose(oneOfEach.choices, value.substr(slash + 1));
    if (!first || !second) {
        return false;
    }
    config.*oneOfEach.first = *first;
    config.*oneOfEach.second = *second;
    return true;
}

template <typename Field>
bool Read(const Count<Field>& count, std::string_view value, MilterConfig& config) {
    const std::optional<uint64_t> number = ParseCount(value, count.least, count.most);
    if (!number) {
        return false;
    }
    config.*count.field = static_cast<typename CountOf<Field>::type>(*number);
    return true;
}

bool Read(const Permissions& permissions, std::string_view value, MilterConfig& config) {
    unsigned mode = 0;
    const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), mode, 8);
    if (value.empty() || status != std::errc() || end != value.data() + value.size() ||
        mode > kMostPermissions) {
        return false;
    }
    config.*permissions.field = mode;
    return true;
}

bool Read(const Text& text, std::string_view value, MilterConfig& config) {
    if (!text.isGood(value)) {
        return false;
    }
    config.*text.field = value;
    return true;
}

// What is wrong with the number of values a setting of another shape was given, or "".
std::string CheckCount(std::string_view keyword, const Lines& lines, size_t given) {
    if (lines.count == kAnyCount) {
        return "";
    }
    if (lines.count == kOneOrMore) {
        return given == 0 ? std::string(keyword) + " takes one or more " + std::string(lines.usage)
                          : "";
    }
    const auto wanted = static_cast<size_t>(lines.count);
    if (given == wanted) {
        return "";
    }
    return std::string(keyword) + " takes " + std::to_string(wanted) +
           (wanted == 1 ? " value" : " values") + ", not " + std::to_string(given) +
           (lines.usage.empty() ? "" : " (" + std::string(lines.usage) + ")");
}

std::string ApplyLines(const Lines& lines, const Line& line, Reading& reading) {
    if (std::string wrong = CheckCount(line.keyword, lines, line.values.size()); !wrong.empty()) {
        return wrong;
    }
    return lines.read(line, reading);
}

// A setting of one value: exactly one given, and one the row takes.
template <typename Kind>
std::string ApplyValue(const Kind& kind, const Line& line, Reading& reading) {
    const std::string keyword(line.keyword);
    if (line.values.size() != 1) {
        return keyword + " takes 1 value, not " + std::to_string(line.values.size());
    }
    if (!Read(kind, line.values[0], reading.config)) {
        return "bad " + keyword + " '" + std::string(line.values[0]) + "' (" + Hint(kind) + ")";
    }
    return "";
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
    return std::visit(
        [&](const auto& kind) {
            if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, Lines>) {
                return ApplyLines(kind, line, reading);
            } else {
                return ApplyValue(kind, line, reading);
            }
        },
        setting->kind);
}

}  // namespace

size_t LookupsPerClient(const MilterConfig& config) {
    return config.maxLookupsPerClient.value_or(std::max<size_t>(config.maxLookups / 4, 1));
}

bool AsksAuthorPolicy(const MilterConfig& config) {
    return config.authorPolicy.value_or(config.onFail != FailAction::kAccept);
}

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
    // The room for the whole file first, in one piece: a file that the process cannot hold is
    // then refused at once, before the memory it could take is gone.
    std::string text;
    try {
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.seekg(0, std::ios::beg);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            file.read(text.data(), size);
            text.resize(static_cast<size_t>(file.gcount()));
            file.clear(file.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
        }
        text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        error = "too large to hold in memory";
        return std::nullopt;
    } catch (const std::length_error&) {
        error = "too large to hold in memory";
        return std::nullopt;
    }
    if (file.bad()) {
        error = "cannot be read";
        return std::nullopt;
    }
    return text;
}

std::optional<MilterConfig> ParseConfig(std::string_view text, std::string& error,
                                        const TableReader& readTable) {
    Reading reading{MilterConfig(), TableRows(), false, readTable, 0, std::nullopt, "", 0};
    std::string wrong =
        ForEachLine(text, [&](const std::vector<std::string_view>& words, size_t lineNumber) {
            return ApplySetting(words, reading, lineNumber);
        });
    if (wrong.empty()) {
        wrong = reading.tables.Finish(reading.config.keys, reading.config.signingRules);
    }
    if (wrong.empty()) {
        wrong = CheckSignedHeaders(reading);
    }
    if (wrong.empty()) {
        wrong = FinishArcSeal(reading);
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
