// identity_pattern_fuzz.cpp -- a key record's g= pattern against a signer identity.
// Input: the identity, NUL, the pattern.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "text/identity_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string identity = cvdk::fuzz::TakePiece(rest);
    const std::string pattern = cvdk::fuzz::TakePiece(rest);
    const int32_t match = cvdk::MatchIdentityPattern(identity.c_str(), pattern.c_str());
    if (match != 0 && match != 1) {
        std::abort();
    }
    // A pattern without '*' admits only an identity equal to it (ASCII case aside), so a match of
    // two texts of different lengths would be a wrong answer.
    if (match == 1 && pattern.find('*') == std::string::npos && pattern.size() != identity.size()) {
        std::abort();
    }
    if (cvdk::MatchIdentityPattern(nullptr, pattern.c_str()) != 0) {
        std::abort();
    }
    return 0;
}
