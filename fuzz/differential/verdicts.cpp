// verdicts.cpp -- what our core and libopendkim said about one mutant, side by side.
#include "differential/verdicts.h"

namespace cvdk::fuzz {

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::set<std::string> OurPasses(const OurVerdicts& ours) {
    std::set<std::string> domains;
    for (const SignatureCheck& check : ours.checks) {
        if (check.verdict == VerifyPass) {
            domains.insert(LowerAscii(check.signature.domain));
        }
    }
    if (ours.report.verdict == VerifyPass) {
        domains.insert(LowerAscii(ours.report.domain));
    }
    return domains;
}

std::set<std::string> PeerPasses(const PeerVerdict& peer) {
    std::set<std::string> domains;
    for (const PeerSignature& signature : peer.signatures) {
        if (signature.passed) {
            domains.insert(LowerAscii(signature.domain));
        }
    }
    return domains;
}

std::vector<std::string> OurPassingSignatures(const OurVerdicts& ours, const std::string& domain) {
    std::vector<std::string> signatures;
    for (const SignatureCheck& check : ours.checks) {
        if (check.verdict == VerifyPass && LowerAscii(check.signature.domain) == domain) {
            signatures.push_back(check.signature.signature);
        }
    }
    // The exported engine checks the first field, which is the first check's too.
    if (ours.report.verdict == VerifyPass && LowerAscii(ours.report.domain) == domain &&
        !ours.checks.empty() && ours.checks.front().parsed) {
        signatures.push_back(ours.checks.front().signature.signature);
    }
    return signatures;
}

const char* ProblemName(SignatureProblem problem) {
    switch (problem) {
        case SignatureProblem::kNone:
            return "none";
        case SignatureProblem::kUnreadable:
            return "unreadable";
        case SignatureProblem::kManyAuthors:
            return "many authors";
        case SignatureProblem::kHeaderBlock:
            return "header block";
        case SignatureProblem::kWeakAlgorithm:
            return "weak algorithm";
        case SignatureProblem::kKeyLimits:
            return "key limits";
        case SignatureProblem::kExpired:
            return "expired";
        case SignatureProblem::kKeyUnavailable:
            return "key unavailable";
        case SignatureProblem::kKeyIdentity:
            return "key identity";
        case SignatureProblem::kKeyRevoked:
            return "key revoked";
        case SignatureProblem::kKeyUnusable:
            return "key unusable";
        case SignatureProblem::kKeyTooShort:
            return "key too short";
        case SignatureProblem::kBodyHash:
            return "body hash";
        case SignatureProblem::kSignature:
            return "signature";
        default:
            break;  // a problem the core gained since: its reason says what
    }
    return "other";
}

std::string DescribeVerdicts(const OurVerdicts& ours, const PeerVerdict& peer) {
    std::string lines;
    for (size_t index = 0; index < ours.checks.size(); ++index) {
        const SignatureCheck& check = ours.checks[index];
        lines += "ours #" + std::to_string(index) + ": ";
        if (check.parsed) {
            lines += "d=" + check.signature.domain + " s=" + check.signature.selector + " ";
        }
        lines += "verdict " + std::to_string(check.verdict) + " (" + ProblemName(check.problem) +
                 (check.reason.empty() ? "" : ": " + check.reason) + ")\n";
    }
    lines += "ours, first signature: verdict " + std::to_string(ours.report.verdict) +
             (ours.report.parsed ? " d=" + ours.report.domain : std::string()) + "\n";
    if (!peer.refusal.empty()) {
        lines += "libopendkim refused the message: " + peer.refusal + "\n";
    }
    for (const PeerSignature& signature : peer.signatures) {
        lines += "libopendkim: d=" + signature.domain + " s=" + signature.selector + " " +
                 (signature.passed ? "pass" : "fail (" + signature.reason + ")") + "\n";
    }
    return lines;
}

}  // namespace cvdk::fuzz
