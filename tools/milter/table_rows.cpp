// table_rows.cpp -- the rows of the key table and the signing table, their key names resolved.
#include "table_rows.h"

#include <algorithm>
#include <utility>

#include "text/ascii.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

TableKey NewKey(std::string_view name, std::string_view domain, std::string_view selector,
                std::string_view keyFile) {
    TableKey key;
    key.name = name;
    key.domain = domain;
    key.selector = selector;
    key.keyFile = keyFile;
    return key;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string TableRows::AddKey(TableKey key) {
    if (!IsDomainName(key.domain)) {
        return "bad domain '" + key.domain + "'";
    }
    if (!IsDomainName(key.selector)) {
        return "bad selector '" + key.selector + "'";
    }
    if (!IsAbsolutePath(key.keyFile)) {
        return "key file '" + key.keyFile + "' is not an absolute path";
    }
    for (const TableKey& other : keys_) {
        if (!key.name.empty() && other.name == key.name) {
            return "a second key named '" + key.name + "'";
        }
        // One selector publishes one public key: a second private key under it cannot verify.
        if (EqualsNoCase(other.domain, key.domain) && EqualsNoCase(other.selector, key.selector)) {
            return "a second key for " + key.domain + " under selector " + key.selector;
        }
    }
    keys_.push_back(std::move(key));
    return "";
}

std::string TableRows::AddKeyLine(std::string_view domain, std::string_view selector,
                                  std::string_view keyFile, std::string where) {
    if (std::string wrong = AddKey(NewKey("", domain, selector, keyFile)); !wrong.empty()) {
        return wrong;
    }
    // AddKey took the domain, so the pattern is well formed.
    rules_.push_back(
        {*ParseSigningPattern("*@" + std::string(domain)), {}, keys_.size() - 1, std::move(where)});
    return "";
}

std::string TableRows::AddKeyRow(const std::vector<std::string_view>& row) {
    if (row.size() == 2) {
        const std::string_view keyText = row[1];
        const size_t first = keyText.find(':');
        const size_t second =
            first == std::string_view::npos ? first : keyText.find(':', first + 1);
        if (second == std::string_view::npos) {
            return "bad key '" + std::string(keyText) + "' (DOMAIN:SELECTOR:KEYFILE)";
        }
        return AddKey(NewKey(row[0], keyText.substr(0, first),
                             keyText.substr(first + 1, second - first - 1),
                             keyText.substr(second + 1)));
    }
    if (row.size() != 4) {
        return "a key-table row is NAME DOMAIN SELECTOR KEYFILE or NAME DOMAIN:SELECTOR:KEYFILE";
    }
    return AddKey(NewKey(row[0], row[1], row[2], row[3]));
}

std::string TableRows::AddSigningRow(const std::vector<std::string_view>& row, std::string where,
                                     bool wildcards) {
    if (row.size() < 2) {
        return "a signing-table row is PATTERN KEYNAME...";
    }
    const std::optional<SigningPattern> pattern =
        wildcards ? ParseWildcardPattern(row[0]) : ParseSigningPattern(row[0]);
    if (!pattern) {
        // Another milter's plain table takes a star only in these places too; elsewhere it would
        // match nothing there, so it is refused here rather than read as a wildcard.
        return "bad pattern '" + std::string(row[0]) +
               "' (user@DOMAIN, DOMAIN, .DOMAIN, user@.DOMAIN, user@*, *@DOMAIN, *@.DOMAIN or *; "
               "other stars need a refile: table)";
    }
    PendingRule rule{*pattern, {}, std::nullopt, std::move(where)};
    for (size_t at = 1; at < row.size(); ++at) {
        rule.keyNames.emplace_back(row[at]);
    }
    rules_.push_back(std::move(rule));
    return "";
}

std::string TableRows::Finish(std::vector<TableKey>& keys, std::vector<SigningRule>& rules) {
    rules.clear();
    for (const PendingRule& pending : rules_) {
        SigningRule rule{pending.pattern, {}};
        if (pending.keyIndex) {
            rule.keys.push_back(*pending.keyIndex);
        }
        for (const std::string& keyName : pending.keyNames) {
            const auto key = std::find_if(keys_.begin(), keys_.end(), [&](const TableKey& k) {
                return !k.name.empty() && k.name == keyName;
            });
            if (key == keys_.end()) {
                // Another milter's tables may give the signer (i=) after the key's name.
                const bool identity = keyName.find('@') != std::string::npos;
                return pending.where + ": no key named '" + keyName + "'" +
                       (identity ? " (a signer identity after the key name is not taken: no i= "
                                   "is written)"
                                 : "");
            }
            rule.keys.push_back(static_cast<size_t>(key - keys_.begin()));
        }
        rules.push_back(std::move(rule));
    }
    keys = std::move(keys_);
    return "";
}

}  // namespace cvdk
