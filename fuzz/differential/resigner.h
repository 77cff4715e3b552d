// resigner.h -- signs a mutated DKIM-Signature field anew, to put its odd syntax to test.
#pragma once

#include <string>

#include "differential/message_mutator.h"

namespace cvdk::fuzz {

// Loads the private key the seeds were signed with; false when it cannot be read.
bool LoadSigningKey(const std::string& pemPath);

// Gives one DKIM-Signature field of message (most often the topmost) fresh bh= and b= values
// for the message as it now stands, computed as its own tags ask (a=, c=, h=, l=), with the key
// of LoadSigningKey. The blanks and folds around both values stay where they are; everything
// else in the field, odd or not, is signed as it stands. A mutation of the field's tags, or one
// inside the signed fields, then meets verifiers with a signature that a signer could have made.
// False when the message has no such field with both tags, or there is no key.
bool ResignSignature(std::string& message, Random& random);

}  // namespace cvdk::fuzz
