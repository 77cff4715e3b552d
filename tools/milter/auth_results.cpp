// auth_results.cpp -- verdicts as Authentication-Results fields, and fields claiming our name.
#include "auth_results.h"

#include <utility>

#include "cvdomainkeys.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// RFC 2045's tspecials: the bytes that end a token.
constexpr std::string_view kTokenSpecials = "()<>@,;:\\\"/[]?=";
// RFC 5322's atext apart from letters and digits.
constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsTokenByte(char c) {
    return c > ' ' && c < '\x7f' && kTokenSpecials.find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
    for (char c : text) {
        if (!IsTokenByte(c)) {
            return false;
        }
    }
    return !text.empty();
}

// A dot-atom of RFC 5322: atext runs separated by single dots.
bool IsDotAtom(std::string_view text) {
    char previous = '.';
    for (char c : text) {
        const bool atext =
            IsAsciiLetterOrDigit(c) || kAtomSpecials.find(c) != std::string_view::npos;
        if (!atext && !(c == '.' && previous != '.')) {
            return false;
        }
        previous = c;
    }
    return !text.empty() && previous != '.';
}

// Labels of letters, digits, '-' and '_' separated by single dots.
bool IsDomainName(std::string_view text) {
    char previous = '.';
    for (char c : text) {
        const bool label = IsAsciiLetterOrDigit(c) || c == '-' || c == '_';
        if (!label && !(c == '.' && previous != '.')) {
            return false;
        }
        previous = c;
    }
    return !text.empty() && previous != '.';
}

// [local-part] "@" domain-name, the form RFC 8601 allows besides a value.
bool IsAddressForm(std::string_view text) {
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view localPart = text.substr(0, at);
    return (localPart.empty() || IsDotAtom(localPart)) && IsDomainName(text.substr(at + 1));
}

// Steps over folding white space and comments (nested, with quoted-pairs). False when a comment
// is not closed.
bool SkipCommentsAndSpace(std::string_view text, size_t& at) {
    int depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '\\' && depth > 0) {
            ++at;
        } else if (depth == 0 && !IsFoldingBlank(c)) {
            break;
        }
    }
    return depth == 0;
}

// The content of the quoted-string that starts at text[at], its quoted-pairs resolved; at moves
// past the closing quote. nullopt when the quote is not closed.
std::optional<std::string> ReadQuotedString(std::string_view text, size_t& at) {
    std::string content;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return content;
        }
        if (c == '\\' && at + 1 < text.size()) {
            ++at;
        }
        content.push_back(text[at]);
    }
    return std::nullopt;
}

// The authserv-id as a name to compare: surrounding blanks and trailing dots dropped ("example.
// org." is the same name as "example.org"; two dots are no name anyone may use for us either).
std::string_view ComparableName(std::string_view name) {
    while (!name.empty() && IsFoldingBlank(name.front())) {
        name.remove_prefix(1);
    }
    while (!name.empty() && (IsFoldingBlank(name.back()) || name.back() == '.')) {
        name.remove_suffix(1);
    }
    return name;
}

}  // namespace

std::string_view ResultName(DkimResult result) {
    switch (result) {
        case DkimResult::kNone:
            return "none";
        case DkimResult::kPass:
            return "pass";
        case DkimResult::kFail:
            return "fail";
        case DkimResult::kPolicy:
            return "policy";
        case DkimResult::kNeutral:
            return "neutral";
        case DkimResult::kTempError:
            return "temperror";
        case DkimResult::kPermError:
            return "permerror";
    }
    return "permerror";
}

DkimResult ResultForVerdict(int32_t verdict, bool isSigned) {
    switch (verdict) {
        case VerifyPass:
            return DkimResult::kPass;
        case VerifyNeutral:
            return isSigned ? DkimResult::kNeutral : DkimResult::kNone;
        // The signature was checked and did not hold: the data, the key's scope or the key's
        // withdrawal by its owner speak against the message.
        case VerifyIdentityMismatch:
        case VerifyKeyRevoked:
        case VerifyBodyHashMismatch:
        case VerifyBadSignature:
            return DkimResult::kFail;
        case VerifyPolicyViolation:
            return DkimResult::kPolicy;
        // Trying again later may give an answer: DNS did not, or memory ran out.
        case VerifyTempError:
        case VerifyNoKeyText:
            return DkimResult::kTempError;
        // The signature cannot be checked at all: malformed, no key published, not found.
        case VerifyUnusable:
        case VerifyPermError:
        case VerifyNoSignatureField:
            return DkimResult::kPermError;
        default:
            return DkimResult::kPermError;
    }
}

