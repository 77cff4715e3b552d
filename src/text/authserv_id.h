// authserv_id.h -- the opening of an Authentication-Results value: whose results they are.
//
// The one reading of an authserv-id (RFC 8601 2.2), header-only so that the milter's removal of
// fields claiming our name and the ARC sealer's collection of our own results read it alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/mail_syntax.h"

namespace cvdk {

struct AuthservIdReading {
    // The authserv-id, a quoted-string's content with its quoted-pairs resolved; nullopt when
    // the start cannot be read: an unclosed comment or quote, or a name run into other text.
    std::optional<std::string> name;
    size_t end = 0;  // the first byte after the name
};

// Reads the authserv-id at the start of fieldValue: past leading comments and folding white
// space, a token or a quoted-string, which must end at white space, a comment, the ';' before
// the results, or the value's end.
inline AuthservIdReading ReadAuthservId(std::string_view fieldValue) {
    AuthservIdReading reading;
    size_t at = 0;
    while (at < fieldValue.size() && (IsFoldingBlank(fieldValue[at]) || fieldValue[at] == '(')) {
        if (fieldValue[at] == '(' && !SkipComment(fieldValue, at)) {
            return reading;
        }
        if (at < fieldValue.size() && IsFoldingBlank(fieldValue[at])) {
            ++at;
        }
    }
    std::string name;
    if (at < fieldValue.size() && fieldValue[at] == '"') {
        for (++at;; ++at) {
            if (at >= fieldValue.size()) {
                return reading;  // the quote is not closed
            }
            if (fieldValue[at] == '"') {
                ++at;
                break;
            }
            if (fieldValue[at] == '\\' && at + 1 < fieldValue.size()) {
                ++at;
            }
            name.push_back(fieldValue[at]);
        }
    } else {
        const size_t start = at;
        while (at < fieldValue.size() && IsTokenByte(fieldValue[at])) {
            ++at;
        }
        name = fieldValue.substr(start, at - start);
    }
    if (at < fieldValue.size() && !IsFoldingBlank(fieldValue[at]) && fieldValue[at] != '(' &&
        fieldValue[at] != ';') {
        return reading;
    }
    reading.name = std::move(name);
    reading.end = at;
    return reading;
}

// The authserv-id as a name to compare: surrounding blanks and trailing dots dropped ("example.
// org." is the same name as "example.org"; two dots are no name anyone may use for us either).
inline std::string_view ComparableAuthservId(std::string_view name) {
    while (!name.empty() && IsFoldingBlank(name.front())) {
        name.remove_prefix(1);
    }
    while (!name.empty() && (IsFoldingBlank(name.back()) || name.back() == '.')) {
        name.remove_suffix(1);
    }
    return name;
}

// Whether name, read by ReadAuthservId, is authservId: compared as ComparableAuthservId gives
// them, ASCII case ignored. An empty name is nobody's.
inline bool IsAuthservId(std::string_view name, std::string_view authservId) {
    const std::string_view comparable = ComparableAuthservId(name);
    return !comparable.empty() && EqualsNoCase(comparable, ComparableAuthservId(authservId));
}

}  // namespace cvdk
