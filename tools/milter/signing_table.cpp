// signing_table.cpp -- the key table and the signing table: which keys sign whose mail.
#include "signing_table.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

// Whether domain lies below parent: "mail.example.org" below "example.org", never example.org
// itself, nor "badexample.org".
bool IsBelow(std::string_view domain, std::string_view parent) {
    return domain.size() > parent.size() + 1 &&
           EqualsNoCase(domain.substr(domain.size() - parent.size()), parent) &&
           domain[domain.size() - parent.size() - 1] == '.';
}

constexpr int kNoMatch = -1;
constexpr int kRank = 1 << 20;  // above every length a rank adds: names are under 254 bytes

// Whether text matches pattern, '*' standing for any run of bytes, ASCII case ignored. A star
// that fails moves on by one byte; only the latest star is retried, which is enough for globs.
bool MatchesWildcard(std::string_view pattern, std::string_view text) {
    size_t at = 0;
    size_t textAt = 0;
    size_t star = std::string_view::npos;
    size_t starText = 0;
    while (textAt < text.size()) {
        if (at < pattern.size() && pattern[at] == '*') {
            star = at++;
            starText = textAt;
        } else if (at < pattern.size() && LowerAscii(pattern[at]) == LowerAscii(text[textAt])) {
            ++at;
            ++textAt;
        } else if (star != std::string_view::npos) {
            at = star + 1;
            textAt = ++starText;
        } else {
            return false;
        }
    }
    while (at < pattern.size() && pattern[at] == '*') {
        ++at;
    }
    return at == pattern.size();
}

// How closely pattern fits the author: higher is more specific, kNoMatch when it does not fit.
// A pattern naming a parent domain counts by the parent's length, so the nearest one wins.
int Specificity(const SigningPattern& pattern, std::string_view localPart,
                std::string_view domain) {
    const auto parentRank = [&](int base) {
        return IsBelow(domain, pattern.domain) ? base + static_cast<int>(pattern.domain.size())
                                               : kNoMatch;
    };
    switch (pattern.kind) {
        case SigningPattern::Kind::kAddress:
            return EqualsNoCase(pattern.localPart, localPart) &&
                           EqualsNoCase(pattern.domain, domain)
                       ? 6 * kRank
                       : kNoMatch;
        case SigningPattern::Kind::kDomain:
            return EqualsNoCase(pattern.domain, domain) ? 5 * kRank : kNoMatch;
        case SigningPattern::Kind::kAddressBelow:
            return EqualsNoCase(pattern.localPart, localPart) ? parentRank(4 * kRank) : kNoMatch;
        case SigningPattern::Kind::kSubdomains:
            return parentRank(3 * kRank);
        case SigningPattern::Kind::kLocalPart:
            return EqualsNoCase(pattern.localPart, localPart) ? 2 * kRank : kNoMatch;
        case SigningPattern::Kind::kWildcard:
            return MatchesWildcard(pattern.wildcard,
                                   std::string(localPart) + "@" + std::string(domain))
                       ? kRank
                       : kNoMatch;
        case SigningPattern::Kind::kAnyone:
            return 0;
    }
    return kNoMatch;
}

}  // namespace

std::optional<SigningPattern> ParseSigningPattern(std::string_view text) {
    SigningPattern pattern;
    if (text == "*") {
        return pattern;
    }
    const size_t at = text.rfind('@');
    // Without an "@" the row names a domain, or with a leading dot the domains below one.
    const std::string_view localPart = at == std::string_view::npos ? "*" : text.substr(0, at);
    std::string_view domain = at == std::string_view::npos ? text : text.substr(at + 1);
    const bool below = !domain.empty() && domain.front() == '.';
    if (below) {
        domain.remove_prefix(1);
    }
    if (localPart.empty() || (localPart != "*" && localPart.find('*') != std::string_view::npos)) {
        return std::nullopt;  // no globbing here: a star stands only for a whole part
    }
    if (localPart != "*") {
        pattern.localPart = localPart;
    }
    if (domain == "*" && !below && localPart != "*") {
        pattern.kind = SigningPattern::Kind::kLocalPart;
        return pattern;
    }
    if (localPart == "*") {
        pattern.kind = below ? SigningPattern::Kind::kSubdomains : SigningPattern::Kind::kDomain;
    } else {
        pattern.kind = below ? SigningPattern::Kind::kAddressBelow : SigningPattern::Kind::kAddress;
    }
    if (!IsDomainName(domain)) {
        return std::nullopt;
    }
    pattern.domain = LowerAscii(domain);
    return pattern;
}

std::optional<SigningPattern> ParseWildcardPattern(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    SigningPattern pattern;
    pattern.kind = SigningPattern::Kind::kWildcard;
    pattern.wildcard = LowerAscii(text);
    return pattern;
}

std::string PatternText(const SigningPattern& pattern) {
    switch (pattern.kind) {
        case SigningPattern::Kind::kAddress:
            return pattern.localPart + "@" + pattern.domain;
        case SigningPattern::Kind::kDomain:
            return "*@" + pattern.domain;
        case SigningPattern::Kind::kAddressBelow:
            return pattern.localPart + "@." + pattern.domain;
        case SigningPattern::Kind::kSubdomains:
            return "*@." + pattern.domain;
        case SigningPattern::Kind::kLocalPart:
            return pattern.localPart + "@*";
        case SigningPattern::Kind::kWildcard:
            return pattern.wildcard;
        case SigningPattern::Kind::kAnyone:
            return "*";
    }
    return "*";
}

std::vector<size_t> KeysForAuthor(const std::vector<SigningRule>& rules, std::string_view localPart,
                                  std::string_view domain) {
    int best = kNoMatch;
    const SigningRule* deciding = nullptr;  // the first row of the best rank
    for (const SigningRule& rule : rules) {
        const int rank = Specificity(rule.pattern, localPart, domain);
        if (rank > best) {
            best = rank;
            deciding = &rule;
        }
    }
    std::vector<size_t> keys;
    if (deciding == nullptr) {
        return keys;
    }
    // Wildcard rows share a rank: of those, only rows written as the first that matches count.
    const std::string decidingText = PatternText(deciding->pattern);
    for (const SigningRule& rule : rules) {
        if (Specificity(rule.pattern, localPart, domain) != best ||
            !EqualsNoCase(PatternText(rule.pattern), decidingText)) {
            continue;
        }
        for (size_t key : rule.keys) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                keys.push_back(key);
            }
        }
    }
    return keys;
}

}  // namespace cvdk
