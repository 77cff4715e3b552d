// heap_string.h -- NUL-terminated malloc copies for strings that the receiver frees.
#pragma once

#include <string_view>

namespace cvdk {

// Returns a malloc'd NUL-terminated copy of text; the receiver releases it with free(). Throws
// std::bad_alloc when the copy cannot be allocated (the exports turn that into a failure result).
char* CopyToHeap(std::string_view text);

}  // namespace cvdk
