// signed_headers.h -- the h= list of the sign-headers setting: the listed fields a message holds.
#pragma once

#include <string>
#include <vector>

#include "dkim/header_block.h"

namespace cvdk {

// The names of block's well-formed fields that stand in names (letter case ignored, whole name),
// in message order, once per occurrence, joined by ':', as the default list is made: in lower
// case when lowerCase (the relaxed form's names), else as the message writes them. A listed name
// the message does not hold is left out; oversigning is what signs an absent field.
std::string SignedHeaderList(const HeaderBlock& block, const std::vector<std::string>& names,
                             bool lowerCase);

}  // namespace cvdk
