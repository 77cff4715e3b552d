// verifier.cpp -- checks a message's first DKIM-Signature field, or the sender's policy.
