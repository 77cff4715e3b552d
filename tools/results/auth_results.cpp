// auth_results.cpp -- results as Authentication-Results fields, and fields claiming our name.
#include "auth_results.h"

#include <algorithm>
#include <utility>

#include "text/ascii.h"
#include "text/authserv_id.h"
#include "text/domain_name.h"
#include "text/mail_syntax.h"

namespace cvdk {
namespace {

// [local-part] "@" domain-name, the form RFC 8601 allows besides a value.
bool IsAddressForm(std::string_view text) {
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view localPart = text.substr(0, at);
    return (localPart.empty() || IsDotAtom(localPart)) && IsDomainName(text.substr(at + 1));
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

std::string_view ResultName(AuthorPolicyResult result) {
    switch (result) {
        case AuthorPolicyResult::kNone:
            return "none";
        case AuthorPolicyResult::kFail:
            return "fail";
        case AuthorPolicyResult::kTempError:
            return "temperror";
        case AuthorPolicyResult::kPermError:
            return "permerror";
    }
    return "permerror";
}

std::vector<std::string> SignaturePrefixes(const std::vector<std::string>& signatures) {
    constexpr size_t kShortest = 8;
    std::vector<std::string> prefixes;
    prefixes.reserve(signatures.size());
    for (const std::string& signature : signatures) {
        size_t length = std::min(kShortest, signature.size());
        for (const std::string& other : signatures) {
            if (other == signature) {
                continue;  // itself, or a copy: nothing tells them apart
            }
            size_t common = 0;
            while (common < signature.size() && common < other.size() &&
                   signature[common] == other[common]) {
                ++common;
            }
            length = std::max(length, std::min(common + 1, signature.size()));
        }
        prefixes.push_back(signature.substr(0, length));
    }
    return prefixes;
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

std::vector<std::string> ResultTexts(const std::vector<DkimEntry>& dkim,
                                     const std::optional<AuthorPolicyEntry>& authorPolicy) {
    std::vector<std::string> signatures;
    for (const DkimEntry& entry : dkim) {
        signatures.push_back(entry.parsed ? entry.signature : "");
    }
    const std::vector<std::string> prefixes = SignaturePrefixes(signatures);
    // The first result carries it (unsigned mail has its dkim=none), in its one comment: readers
    // that know only the registered properties refuse a whole field with one of ours, and some
    // read no second comment in a row.
    std::string policy;
    if (authorPolicy) {
        policy = "author policy " + std::string(ResultName(authorPolicy->result));
        if (!authorPolicy->comment.empty()) {
            policy += ": " + authorPolicy->comment;
        }
    }
    std::vector<std::string> texts;
    for (size_t index = 0; index < dkim.size(); ++index) {
        const DkimEntry& entry = dkim[index];
        std::string comment = entry.comment;
        if (index == 0 && !policy.empty()) {
            comment += (comment.empty() ? "" : ", ") + policy;
        }
        const std::string commentText = comment.empty() ? "" : " (" + comment + ")";
        // A pass speaks for its header.d: without a domain name there, it is written as none.
        if (entry.result == DkimResult::kPass && !(entry.parsed && IsDomainName(entry.domain))) {
            texts.push_back("dkim=permerror" +
                            (index == 0 && !policy.empty() ? " (" + policy + ")" : std::string()) +
                            " reason=\"no domain name in d=\"");
            continue;
        }
        std::string text = "dkim=";
        text += ResultName(entry.result);
        text += commentText;
        if (const std::optional<std::string> reason = PropertyValue(entry.reason)) {
            text += " reason=" + *reason;
        }
        if (entry.parsed) {
            const std::pair<const char*, const std::string*> properties[] = {
                {"header.d", &entry.domain},    {"header.s", &entry.selector},
                {"header.i", &entry.identity},  {"header.a", &entry.algorithm},
                {"header.b", &prefixes[index]},
            };
            for (const auto& [name, value] : properties) {
                if (const std::optional<std::string> property = PropertyValue(*value)) {
                    text += std::string(" ") + name + "=" + *property;
                }
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string ArcResultText(const ArcEntry& arc) {
    std::string text = "arc=" + std::string(ArcStatusName(arc.status));
    // A comment holds no parenthesis or backslash of its own, nor a control or 8-bit byte.
    std::string comment;
    for (char c : arc.comment) {
        if (c >= ' ' && c <= '~' && c != '(' && c != ')' && c != '\\') {
            comment.push_back(c);
        }
    }
    if (!comment.empty()) {
        text += " (" + comment + ")";
    }
    if (arc.status == ArcStatus::kPass) {
        text += " header.oldest-pass=" + std::to_string(arc.oldestPass);
    }
    // An IPv6 address is no token (its colons): it stands quoted.
    if (const std::optional<std::string> ip = PropertyValue(arc.remoteIp)) {
        text += " smtp.remote-ip=" + *ip;
    }
    return text;
}

std::string BuildAuthResults(std::string_view authservId, const std::vector<DkimEntry>& dkim,
                             const std::optional<AuthorPolicyEntry>& authorPolicy,
                             const std::optional<ArcEntry>& arc) {
    std::string value(authservId);
    for (const std::string& text : ResultTexts(dkim, authorPolicy)) {
        value += "; " + text;
    }
    if (arc) {
        value += "; " + ArcResultText(*arc);
    }
    return value;
}

bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId) {
    const AuthservIdReading reading = ReadAuthservId(fieldValue);
    // A start that cannot be read, or no name at all, counts as claiming it.
    return !reading.name || ComparableAuthservId(*reading.name).empty() ||
           IsAuthservId(*reading.name, authservId);
}

}  // namespace cvdk
