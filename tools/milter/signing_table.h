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

// Whose mail a row of the signing table is for.
struct SigningPattern {
    enum class Kind {
        kAddress,     // user@example.org
        kDomain,      // *@example.org
        kSubdomains,  // *@.example.org: every domain below example.org, not example.org itself
        kAnyone,      // *
    };
    Kind kind = Kind::kAnyone;
    std::string localPart;  // kAddress only
    std::string domain;     // in lower case; for kSubdomains the domain they lie below
};

// Reads "user@example.org", "*@example.org", "*@.example.org" or "*"; nullopt for anything else
// (an empty or starred local part other than "*", a domain that is no IsDomainName).
std::optional<SigningPattern> ParseSigningPattern(std::string_view text);

// The pattern as written in the table, in lower case but for the local part.
std::string PatternText(const SigningPattern& pattern);

// One row of the signing table, its key names resolved.
struct SigningRule {
    SigningPattern pattern;
    std::vector<size_t> keys;  // indices into the key table, in the order the row names them
};

// The keys that sign mail whose author is localPart@domain. The most specific pattern that
// matches decides: the address itself, then its domain, then the nearest domain above it that
// lists its subdomains, then "*". Every row written with that pattern gives its keys, in table
// order, each key once. Domains and local parts are compared without regard to ASCII case.
// Empty when no row matches.
std::vector<size_t> KeysForAuthor(const std::vector<SigningRule>& rules, std::string_view localPart,
                                  std::string_view domain);

}  // namespace cvdk
