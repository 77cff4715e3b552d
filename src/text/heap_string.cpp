// heap_string.cpp -- the one place that hands out malloc'd strings.
#include "text/heap_string.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace cvdk {

char* CopyToHeap(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    if (!text.empty()) {
        std::memcpy(copy, text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace cvdk
