// signer.h -- the signing engine behind DKIM_Sign.
#pragma once

#include <cstdint>
#include <string>

#include "cvdomainkeys.h"

namespace cvdk {

// Builds and signs the DKIM-Signature field for message (NUL-terminated, CR LF lines) with the
// unencrypted PEM RSA private key privateKeyPem. Returns 1 with the whole field, final CR LF
// included, in *field; 0 otherwise (no end of the header block, no domain or selector, no usable
// RSA key, a failed library call), *field untouched. May fill options->headerList (the record
// owns the new string) and sets options->bodyLength to -1 when no l= tag is written.
int32_t SignMessage(DKIM_OPTIONS* options, const char* message, const char* privateKeyPem,
                    std::string* field);

}  // namespace cvdk
