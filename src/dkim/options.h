// options.h -- releasing the strings that a DKIM_OPTIONS record owns.
#pragma once

#include <cstdint>

#include "cvdomainkeys.h"

namespace cvdk {

// Frees every non-null string field of record with free() and sets it to nullptr; the integer
// fields and the record itself stay. Returns 1, or 0 for a null record.
int32_t FreeOptions(DKIM_OPTIONS* record);

// A record that owns its strings on every path: cleared, with no body length limit, and released
// with FreeOptions when it goes. Not copyable: two copies would free the same strings.
struct OwnedOptions {
    DKIM_OPTIONS record{};
    OwnedOptions() { record.bodyLength = -1; }
    OwnedOptions(const OwnedOptions&) = delete;
    OwnedOptions& operator=(const OwnedOptions&) = delete;
    ~OwnedOptions() { FreeOptions(&record); }
};

}  // namespace cvdk
