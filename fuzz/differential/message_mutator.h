// message_mutator.h -- changes a signed message as mail in transit or an attacker would.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace cvdk::fuzz {

// A seeded source of choices, so that libFuzzer's seed reproduces a mutation.
class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}
    // A number in [0, count); 0 when count is 0.
    size_t Below(size_t count);
    bool OneIn(size_t count) { return Below(count) == 0; }
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(N)];
    }

private:
    std::mt19937 engine_;
};

// The message after one to four structural mutations: blanks and folds moved, bare CR and LF,
// fields copied, moved, renamed or removed, the DKIM-Signature field copied with a tag changed,
// its tags renamed, added and spaced, case changed, the body changed. Many of them change
// nothing a verifier may count (a fold, a field added above the signed ones), so that the
// mutant still verifies and a verifier that judges it otherwise shows. Returns message itself
// when none of the mutations drawn applied.
std::string MutateMessage(std::string message, Random& random);

// A message made of two: a field of second put into first, or the header block of one with the
// body of the other.
std::string CrossMessages(std::string_view first, std::string_view second, Random& random);

}  // namespace cvdk::fuzz
