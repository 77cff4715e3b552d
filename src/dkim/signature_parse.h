// signature_parse.h -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cvdomainkeys.h"

namespace cvdk {

enum class SignatureAlgorithm { kRsaSha1, kRsaSha256, kEd25519Sha256 };

// The "a=" text of each algorithm.
std::string_view AlgorithmName(SignatureAlgorithm algorithm);

// A DKIM-Signature field as the verifier reads it.
struct ParsedSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::kRsaSha256;
    std::string signature;   // b=, folding white space removed
    std::string bodyHash;    // bh=
    std::string domain;      // d=
    std::string selector;    // s=
    std::string headerList;  // h=
    std::string identity;    // i=, or "@" and d= when the field has none
    bool headerRelaxed = false;
    bool bodyRelaxed = false;
    int32_t bodyLength = -1;           // l=; -1 when absent
    std::optional<int64_t> timestamp;  // t=, when it is a number
    std::optional<int64_t> expiry;     // x=, when it is a number
    bool hasExpiry = false;            // x= stands in the field, whether a number or not
};

// A field read, or why it was refused ("no v=1", "tag named twice: d", ...).
struct SignatureReading {
    std::optional<ParsedSignature> signature;
    std::string refusal;
};

// Reads the tag list of a DKIM-Signature field (the field's text after its colon, folds
// included); tag names are case significant (RFC 6376 3.2). Refused when the text is no tag
// list, a tag name stands twice (letter case ignored, so that no reader can take the other), a
// value holds bytes no tag value may, v is not "1", a is not "rsa-sha1" or "rsa-sha256" (or
// "ed25519-sha256" when acceptEd25519), b, bh, d, h or s is missing, d or s is no domain name
// (IsDomainName), h names something that is no field or does not name From, i (when present)
// does not lie within d, c is no canonicalization, or t or x is not a time.
SignatureReading ReadSignatureTags(std::string_view tagList, bool acceptEd25519);

// ReadSignatureTags of headerText, which may be a whole field: a leading "DKIM-Signature" (any
// case, blanks allowed before the colon) and its colon are passed over.
SignatureReading ReadSignatureField(std::string_view headerText, bool acceptEd25519);

// Finds the first tag of headerText (which may be a whole field, as ReadSignatureField takes it)
// named tagName (case significant), and stores its value, every SP, HT, CR and LF removed, in *out.
// Returns 1, or 0 with *out cleared when the tag does not occur or the text is no tag list.
int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out);

// Clears options, then fills it from headerText as ReadSignatureField reads it with the RSA
// algorithms only. Returns 1 when usable; 0 when refused, the record then left cleared. Either
// way the caller frees the record with FreeOptions.
int32_t ParseSignature(const char* headerText, DKIM_OPTIONS* options);

}  // namespace cvdk
