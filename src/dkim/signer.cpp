// signer.cpp -- builds and signs a DKIM-Signature field.
