// assessment.cpp -- what the checks of every signature and the author's policy make of a message.
#include "assessment.h"

#include <algorithm>
#include <utility>

#include "cvdomainkeys.h"
#include "dkim/signature_parse.h"
#include "text/ascii.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

// A signature that verified and leaves nothing of the body unsigned: the one kind of check that
// lets a message pass.
bool Passes(const SignatureCheck& check) {
    return check.verdict == VerifyPass && !check.bodyBeyondLimit;
}

bool SpeaksForAuthor(const SignatureCheck& check, std::string_view authorDomain) {
    return check.parsed && SignsForAuthor(check.signature.domain, authorDomain);
}

bool AnyEntry(const std::vector<DkimEntry>& entries, DkimResult result) {
    return std::any_of(entries.begin(), entries.end(),
                       [result](const DkimEntry& entry) { return entry.result == result; });
}

// "2048-bit rsa key", from the key the verifier read; empty when it read none.
std::string KeyComment(const SignatureCheck& check) {
    if (!check.parsed || check.keyBits <= 0) {
        return "";
    }
    const bool ed25519 = check.signature.algorithm == SignatureAlgorithm::kEd25519Sha256;
    return std::to_string(check.keyBits) + "-bit " + (ed25519 ? "ed25519" : "rsa") + " key";
}

// The parser's reason for refusing a field, with what it quotes of the field kept only when it
// is a plain word: the rest is the sender's text, and a reader that scans the result loosely
// must not find "header.d=bank.example" inside a reason.
std::string RefusalReason(std::string_view refusal) {
    for (std::string_view quoting : {"tag named twice: ", "unsupported algorithm "}) {
        if (refusal.substr(0, quoting.size()) != quoting) {
            continue;
        }
        const std::string_view alone = quoting.substr(0, quoting.find_last_not_of(": ") + 1);
        const std::string_view quoted = refusal.substr(quoting.size());
        // A plain word is made of a label's bytes, as tag names and algorithm names are.
        const bool plain = !quoted.empty() && quoted.size() <= 32 &&
                           std::all_of(quoted.begin(), quoted.end(), IsLabelByte);
        return std::string(plain ? refusal : alone);
    }
    return std::string(refusal);
}

// Steps 2 to 7 of AssessMessage, for a message no signature of the author domain passed.
void JudgeWithoutAuthorPass(Assessment& assessment, bool otherPass) {
    const bool keyLater = AnyEntry(assessment.dkim, DkimResult::kTempError);
    const std::optional<AuthorPolicyResult> policy =
        assessment.authorPolicy ? std::optional(assessment.authorPolicy->result) : std::nullopt;
    if (policy == AuthorPolicyResult::kFail) {
        assessment.summary = DkimResult::kPolicy;
        assessment.policyFailure = true;
        return;  // no other key can help: only the author's own signature meets the policy
    }
    const bool policyLater = policy == AuthorPolicyResult::kTempError;
    if (otherPass) {
        assessment.summary = policyLater ? DkimResult::kTempError : DkimResult::kPass;
        assessment.temporary = policyLater;
        return;
    }
    for (const DkimEntry& entry : assessment.dkim) {
        if (entry.result == DkimResult::kFail || entry.result == DkimResult::kPolicy) {
            assessment.summary = entry.result;
            assessment.signatureFailure = true;
            assessment.temporary = keyLater || policyLater;
            return;
        }
    }
    if (keyLater || policyLater) {
        assessment.summary = DkimResult::kTempError;
        assessment.temporary = true;
        return;
    }
    for (DkimResult result : {DkimResult::kNeutral, DkimResult::kPermError}) {
        if (AnyEntry(assessment.dkim, result)) {
            assessment.summary = result;
            return;
        }
    }
    assessment.summary = DkimResult::kNone;
}

}  // namespace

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
        // The signature cannot be checked at all: malformed, expired, no key published.
        case VerifyUnusable:
        case VerifyPermError:
        case VerifyNoSignatureField:
            return DkimResult::kPermError;
        default:
            return DkimResult::kPermError;
    }
}

DkimEntry EntryForCheck(const SignatureCheck& check) {
    DkimEntry entry;
    entry.result = ResultForVerdict(check.verdict, true);
    entry.comment = KeyComment(check);
    entry.reason =
        check.problem == SignatureProblem::kUnreadable ? RefusalReason(check.reason) : check.reason;
    if (check.problem == SignatureProblem::kKeyTooShort) {
        entry.result = DkimResult::kPolicy;  // it would verify, but anyone may forge under it
    } else if (check.problem == SignatureProblem::kWeakAlgorithm) {
        entry.result = DkimResult::kPolicy;  // refused by the rules: SHA-1 is too weak (RFC 8301)
    } else if (check.verdict == VerifyPass && check.bodyBeyondLimit) {
        // Whatever follows the l= length could have been added by anyone.
        entry.result = DkimResult::kPolicy;
        entry.reason = "content past l= is not signed";
    } else if (check.testingKey && check.verdict == VerifyNeutral) {
        entry.reason = "key in testing (t=y)" + (check.reason.empty() ? "" : ": " + check.reason);
    }
    if (check.parsed) {
        entry.parsed = true;
        entry.domain = check.signature.domain;
        entry.selector = check.signature.selector;
        entry.identity = check.signature.identity;
        entry.algorithm = AlgorithmName(check.signature.algorithm);
        entry.signature = check.signature.signature;
    }
    return entry;
}

