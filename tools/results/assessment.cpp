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

bool IsAuthorDomain(const SignatureCheck& check, std::string_view authorDomain) {
    return check.parsed && !authorDomain.empty() &&
           EqualsNoCase(check.signature.domain, authorDomain);
}

bool AnyEntry(const std::vector<DkimEntry>& entries, DkimResult result) {
    return std::any_of(entries.begin(), entries.end(),
                       [result](const DkimEntry& entry) { return entry.result == result; });
}

// The dkim-adsp entry for a message none of whose signatures passed.
std::optional<AdspEntry> PolicyEntry(std::string_view authorDomain,
                                     std::optional<int32_t> policyVerdict) {
    if (authorDomain.empty()) {
        return std::nullopt;
    }
    if (policyVerdict) {
        return AdspForPolicy(*policyVerdict);
    }
    return AdspEntry{AdspResult::kTempError, "not asked: the author domain's DNS failed for now"};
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

// Steps 2 to 5 of AssessMessage, for a message none of whose signatures passed.
void JudgeWithoutPass(Assessment& assessment) {
    const bool keyLater = AnyEntry(assessment.dkim, DkimResult::kTempError);
    const bool policyLater = assessment.adsp && assessment.adsp->result == AdspResult::kTempError;
    if (assessment.adsp && assessment.adsp->result == AdspResult::kFail) {
        assessment.summary = DkimResult::kPolicy;
        assessment.failure = true;
        assessment.temporary = keyLater;
        return;
    }
    for (const DkimEntry& entry : assessment.dkim) {
        if (entry.result == DkimResult::kFail || entry.result == DkimResult::kPolicy) {
            assessment.summary = entry.result;
            assessment.failure = true;
            assessment.temporary = keyLater;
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
    entry.comment = "verdict " + std::to_string(check.verdict);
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

AdspEntry AdspForPolicy(int32_t policyVerdict) {
    AdspEntry entry;
    entry.comment = "policy " + std::to_string(policyVerdict);
    switch (policyVerdict) {
        case VerifyNeutral:
            entry.result = AdspResult::kNone;
            break;
        case VerifyPolicyViolation:
            entry.result = AdspResult::kFail;
            break;
        case VerifyTempError:
            entry.result = AdspResult::kTempError;
            break;
        default:
            entry.result = AdspResult::kPermError;
            break;
    }
    return entry;
}

bool NeedsSigningPolicy(const std::vector<SignatureCheck>& checks, std::string_view authorDomain) {
    if (authorDomain.empty()) {
        return false;
    }
    for (const SignatureCheck& check : checks) {
        if (Passes(check)) {
            return false;
        }
        if (IsAuthorDomain(check, authorDomain) &&
            ResultForVerdict(check.verdict, true) == DkimResult::kTempError) {
            return false;
        }
    }
    return true;
}

Assessment AssessMessage(const std::vector<SignatureCheck>& checks, std::string_view authorDomain,
                         std::optional<int32_t> policyVerdict) {
    Assessment assessment;
    for (const SignatureCheck& check : checks) {
        assessment.dkim.push_back(EntryForCheck(check));
    }
    if (checks.empty()) {
        assessment.dkim.push_back(DkimEntry{});  // dkim=none
    }
    const bool authorPass = std::any_of(checks.begin(), checks.end(), [&](const auto& check) {
        return Passes(check) && IsAuthorDomain(check, authorDomain);
    });
    if (std::any_of(checks.begin(), checks.end(), Passes)) {
        if (authorPass) {
            assessment.adsp = AdspEntry{AdspResult::kPass, ""};
        }
        assessment.summary = DkimResult::kPass;
        return assessment;
    }
    assessment.adsp = PolicyEntry(authorDomain, policyVerdict);
    JudgeWithoutPass(assessment);
    return assessment;
}

Assessment AssessUnreadable(std::string reason) {
    Assessment assessment;
    DkimEntry entry;
    entry.result = DkimResult::kPermError;
    entry.reason = "not checked: " + reason;
    assessment.dkim.push_back(std::move(entry));
    assessment.summary = DkimResult::kPermError;
    assessment.failure = true;
    assessment.unreadable = std::move(reason);
    return assessment;
}

std::string LogDetail(const Assessment& assessment) {
    if (!assessment.unreadable.empty()) {
        return "reason=" + assessment.unreadable;
    }
    std::string results;
    std::string domains;
    std::string verdicts;
    for (const DkimEntry& entry : assessment.dkim) {
        const std::string separator = results.empty() ? "" : ",";
        results += separator + std::string(ResultName(entry.result));
        if (entry.comment.empty()) {
            continue;  // unsigned: nothing was checked
        }
        // Only what a log line can hold as it is; anything else was not a plain domain anyway.
        const bool plain =
            entry.parsed && std::all_of(entry.domain.begin(), entry.domain.end(),
                                        [](char c) { return c > ' ' && c < '\x7f'; });
        domains += separator + (plain && !entry.domain.empty() ? entry.domain : "-");
        verdicts += separator + entry.comment.substr(entry.comment.find(' ') + 1);
    }
    std::string detail = "dkim=" + results;
    if (!domains.empty()) {
        detail += " d=" + domains + " verdict=" + verdicts;
    }
    if (assessment.adsp) {
        detail += " adsp=" + std::string(ResultName(assessment.adsp->result));
        const std::string& comment = assessment.adsp->comment;
        if (comment.rfind("policy ", 0) == 0) {
            detail += " policy=" + comment.substr(7);
        }
    }
    return detail;
}

}  // namespace cvdk
