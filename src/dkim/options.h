// options.h -- releasing the strings that a DKIM_OPTIONS record owns.
#pragma once

#include <cstdint>

#include "cvdomainkeys.h"

namespace cvdk {

// Frees every non-null string field of record with free() and sets it to nullptr; the integer
// fields and the record itself stay. Returns 1, or 0 for a null record.
int32_t FreeOptions(DKIM_OPTIONS* record);

}  // namespace cvdk
