// verdicts.h -- what our core and libopendkim said about one mutant, side by side.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "differential/opendkim_peer.h"
#include "dkim/verifier.h"

namespace cvdk::fuzz {

// The exported engine's verdict (VerifyMessage, as DKIM_Verify gives it) and the d= of the first
// field, from that field's check under the same rules; domain is set only when the field parsed.
struct ExportedVerdict {
    int32_t verdict = 0;
    bool parsed = false;
    std::string domain;
};

// Our core's view: every signature checked, and the exported engine's (the first one only).
struct OurVerdicts {
    std::vector<SignatureCheck> checks;
    ExportedVerdict report;
};

// The domains (lower case: d=BANK.EXAMPLE names the same key as d=bank.example) of the
// signatures each side passes.
std::set<std::string> OurPasses(const OurVerdicts& ours);
std::set<std::string> PeerPasses(const PeerVerdict& peer);

// The b= values (folding blanks removed) of our checks that pass for domain; the exported
// engine's pass counts as the first check's.
std::vector<std::string> OurPassingSignatures(const OurVerdicts& ours, const std::string& domain);

std::string LowerAscii(std::string text);

// A few words for a SignatureProblem.
const char* ProblemName(SignatureProblem problem);

// One line per signature and side: "ours #N: d=.. s=.. verdict V (problem: reason)", "ours, first
// signature: verdict V", "libopendkim: d=.. s=.. pass" or "... fail (reason)".
std::string DescribeVerdicts(const OurVerdicts& ours, const PeerVerdict& peer);

}  // namespace cvdk::fuzz
