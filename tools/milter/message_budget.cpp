// message_budget.cpp -- a bound on the message text that all sessions together hold in memory.
#include "message_budget.h"

namespace cvdk {

bool MessageBudget::TryTake(size_t bytes, size_t limit) {
    size_t taken = taken_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || taken > limit - bytes) {
            return false;
        }
    } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
    return true;
}

void MessageBudget::Give(size_t bytes) {
    taken_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace cvdk
