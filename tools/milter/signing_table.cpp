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

// How closely pattern fits the author: higher is more specific, kNoMatch when it does not fit.
// A subdomain pattern counts by the length of the domain it names, so the nearest one wins.
int Specificity(const SigningPattern& pattern, std::string_view localPart,
                std::string_view domain) {
    constexpr int kDomainRank = 1 << 20;  // above every subdomain rank: names are under 254 bytes
    switch (pattern.kind) {
        case SigningPattern::Kind::kAddress:
            return EqualsNoCase(pattern.localPart, localPart) &&
                           EqualsNoCase(pattern.domain, domain)
                       ? 2 * kDomainRank
                       : kNoMatch;
        case SigningPattern::Kind::kDomain:
            return EqualsNoCase(pattern.domain, domain) ? kDomainRank : kNoMatch;
        case SigningPattern::Kind::kSubdomains:
            return IsBelow(domain, pattern.domain) ? 1 + static_cast<int>(pattern.domain.size())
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
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view localPart = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (localPart == "*") {
        pattern.kind = SigningPattern::Kind::kDomain;
        if (!domain.empty() && domain.front() == '.') {
            pattern.kind = SigningPattern::Kind::kSubdomains;
            domain.remove_prefix(1);
        }
    } else {
        if (localPart.empty() || localPart.find('*') != std::string_view::npos) {
            return std::nullopt;  // no globbing: a star stands only for a whole local part
        }
        pattern.kind = SigningPattern::Kind::kAddress;
        pattern.localPart = localPart;
    }
    if (!IsDomainName(domain)) {
        return std::nullopt;
    }
    pattern.domain = LowerAscii(domain);
    return pattern;
}

std::string PatternText(const SigningPattern& pattern) {
    switch (pattern.kind) {
        case SigningPattern::Kind::kAddress:
            return pattern.localPart + "@" + pattern.domain;
        case SigningPattern::Kind::kDomain:
            return "*@" + pattern.domain;
        case SigningPattern::Kind::kSubdomains:
            return "*@." + pattern.domain;
        case SigningPattern::Kind::kAnyone:
            return "*";
    }
    return "*";
}

std::vector<size_t> KeysForAuthor(const std::vector<SigningRule>& rules, std::string_view localPart,
                                  std::string_view domain) {
    int best = kNoMatch;
    for (const SigningRule& rule : rules) {
        best = std::max(best, Specificity(rule.pattern, localPart, domain));
    }
    std::vector<size_t> keys;
    if (best == kNoMatch) {
        return keys;
    }
    for (const SigningRule& rule : rules) {
        if (Specificity(rule.pattern, localPart, domain) != best) {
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
