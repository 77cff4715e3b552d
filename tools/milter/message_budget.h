// message_budget.h -- a bound on the message text that all sessions together hold in memory.
#pragma once

#include <atomic>
#include <cstddef>

namespace cvdk {

// Counts the bytes that held messages take, across every session of the process. Nothing ever
// waits for room: a message that finds the budget spent is told so at once, and is deferred, so
// that many large messages at once cost a retry instead of the memory of the host.
class MessageBudget {
public:
    // Takes bytes when the total taken stays within limit. Returns false, taking none, otherwise.
    bool TryTake(size_t bytes, size_t limit);
    // Gives back bytes taken with TryTake.
    void Give(size_t bytes);
    size_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> taken_{0};
};

}  // namespace cvdk
