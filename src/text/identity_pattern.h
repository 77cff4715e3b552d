// identity_pattern.h -- matching a signer identity against a key record's g= pattern.
#pragma once

#include <cstdint>

namespace cvdk {

// 1 when identity matches pattern, 0 otherwise. ASCII case is ignored; '*' stands for any run of
// characters (a pattern holding "**" is taken literally, as a substring); an empty pattern and a
// null identity never match. Middle segments longer than 1023 characters never match.
int32_t MatchIdentityPattern(const char* identity, const char* pattern);

}  // namespace cvdk