Assessment AssessVerdicts(int32_t verdict, bool isSigned, std::optional<int32_t> policyVerdict) {
    Assessment assessment;
    assessment.verdict = verdict;
    assessment.result = ResultForVerdict(verdict, isSigned);
    if (!isSigned || verdict == VerifyPass || !policyVerdict) {
        return assessment;
    }
    if (*policyVerdict == VerifyPolicyViolation) {
        // A key that could not be fetched for now may still verify: refuse for now, not for good.
        assessment.temporary = assessment.result == DkimResult::kTempError;
        assessment.result = DkimResult::kPolicy;
        assessment.policyVerdict = policyVerdict;
    } else if (*policyVerdict == VerifyTempError && assessment.result != DkimResult::kFail) {
        // A policy not read yet may want the signature that did not verify.
        assessment.result = DkimResult::kTempError;
        assessment.policyVerdict = policyVerdict;
    }
    return assessment;
}

Assessment AssessUnreadable(std::string reason) {
    Assessment assessment;
    assessment.result = DkimResult::kPermError;
    assessment.unreadable = std::move(reason);
    return assessment;
}

bool IsFailure(const Assessment& assessment) {
    return assessment.result == DkimResult::kFail || assessment.result == DkimResult::kPolicy ||
           !assessment.unreadable.empty();
}

std::string ResultComment(const Assessment& assessment) {
    if (!assessment.unreadable.empty()) {
        return "not checked: " + assessment.unreadable;
    }
    std::string comment = "verdict " + std::to_string(assessment.verdict);
    if (assessment.policyVerdict) {
        comment += "; policy " + std::to_string(*assessment.policyVerdict);
    }
    return comment;
}

std::optional<std::string> PropertyValue(std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    if (IsToken(value) || IsAddressForm(value)) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (char c : value) {
        if (c < ' ' || c > '~') {
            return std::nullopt;
        }
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string BuildAuthResults(std::string_view authservId, const Assessment& assessment,
                             const VerifyReport& signature) {
    std::string value(authservId);
    value += "; dkim=";
    value += ResultName(assessment.result);
    value += " (" + ResultComment(assessment) + ")";
    if (!signature.isSigned || !signature.parsed) {
        return value;
    }
    const std::pair<const char*, const std::string*> properties[] = {
        {"header.d", &signature.domain},
        {"header.s", &signature.selector},
        {"header.i", &signature.identity},
        {"header.a", &signature.algorithm},
    };
    for (const auto& [name, text] : properties) {
        if (const std::optional<std::string> property = PropertyValue(*text)) {
            value += std::string(" ") + name + "=" + *property;
        }
    }
    return value;
}

bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId) {
    size_t at = 0;
    if (!SkipCommentsAndSpace(fieldValue, at)) {
        return true;
    }
    std::string name;
    if (at < fieldValue.size() && fieldValue[at] == '"') {
        std::optional<std::string> quoted = ReadQuotedString(fieldValue, at);
        if (!quoted) {
            return true;
        }
        name = std::move(*quoted);
    } else {
        const size_t start = at;
        while (at < fieldValue.size() && IsTokenByte(fieldValue[at])) {
            ++at;
        }
        name = fieldValue.substr(start, at - start);
    }
    // The name must end where the field's grammar lets it: at white space, a comment, the ';'
    // before the results, or the end.
    if (at < fieldValue.size() && !IsFoldingBlank(fieldValue[at]) && fieldValue[at] != '(' &&
        fieldValue[at] != ';') {
        return true;
    }
    const std::string_view comparable = ComparableName(name);
    return comparable.empty() || EqualsNoCase(comparable, ComparableName(authservId));
}

}  // namespace cvdk
