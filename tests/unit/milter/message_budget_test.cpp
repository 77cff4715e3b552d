// message_budget_test.cpp -- a bound on the message text all sessions hold, under contention too.
#include "message_budget.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

TEST(MessageBudget, TakesOnlyWhatFitsUnderTheLimit) {
    MessageBudget budget;
    EXPECT_TRUE(budget.TryTake(600, 1000));
    EXPECT_FALSE(budget.TryTake(401, 1000));
    EXPECT_TRUE(budget.TryTake(400, 1000));
    EXPECT_FALSE(budget.TryTake(1, 1000));
    EXPECT_FALSE(budget.TryTake(SIZE_MAX, 1000));  // no wrap past the limit
    budget.Give(600);
    EXPECT_EQ(budget.taken(), 400u);
    EXPECT_TRUE(budget.TryTake(600, 1000));
}

// Threads take and give back pieces of one budget as sessions do: what they hold together never
// passes the limit, and all of it comes back.
TEST(MessageBudget, NeverHoldsMoreThanTheLimitUnderContention) {
    constexpr size_t kLimit = 10 * 65536;
    MessageBudget budget;
    std::atomic<size_t> holding{0};
    std::atomic<size_t> mostHeld{0};
    std::atomic<size_t> refused{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            const size_t piece = 65536 * static_cast<size_t>(1 + thread % 3);
            for (int attempt = 0; attempt < 5000; ++attempt) {
                if (!budget.TryTake(piece, kLimit)) {
                    ++refused;
                    continue;
                }
                const size_t now = holding += piece;
                size_t seen = mostHeld.load();
                while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
                }
                holding -= piece;
                budget.Give(piece);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostHeld.load(), kLimit);
    EXPECT_GT(mostHeld.load(), 0u);
    EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
}  // namespace cvdk
