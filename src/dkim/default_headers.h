// default_headers.h -- the h= list a signer uses when its caller names no header fields.
#pragma once

#include <string>

#include "dkim/header_block.h"

namespace cvdk {

// The names of block's fields that stand in the fixed table of 29 names (letter case ignored,
// whole name), in message order, once per occurrence, joined by ':': in lower case when
// lowerCase (the relaxed form's names), else written as the message writes them less the blanks
// before the colon. May be empty.
std::string BuildDefaultHeaderList(const HeaderBlock& block, bool lowerCase);

}  // namespace cvdk
