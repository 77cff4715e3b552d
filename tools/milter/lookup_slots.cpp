// lookup_slots.cpp -- a bound on verifications in flight, so a slow name server cannot pile up
// threads and sockets.
#include "lookup_slots.h"

namespace cvdk {

bool LookupSlots::TryTake(size_t limit) {
    size_t taken = taken_.load(std::memory_order_relaxed);
    do {
        if (taken >= limit) {
            return false;
        }
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
}

void LookupSlots::Give() {
    taken_.fetch_sub(1, std::memory_order_release);
}

}  // namespace cvdk
