// arc_chain.h -- the ARC sets of a message (RFC 8617), read and validated as one chain.
//
// A set is the ARC-Authentication-Results, ARC-Message-Signature and ARC-Seal fields of one
// instance i=1..50. The chain passes when its sets are complete and numbered 1..N without gaps
// or repeats, the seals carry cv=none at i=1 and cv=pass above, the newest message signature
// verifies, and every seal verifies over the ARC fields of its own and all older sets. The
// signatures are read with the DKIM tag-list reader and checked through the verifier's key
// lookup (CheckSignatureOver), so that ARC and DKIM share one reading of keys and fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/header_block.h"
#include "dkim/signature_parse.h"
#include "dkim/verifier.h"

namespace cvdk {

// Instances above this make the chain fail (RFC 8617 4.2.1).
constexpr int kMaxArcInstances = 50;

constexpr std::string_view kArcResultsField = "ARC-Authentication-Results";
constexpr std::string_view kArcSignatureField = "ARC-Message-Signature";
constexpr std::string_view kArcSealField = "ARC-Seal";

// The chain validation status, as an ARC-Seal's cv= and Authentication-Results' arc= write it.
enum class ArcStatus { kNone, kPass, kFail };

// "none", "pass" or "fail".
std::string_view ArcStatusName(ArcStatus status);

// The instance of an ARC field's value: the number of its i= tag, which in an
// ARC-Authentication-Results (firstTagOnly) must be its first, what follows being no tag list;
// nullopt when there is no such number. Numbers over kMaxArcInstances are read as they are.
std::optional<int> ArcInstanceOf(std::string_view fieldValue, bool firstTagOnly = true);

// An ARC-Message-Signature or ARC-Seal read into the verifier's record, or why it was refused.
struct ArcSignatureReading {
    std::optional<ParsedSignature> signature;
    int instance = 0;
    std::optional<ArcStatus> chainStatus;  // cv= of a seal
    std::string refusal;
};

// Reads the tag list of an ARC-Message-Signature (seal false) or ARC-Seal (seal true) field
// value. Both need i (a number), a (rsa-sha256, or ed25519-sha256 when acceptEd25519), b, d and
// s, d and s domain names, no tag twice. A message signature needs bh and h too, may have c
// (simple/simple when absent), and its h= must not name ARC-Seal. A seal needs cv (none, pass or
// fail) and must have no h=; its header form is always relaxed.
ArcSignatureReading ReadArcSignature(std::string_view fieldValue, bool seal, bool acceptEd25519);

// The three fields of one instance, as indices into the message's header block.
struct ArcSet {
    int instance = 0;
    size_t results = 0;
    size_t signature = 0;
    size_t seal = 0;
};

// The exact bytes an ARC-Seal signs (RFC 8617 5.1.1): for each set from i=1 up to sets.back(),
// its ARC-Authentication-Results, ARC-Message-Signature and ARC-Seal fields in the relaxed
// header form, each followed by CR LF, but the last seal, whose b= value is taken out and which
// has no CR LF after it. lastSeal, when not empty, stands for the newest set's seal field (one
// being made); otherwise it is read from block.
std::string ArcSealedBytes(std::string_view message, const HeaderBlock& block,
                           const std::vector<ArcSet>& sets, std::string_view lastResults = {},
                           std::string_view lastSignature = {}, std::string_view lastSeal = {});

// One set as validation found it.
struct ArcSetVerdict {
    int instance = 0;
    bool signatureChecked = false;  // its ARC-Message-Signature was checked (see ArcChecks)
    bool signaturePasses = false;   // its ARC-Message-Signature verified
    bool sealPasses = false;        // its ARC-Seal verified
    std::string reason;             // why either failed; empty when both passed
};

struct ArcValidation {
    ArcStatus status = ArcStatus::kNone;
    // The newest instance, 0 when the message has no ARC field.
    int newest = 0;
    // When the chain passes and every message signature was checked (ArcChecks::kEverySignature):
    // the oldest instance from which every message signature up to the newest verifies, or 0
    // when all of them do (RFC 8617 5.2, arc.oldest-pass). 0 when the older ones were not checked.
    int oldestPass = 0;
    std::string reason;               // why the chain failed; empty otherwise
    bool newestSealFailed = false;    // the newest seal itself says cv=fail
    std::vector<ArcSetVerdict> sets;  // oldest first; empty when the structure is broken
    std::vector<ArcSet> fields;       // where each set stands, oldest first (as verdicts)
};

// How much of a chain ValidateArcChain checks.
enum class ArcChecks {
    // The structure alone: newest, newestSealFailed, fields, and the reason when the sets do not
    // make a chain; no signature is checked and status stays kFail when there are ARC fields.
    kStructure,
    // What the chain's status needs (RFC 8617 5.2): the seals' cv= values, the newest message
    // signature and every seal. The older message signatures are left unchecked
    // (signatureChecked false), so oldestPass stays 0.
    kChainStatus,
    // The status and every message signature, for each set's verdict and oldestPass.
    kEverySignature,
};

// Validates the ARC chain of message (RFC 8617 5.2). Keys are looked up and applied as rules say
// (its minimumRsaBits and honourKeyLimits; Ed25519 when acceptEd25519). checks says how far: a
// receiver that writes arc= alone needs kChainStatus, one that reports arc.oldest-pass
// kEverySignature.
ArcValidation ValidateArcChain(std::string_view message, const VerifyRules& rules,
                               ArcChecks checks = ArcChecks::kChainStatus);

}  // namespace cvdk
