// lookup_slots.h -- a bound on verifications in flight, so a slow name server cannot pile up
// threads and sockets.
#pragma once

#include <atomic>
#include <cstddef>

namespace cvdk {

// Counts the verifications under way. Nothing ever waits for a slot: a caller that finds them all
// taken is told so at once, and treats its message as a temporary failure.
class LookupSlots {
public:
    // Takes a slot when fewer than limit are taken. Returns false, taking none, otherwise.
    bool TryTake(size_t limit);
    // Gives back a slot taken with TryTake.
    void Give();
    size_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> taken_{0};
};

// One slot for the life of a scope: held() tells whether it was free.
class LookupSlot {
public:
    LookupSlot(LookupSlots& slots, size_t limit) : slots_(slots), held_(slots.TryTake(limit)) {}
    ~LookupSlot() {
        if (held_) {
            slots_.Give();
        }
    }
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;

    bool held() const { return held_; }

private:
    LookupSlots& slots_;
    bool held_;
};

}  // namespace cvdk
