// default_headers.h -- the h= list a signer uses when its caller names no header fields.
#pragma once

#include <string>
#include <string_view>

namespace cvdk {

// The names of headerBlock's fields (the text before each line's first ':', lines split at LF)
// that stand in the fixed table of 29 names (case-insensitive, whole name), in message order, once
// per occurrence, written as the block writes them and joined by ':'. May be empty.
std::string BuildDefaultHeaderList(std::string_view headerBlock);

}  // namespace cvdk
