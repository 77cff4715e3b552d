// arc_sealer.h -- adds an ARC set to a message (RFC 8617 5.1): its results, signature and seal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dkim/arc_chain.h"
#include "dkim/signature_parse.h"
#include "dkim/verifier.h"

namespace cvdk {

struct ArcSealRequest {
    std::string domain;    // d= of the message signature and the seal
    std::string selector;  // s=
    SignatureAlgorithm algorithm = SignatureAlgorithm::kRsaSha256;  // or ed25519-sha256
    // The authserv-id whose Authentication-Results fields the new ARC-Authentication-Results
    // carries.
    std::string authservId;
    std::optional<int64_t> timestamp;  // t= of both signatures; none written when absent
    // The rules the chain already on the message is validated under, for the new seal's cv=.
    VerifyRules rules;
};

struct ArcSealOutcome {
    bool sealed = false;
    // The three new fields (ARC-Seal, ARC-Message-Signature, ARC-Authentication-Results, each
    // ending in CR LF), to be put in front of the message.
    std::string fields;
    int instance = 0;                          // of the new set
    ArcStatus chainStatus = ArcStatus::kNone;  // its cv=
    std::string refusal;                       // why nothing was sealed
};

// The results part of the new ARC-Authentication-Results (RFC 8617 4.1.1): the results of every
// Authentication-Results field of message whose authserv-id is authservId (ASCII case ignored),
// top to bottom, joined by "; ", unfolded; "none" when none has results. block is
// ReadHeaderBlock(message).
std::string ArcResultsFor(std::string_view message, const HeaderBlock& block,
                          std::string_view authservId);

// The chain status of the first arc= result in results (as ArcResultsFor joins them): none,
// pass or fail; nullopt when there is none, or it says something else (temperror, permerror).
std::optional<ArcStatus> ArcResultIn(std::string_view results);

// Seals message with the PEM private key privateKeyPem (RSA of at least 1024 bits for
// rsa-sha256, Ed25519 for ed25519-sha256). The new instance follows the newest one on the
// message. Its cv= is the arc= result of the authserv-id's Authentication-Results fields, which
// the hop wrote when the message arrived, before it changed the message (a list's subject tag
// or footer); without one, the status of the chain as the message stands (none when there is
// none), which the new ARC-Authentication-Results then records as arc=. Refused when the
// message reads more than one way or has no end of its header block, when the newest seal
// already says cv=fail (a failed chain is not sealed again), when the new instance would be over
// kMaxArcInstances, and for a key, domain or selector that cannot sign.
ArcSealOutcome SealMessage(const ArcSealRequest& request, std::string_view message,
                           const char* privateKeyPem);

}  // namespace cvdk
