// signer.h -- the signing engine behind DKIM_Sign, and the fuller one hosts sign with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvdomainkeys.h"
#include "dkim/signature_parse.h"

namespace cvdk {

// Builds and signs the DKIM-Signature field for message (NUL-terminated, CR LF lines) with the
// unencrypted PEM RSA private key privateKeyPem (at least 1024 bits). Returns 1 with the whole
// field, final CR LF included, in *field; 0 otherwise (no end of the header block, no domain or
// selector, a domain or selector that is no domain name, no usable RSA key, a message that reads
// more than one way (a CR or LF outside a CR LF, a line that is no field, a blank before a colon),
// a message without From, an h= list without From or with an entry that is no field name, an
// identity outside the domain or with bytes no tag may hold, a failed library call), *field
// untouched. May fill options->headerList
// (the record owns the new string) and sets options->bodyLength to -1 when no l= tag is written.
int32_t SignMessage(DKIM_OPTIONS* options, const char* message, const char* privateKeyPem,
                    std::string* field);

// One signature as a host asks for it.
struct SigningRequest {
    std::string domain;
    std::string selector;
    SignatureAlgorithm algorithm = SignatureAlgorithm::kRsaSha256;
    bool headerRelaxed = false;
    bool bodyRelaxed = false;
    std::optional<std::string> headerList;  // nullopt: the default list of the message's fields
    std::vector<std::string> oversigned;    // names listed once more, so no instance can be added
    std::string identity;                   // i=; empty writes none
    int32_t bodyLength = -1;                // l=; negative writes none
    std::optional<int64_t> timestamp;       // t=
    std::optional<int64_t> expiry;          // x=
};

// headerList with each oversigned name appended once more (RFC 6376 8.15): a field of that name
// added later has no place left in h= to hide in, and breaks the signature.
std::string OversignedHeaderList(std::string_view headerList,
                                 const std::vector<std::string>& oversigned);

// Signs message as request says with the PEM private key privateKeyPem, an RSA key of at least
// 1024 bits for the RSA algorithms or an Ed25519 key for ed25519-sha256. The tags are written in
// the order v, c, h, d, s, i, l, t, x, a, bh, b. Returns 1 with the field in *field, or 0 for the
// same refusals as SignMessage.
int32_t SignWithRequest(const SigningRequest& request, std::string_view message,
                        const char* privateKeyPem, std::string* field);

}  // namespace cvdk
