// table_rows.h -- the rows of the key table and the signing table, their key names resolved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing_table.h"

namespace cvdk {

// Key and table files are read again at every reload, after the milter has left its start
// folder (it detaches into /), so a relative path would name another file then.
bool IsAbsolutePath(std::string_view path);

// Collects keys and signing rows as the configuration gives them, in any order: a row may name
// a key defined further down, or in a table file read later. Each Add returns what is wrong
// with the row, or an empty text; where says where a row stands, for the errors Finish finds.
class TableRows {
public:
    // "key DOMAIN SELECTOR KEYFILE": a key without a name that signs the mail of its domain.
    std::string AddKeyLine(std::string_view domain, std::string_view selector,
                           std::string_view keyFile, std::string where);
    // A key-table row: NAME DOMAIN SELECTOR KEYFILE, or NAME DOMAIN:SELECTOR:KEYFILE.
    std::string AddKeyRow(const std::vector<std::string_view>& row);
    // A signing-table row: PATTERN KEYNAME..., the pattern read by ParseWildcardPattern when
    // wildcards (a refile: table), else by ParseSigningPattern.
    std::string AddSigningRow(const std::vector<std::string_view>& row, std::string where,
                              bool wildcards = false);

    // Hands out the keys and the rules, the rows' names turned into key indices; fails with
    // "WHERE: no key named 'NAME'" for a name no key has.
    std::string Finish(std::vector<TableKey>& keys, std::vector<SigningRule>& rules);

private:
    struct PendingRule {
        SigningPattern pattern;
        std::vector<std::string> keyNames;
        std::optional<size_t> keyIndex;  // a key line's own key, which has no name
        std::string where;
    };
    std::string AddKey(TableKey key);

    std::vector<TableKey> keys_;
    std::vector<PendingRule> rules_;
};

}  // namespace cvdk
