// opendkim_peer.h -- libopendkim's verdict on every signature of a message, keys from a table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "differential/key_records.h"

namespace cvdk::fuzz {

// One DKIM-Signature field as libopendkim judged it.
struct PeerSignature {
    std::string domain;     // d=, as the library read it
    std::string selector;   // s=
    std::string signature;  // b=, every SP, HT, CR and LF removed
    bool passed = false;    // DKIM_SIG_CHECK: the signature and the body hash verify
    std::string reason;     // the library's words for a failure
};

// Sets the library up for the life of the process, its key lookups answered from records.
// False when it cannot be initialised.
bool StartOpendkim(const std::vector<KeyRecord>& records);

// What libopendkim made of a message.
struct PeerVerdict {
    std::vector<PeerSignature> signatures;  // in the library's own order
    std::string refusal;  // when it refused the message as a whole: its status and words
};

PeerVerdict VerifyWithOpendkim(std::string_view message);

}  // namespace cvdk::fuzz
