// key_record_match.h -- whether a published key record holds the public half of a private key.
#pragma once

#include <string>
#include <string_view>

#include "dkim/key_cache.h"

namespace cvdk {

enum class RecordMatch {
    kMatches,       // its key verifies what the private key signs
    kNoKeyRecord,   // the text is no DKIM key record (v= other than DKIM1, or no p= at all)
    kDoesNotMatch,  // another key, a key of the other type, an empty p= (revoked), or no key
};

struct RecordCheck {
    RecordMatch match = RecordMatch::kDoesNotMatch;
    std::string detail;       // why it does not match, or what kind of key matches
    bool testingKey = false;  // t=y: verifiers treat a failure as no verdict
};

// Reads keyRecord as the verifier reads it (KeyRecordTag; k= absent means rsa) and checks it
// against key: a signature the private key makes must verify under the record's key, for RSA
// with rsa-sha256 and for Ed25519 with PureEdDSA, as DKIM uses them.
RecordCheck MatchKeyRecord(std::string_view keyRecord, const SigningKey& key);

}  // namespace cvdk
