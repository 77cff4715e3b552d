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

// Reads headerText (which may begin with "DKIM-Signature:"). Refused when a tag name stands twice
// (case ignored, folding white space allowed around names), v is not "1", a is not "rsa-sha1" or
// "rsa-sha256" (or "ed25519-sha256" when acceptEd25519), b, bh, d, h or s is missing, h does not
// name From as an entry, or i (when present) does not lie within d.
SignatureReading ReadSignatureField(std::string_view headerText, bool acceptEd25519);

// Finds the first tag of headerText (which may begin with "DKIM-Signature:") named tagName, case
// ignored and folding white space allowed around the name, and stores its value, every SP, HT,
// CR and LF removed, in *out. Returns 1, or 0 with *out cleared when the tag does not occur.
int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out);

// Clears options, then fills it from headerText as ReadSignatureField reads it with the RSA
// algorithms only. Returns 1 when usable; 0 when refused, the record then left cleared. Either
// way the caller frees the record with FreeOptions.
int32_t ParseSignature(const char* headerText, DKIM_OPTIONS* options);

}  // namespace cvdk
