// identity_pattern.cpp -- matching signer identities against g= patterns.
