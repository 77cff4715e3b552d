// auth_results.cpp -- maps verdicts to Authentication-Results and finds fields in our name.
#include "auth_results.h"

#include "cvdomainkeys.h"

namespace cvdk {
namespace {

bool IsFoldingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (size_t at = 0; at < left.size(); ++at) {
        if (LowerAscii(left[at]) != LowerAscii(right[at])) {
            return false;
        }
    }
    return true;
}

bool IsPlainName(std::string_view text) {
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return !text.empty();
}

std::string WithoutFoldingSpace(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (!IsFoldingSpace(c)) {
            kept.push_back(c);
        }
    }
    return kept;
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

SignatureIds ReadSignatureIds(std::string_view signatureValue) {
    SignatureIds ids;
    bool seenDomain = false;
    bool seenSelector = false;
    size_t at = 0;
    while (at < signatureValue.size()) {
        size_t end = signatureValue.find(';', at);
        if (end == std::string_view::npos) {
            end = signatureValue.size();
        }
        const std::string_view tag = signatureValue.substr(at, end - at);
        at = end + 1;
        const size_t equals = tag.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string name = WithoutFoldingSpace(tag.substr(0, equals));
        const std::string value = WithoutFoldingSpace(tag.substr(equals + 1));
        // The first of a repeated tag counts, as for the parser that verified it; when that one
        // is unusable here the field names none rather than a later one.
        if (name == "d" && !seenDomain) {
            seenDomain = true;
            ids.domain = IsPlainName(value) ? value : "";
        } else if (name == "s" && !seenSelector) {
            seenSelector = true;
            ids.selector = IsPlainName(value) ? value : "";
        }
    }
    return ids;
}

std::string BuildAuthResults(std::string_view authservId, int32_t verdict, bool isSigned,
                             const SignatureIds& ids) {
    std::string value(authservId);
    value += "; dkim=";
    value += ResultName(ResultForVerdict(verdict, isSigned));
    value += " (verdict " + std::to_string(verdict) + ")";
    if (isSigned && !ids.domain.empty()) {
        value += " header.d=" + ids.domain;
    }
    if (isSigned && !ids.selector.empty()) {
        value += " header.s=" + ids.selector;
    }
    return value;
}

bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId) {
    size_t at = 0;
    int depth = 0;
    while (at < fieldValue.size()) {
        const char c = fieldValue[at];
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '\\' && depth > 0) {
            ++at;
        } else if (depth == 0 && !IsFoldingSpace(c)) {
            break;
        }
        ++at;
    }
    size_t end = at;
    while (end < fieldValue.size() && !IsFoldingSpace(fieldValue[end]) && fieldValue[end] != ';' &&
           fieldValue[end] != '(') {
        ++end;
    }
    return end > at && EqualNoCase(fieldValue.substr(at, end - at), authservId);
}

}  // namespace cvdk
