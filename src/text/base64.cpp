// base64.cpp -- base64 encoding of digests and signatures.
