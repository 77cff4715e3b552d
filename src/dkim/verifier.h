// verifier.h -- the verification engine behind DKIM_Verify, and every signature checked for hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dkim/body_hash.h"
#include "dkim/header_block.h"
#include "dkim/signature_parse.h"
#include "dns/txt_lookup.h"

namespace cvdk {

// The verdict for message, a NUL-terminated CR LF text: its first DKIM-Signature field before
// the body checked against the key record in DNS, or, when it has none, the signing policy
// records of domain and sender. A null message is VerifyUnusable; a null domain or sender counts
// as empty. A host that wants the field's values as well takes CheckEverySignature(message,
// VerifyRules{}, 1): the same check of the same field, under DKIM_Verify's rules.
int32_t VerifyMessage(const char* message, const char* domain, const char* sender);

// The signing policy's verdict for an unsigned message of sender in domain: VerifyNeutral when
// no policy objects, VerifyPolicyViolation when it wants mail signed, VerifyTempError or
// VerifyPermError when a record could not be read.
int32_t CheckSigningPolicy(std::string_view domain, std::string_view sender);

// What a host may accept beyond the rules of DKIM_Verify.
struct VerifyRules {
    bool acceptEd25519 = false;  // a=ed25519-sha256 with a k=ed25519 key record (RFC 8463)
    // A signature whose x= lies before now less the allowance, whose t= lies after now and the
    // allowance, or whose x= is not after its t= fails.
    bool checkExpiry = false;
    int64_t now = 0;             // seconds since 1970
    int64_t clockAllowance = 0;  // seconds the signer's clock may be ahead of ours
    // The key record's own limits (RFC 6376 3.6.1): h= (the hashes it allows), k= (its key type,
    // against a=) and t=s (an i= in a subdomain of d= is refused).
    bool honourKeyLimits = false;
    // rsa-sha1 may pass. RFC 8301 3.1 says verifiers must not take it as valid; hosts that still
    // must accept it say so (the core's own default keeps what DKIM_Verify does).
    bool acceptRsaSha1 = true;
    // RSA keys under this many bits give kKeyTooShort, as those under 1024 always do: a host's
    // floor for keys anyone could factor soon.
    int minimumRsaBits = 1024;
};

// Why one signature did not pass, beyond its verdict.
enum class SignatureProblem {
    kNone,
    kUnreadable,      // the field was refused by the parser (reason says why)
    kManyAuthors,     // the message has no From field, or more than one
    kHeaderBlock,     // the message reads more than one way (a CR or LF outside a CR LF, a
                      // line in the header block that is no field)
    kWeakAlgorithm,   // rsa-sha1 where the rules do not accept it
    kKeyLimits,       // the key record's h=, k= or t=s does not allow this signature
    kExpired,         // x= has passed, or t= is to come (only with checkExpiry)
    kKeyUnavailable,  // no key record, or the lookup failed (the verdict tells which)
    kKeyIdentity,     // the key's g= does not admit i=
    kKeyRevoked,      // empty or missing p=
    kKeyUnusable,     // p= is no key of the algorithm's type
    kKeyTooShort,     // an RSA key under 1024 bits or minimumRsaBits (keyBits holds its size)
    kBodyHash,        // the body hash differs from bh=
    kSignatureText,   // b= is not base64
    kSignature,       // the signature does not verify under the key
};

// One DKIM-Signature field, checked.
struct SignatureCheck {
    int32_t verdict = 0;  // as DKIM_Verify would give it for this field alone
    SignatureProblem problem = SignatureProblem::kNone;
    std::string reason;            // a few words on the problem; empty on pass
    bool parsed = false;           // signature below holds the field's values
    ParsedSignature signature;     // as read by the parser
    int keyBits = 0;               // the key's size, when one was read
    bool testingKey = false;       // the key record says t=y: a failure reads as VerifyNeutral
    bool bodyBeyondLimit = false;  // l= leaves part of the body unsigned
};

// Checks the DKIM-Signature fields of message's header block, top to bottom, at most
// maxSignatures of them, each on its own: a failing one does not spoil another.
std::vector<SignatureCheck> CheckEverySignature(std::string_view message, const VerifyRules& rules,
                                                size_t maxSignatures);

// The key record lookups made while one message's signatures are checked, so that signatures
// that name the same key (the sets of an ARC chain, sealed hop after hop by one domain) ask DNS
// once, and all of them see the same answer; and the body digests made meanwhile, so that the
// message signatures of a chain, which most often hash the body alike, hash it once. For one
// thread and one message.
class KeyLookups {
public:
    // The TXT records of name: asked for on first sight, then kept; nullopt when memory ran out
    // on the way.
    const std::optional<TxtRecords>& Lookup(const std::string& name);

    // DigestCanonicalBody(body, relaxed, limit, kind), made on first asking, then kept: body is
    // the message's, the same for every call on this object.
    const std::optional<BodyDigest>& BodyDigestOf(std::string_view body, bool relaxed,
                                                  int64_t limit, DigestKind kind);

    // ReadHeaderBlock(message), made on first asking, then kept: message is the same for every
    // call on this object.
    const HeaderBlock& HeaderBlockOf(std::string_view message);

private:
    std::map<std::string, std::optional<TxtRecords>> answers_;
    std::map<std::tuple<bool, int64_t, int>, std::optional<BodyDigest>> digests_;
    std::optional<HeaderBlock> block_;
};

// One signature of a field other than DKIM-Signature (the ARC fields), read by its own reader
// into signature and checked from the key lookup on as CheckEverySignature checks a field. With
// headerBytes nullopt it is the field at fieldIndex of message's header block, as a
// DKIM-Signature is: its h= fields and itself make the header digest and the body is held to
// bh=. With headerBytes set, those are the exact bytes of the header digest and no body is
// digested. The key record's tags are applied as rules say; its lookup goes through lookups
// when given.
SignatureCheck CheckSignatureOver(std::string_view message, ParsedSignature signature,
                                  std::optional<std::string_view> headerBytes, size_t fieldIndex,
                                  const VerifyRules& rules, KeyLookups* lookups = nullptr);

}  // namespace cvdk