AuthorPolicyEntry AuthorPolicyForVerdict(int32_t policyVerdict) {
    switch (policyVerdict) {
        case VerifyNeutral:
            return {AuthorPolicyResult::kNone, ""};
        case VerifyPolicyViolation:
            return {AuthorPolicyResult::kFail, "the domain signs all its mail"};
        // Also when it was not asked because the author domain's key lookup had just failed.
        case VerifyTempError:
            return {AuthorPolicyResult::kTempError, "the author domain's DNS failed for now"};
        case VerifyPermError:
            return {AuthorPolicyResult::kPermError, "the user policy record it names is missing"};
        default:
            return {AuthorPolicyResult::kPermError, ""};
    }
}

bool SignsForAuthor(std::string_view signingDomain, std::string_view authorDomain) {
    while (!signingDomain.empty() && signingDomain.back() == '.') {
        signingDomain.remove_suffix(1);
    }
    while (!authorDomain.empty() && authorDomain.back() == '.') {
        authorDomain.remove_suffix(1);
    }
    if (signingDomain.empty() || authorDomain.empty()) {
        return false;
    }
    if (EqualsNoCase(signingDomain, authorDomain)) {
        return true;
    }
    if (signingDomain.find('.') == std::string_view::npos ||
        authorDomain.size() <= signingDomain.size() + 1) {
        return false;
    }
    const size_t dot = authorDomain.size() - signingDomain.size() - 1;
    return authorDomain[dot] == '.' && EqualsNoCase(authorDomain.substr(dot + 1), signingDomain);
}

bool AuthorSignaturePasses(const std::vector<SignatureCheck>& checks,
                           std::string_view authorDomain) {
    return std::any_of(checks.begin(), checks.end(), [&](const SignatureCheck& check) {
        return Passes(check) && SpeaksForAuthor(check, authorDomain);
    });
}

bool NeedsSigningPolicy(const std::vector<SignatureCheck>& checks, std::string_view authorDomain) {
    if (authorDomain.empty()) {
        return false;
    }
    for (const SignatureCheck& check : checks) {
        if (Passes(check) && SpeaksForAuthor(check, authorDomain)) {
            return false;
        }
        if (SpeaksForAuthor(check, authorDomain) &&
            ResultForVerdict(check.verdict, true) == DkimResult::kTempError) {
            return false;
        }
    }
    return true;
}

Assessment AssessMessage(const std::vector<SignatureCheck>& checks, std::string_view authorDomain,
                         std::optional<int32_t> policyVerdict) {
    Assessment assessment;
    assessment.authorDomain = authorDomain;
    for (const SignatureCheck& check : checks) {
        assessment.dkim.push_back(EntryForCheck(check));
        assessment.verdicts.push_back(check.verdict);
    }
    if (checks.empty()) {
        assessment.dkim.push_back(DkimEntry{});  // dkim=none
    }
    if (AuthorSignaturePasses(checks, authorDomain)) {
        assessment.summary = DkimResult::kPass;
        return assessment;
    }
    if (policyVerdict) {
        assessment.policyVerdict = policyVerdict;
        assessment.authorPolicy = AuthorPolicyForVerdict(*policyVerdict);
    }
    JudgeWithoutAuthorPass(assessment, std::any_of(checks.begin(), checks.end(), Passes));
    return assessment;
}

Assessment AssessUnreadable(std::string reason) {
    Assessment assessment;
    DkimEntry entry;
    entry.result = DkimResult::kPermError;
    entry.reason = "not checked: " + reason;
    assessment.dkim.push_back(std::move(entry));
    assessment.summary = DkimResult::kPermError;
    assessment.policyFailure = true;
    assessment.unreadable = std::move(reason);
    return assessment;
}

std::string LogDetail(const Assessment& assessment) {
    if (!assessment.unreadable.empty()) {
        return "author=- reason=" + assessment.unreadable;
    }
    // Only what a log line can hold as it is; anything else was not a plain domain anyway.
    const auto plain = [](const std::string& domain) {
        return !domain.empty() && std::all_of(domain.begin(), domain.end(),
                                              [](char c) { return c > ' ' && c < '\x7f'; });
    };
    std::string results;
    std::string domains;
    std::string verdicts;
    for (size_t index = 0; index < assessment.dkim.size(); ++index) {
        const DkimEntry& entry = assessment.dkim[index];
        const std::string separator = results.empty() ? "" : ",";
        results += separator + std::string(ResultName(entry.result));
        if (index >= assessment.verdicts.size()) {
            continue;  // unsigned: nothing was checked
        }
        domains += separator + (entry.parsed && plain(entry.domain) ? entry.domain : "-");
        verdicts += separator + std::to_string(assessment.verdicts[index]);
    }
    std::string detail =
        "author=" + (plain(assessment.authorDomain) ? assessment.authorDomain : "-") +
        " dkim=" + results;
    if (!domains.empty()) {
        detail += " d=" + domains + " verdict=" + verdicts;
    }
    if (assessment.authorPolicy) {
        detail += " author-policy=" + std::string(ResultName(assessment.authorPolicy->result));
    }
    if (assessment.policyVerdict) {
        detail += " policy=" + std::to_string(*assessment.policyVerdict);
    }
    return detail;
}

}  // namespace cvdk
