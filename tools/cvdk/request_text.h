// request_text.h -- the tagged request text cvdk writes and the reply tags it reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// False when value holds '<' or '>': the module would take such text for a marker and cut or
// shift the parameter, so it cannot be passed in a request.
bool CanPassInRequest(std::string_view value);

// Appends "<MARKER>value</MARKER>" to request.
void AppendParameter(std::string& request, std::string_view marker, std::string_view value);

// True when the reply carries a "<SIGNATURE>" marker, i.e. a SIGN command produced its field.
bool HasSignature(std::string_view reply);

// The verdict between "<RESULT>" and "</RESULT>", or nullopt when the reply holds none.
std::optional<int32_t> ParseResult(std::string_view reply);

// "-5 VerifyBodyHashMismatch: the body hash differs" for a verdict, with the enum's name.
std::string DescribeVerdict(int32_t verdict);

}  // namespace cvdk
