// request_text.cpp -- the tagged request text cvdk writes and the reply tags it reads back.
#include "request_text.h"

#include <charconv>

#include "cvdomainkeys.h"

namespace cvdk {
namespace {

struct VerdictName {
    int32_t verdict;
    const char* name;
    const char* meaning;
};

const VerdictName kVerdictNames[] = {
    {VerifyPolicyViolation, "VerifyPolicyViolation",
     "the message is unsigned, but the sender's policy wants a signature"},
    {VerifyNoSignatureField, "VerifyNoSignatureField",
     "the DKIM-Signature field could not be taken out"},
    {VerifyNoKeyText, "VerifyNoKeyText", "the key lookup gave no text at all"},
    {VerifyBadSignature, "VerifyBadSignature", "the signature does not verify under the key"},
    {VerifyBodyHashMismatch, "VerifyBodyHashMismatch", "the body hash differs"},
    {VerifyKeyRevoked, "VerifyKeyRevoked", "the key record has no p= value, or an empty one"},
    {VerifyIdentityMismatch, "VerifyIdentityMismatch",
     "the key's g= pattern does not admit the identity"},
    {VerifyPermError, "VerifyPermError", "no key record (or no user policy record)"},
    {VerifyTempError, "VerifyTempError", "a DNS lookup failed temporarily"},
    {VerifyUnusable, "VerifyUnusable", "malformed signature field, or undecodable b= or p= value"},
    {VerifyPass, "VerifyPass", "the signature verifies"},
    {VerifyNeutral, "VerifyNeutral",
     "no verdict: unsigned without an objecting policy, or a key in testing"},
};

constexpr std::string_view kResultOpen = "<RESULT>";
constexpr std::string_view kResultClose = "</RESULT>";

}  // namespace

bool CanPassInRequest(std::string_view value) {
    return value.find_first_of("<>") == std::string_view::npos;
}

void AppendParameter(std::string& request, std::string_view marker, std::string_view value) {
    request += '<';
    request += marker;
    request += '>';
    request += value;
    request += "</";
    request += marker;
    request += '>';
}

bool HasSignature(std::string_view reply) {
    return reply.find("<SIGNATURE>") != std::string_view::npos;
}

std::optional<int32_t> ParseResult(std::string_view reply) {
    const size_t open = reply.find(kResultOpen);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = reply.data() + open + kResultOpen.size();
    const char* last = reply.data() + reply.size();
    int32_t verdict = 0;
    const auto [end, error] = std::from_chars(first, last, verdict);
    if (error != std::errc() || std::string_view(end, last - end).rfind(kResultClose, 0) != 0) {
        return std::nullopt;
    }
    return verdict;
}

std::string DescribeVerdict(int32_t verdict) {
    std::string text = std::to_string(verdict);
    for (const VerdictName& entry : kVerdictNames) {
        if (entry.verdict == verdict) {
            return text + " " + entry.name + ": " + entry.meaning;
        }
    }
    return text + ": not a verdict this host knows";
}

}  // namespace cvdk
