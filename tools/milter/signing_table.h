// signing_table.h -- the key table and the signing table: which keys sign whose mail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

// A private key of the key table, and what its file held when the configuration was loaded.
struct TableKey {
    std::string name;  // the key table's name for it; empty for a key line
    std::string domain;
    std::string selector;
    std::string keyFile;
    // Set by LoadKeyFiles: the PEM text, and what kind of key it holds.
    std::string pem;
    bool ed25519 = false;
    int bits = 0;
};

// Whose mail a row of the signing table is for. Besides the forms of this milter's own tables,
// the rows of another milter's tables read unchanged: in a plain table "example.org",
// ".example.org", "user@.example.org" and "user@*", and in a table of wildcards (refile:) any
// pattern with stars.
struct SigningPattern {
    enum class Kind {
        kAddress,       // user@example.org
        kDomain,        // *@example.org, or example.org
        kAddressBelow,  // user@.example.org: that user at every domain below example.org
        kSubdomains,    // *@.example.org or .example.org: every domain below example.org, not
                        // example.org itself
        kLocalPart,     // user@*: that user at any domain
        kWildcard,      // a row of a table of wildcards: '*' stands for any run of bytes
        kAnyone,        // *
    };
    Kind kind = Kind::kAnyone;
    std::string localPart;  // kAddress, kAddressBelow and kLocalPart
    std::string domain;     // in lower case; for kSubdomains and kAddressBelow the parent
    std::string wildcard;   // kWildcard: the pattern, in lower case
};

// Reads "user@example.org", "*@example.org" or "example.org", "*@.example.org" or
// ".example.org", "user@.example.org", "user@*" or "*"; nullopt for anything else (an empty
// local part, a star anywhere else, a domain that is no IsDomainName).
std::optional<SigningPattern> ParseSigningPattern(std::string_view text);

// Reads a row of a table of wildcards, matched against the whole address local-part@domain
// without regard to ASCII case, '*' for any run of bytes (none included); nullopt when empty.
std::optional<SigningPattern> ParseWildcardPattern(std::string_view text);

// The pattern in this milter's own form, in lower case but for the local part ("example.org"
// reads back as "*@example.org"); a wildcard as written, in lower case.
std::string PatternText(const SigningPattern& pattern);

// One row of the signing table, its key names resolved.
struct SigningRule {
    SigningPattern pattern;
    std::vector<size_t> keys;  // indices into the key table, in the order the row names them
};

// The keys that sign mail whose author is localPart@domain. The most specific pattern that
// matches decides, in the order another milter documents for its plain tables: the address
// itself, its domain, the address at the nearest domain above it (user@.parent), the nearest
// domain above it that lists its subdomains, the local part at any domain (user@*); then the
// first wildcard row that matches, in table order; then "*". Every row written with the deciding
// pattern gives its keys, in table order, each key once. Domains and local parts are compared
// without regard to ASCII case. Empty when no row matches.
std::vector<size_t> KeysForAuthor(const std::vector<SigningRule>& rules, std::string_view localPart,
                                  std::string_view domain);

}  // namespace cvdk
