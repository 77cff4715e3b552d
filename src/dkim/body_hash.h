// body_hash.h -- the digest of a canonical body, computed where the body stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace cvdk {

struct BodyDigest {
    std::string digest;      // the raw digest bytes
    size_t canonicalLength;  // length of the whole canonical body, whatever was digested
    bool bareLineBreak;      // the body holds a CR or LF outside a CR LF (anywhere in it)
};

// The digest of kind of the first limit bytes of the canonical body (simple or relaxed,
// exactly as CanonicalizeBodySimple and CanonicalizeBodyRelaxed form it), or of all of it when
// limit is negative or not shorter. No canonical copy is made: the simple form is digested from
// the message itself and the relaxed form passes through a small buffer. nullopt when the
// library refuses the digest. A relaxed body without content is empty (canonicalLength 0). The
// same pass tells whether the body holds a CR or LF outside a CR LF, while each part of it is in
// the cache anyway.
std::optional<BodyDigest> DigestCanonicalBody(std::string_view body, bool relaxed, int64_t limit,
                                              DigestKind kind);

// Whether body ends in a blank with no line end after it. Verifiers read the relaxed form of such
// a body in different ways (RFC 6376 3.4.4 drops the blanks at the end of a line; others keep
// the ones of a last line that has no CR LF), so neither side takes it.
bool EndsInBlankWithoutLineEnd(std::string_view body);

// The length of the canonical body, digesting nothing: what the canonicalization alone costs,
// for the benchmarks.
size_t CanonicalBodyLength(std::string_view body, bool relaxed);

// The digest of a body that is one CR LF, cut to limit when limit is not negative: what some
// signers take as the relaxed form of a body without content, where RFC 6376 takes no bytes.
std::optional<std::string> DigestLineBreakBody(int64_t limit, DigestKind kind);

}  // namespace cvdk
