// lookup_slots_test.cpp -- at most the limit of verifications at once, and no waiting for one.
#include "lookup_slots.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

TEST(LookupSlots, RefusesTheOneOverTheLimitAndTakesAGivenBackSlot) {
    LookupSlots slots;
    EXPECT_TRUE(slots.TryTake(2));
    EXPECT_TRUE(slots.TryTake(2));
    EXPECT_FALSE(slots.TryTake(2));
    EXPECT_EQ(slots.taken(), 2u);
    slots.Give();
    EXPECT_TRUE(slots.TryTake(2));
    EXPECT_FALSE(slots.TryTake(2));
    // A lower limit (a reload) refuses until enough are given back; a higher one admits more.
    EXPECT_FALSE(slots.TryTake(1));
    EXPECT_TRUE(slots.TryTake(3));
    EXPECT_EQ(slots.taken(), 3u);
}

TEST(LookupSlot, GivesItsSlotBackAtTheEndOfItsScope) {
    LookupSlots slots;
    {
        const LookupSlot first(slots, 1);
        EXPECT_TRUE(first.held());
        const LookupSlot second(slots, 1);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(slots.taken(), 1u);
    }
    EXPECT_EQ(slots.taken(), 0u);  // the refused one gave back nothing it did not take
    const LookupSlot again(slots, 1);
    EXPECT_TRUE(again.held());
}

// Many threads race for few slots: never more than the limit are held at once, and every slot
// taken is given back.
TEST(LookupSlots, NeverHoldsMoreThanTheLimitUnderContention) {
    constexpr size_t kLimit = 3;
    LookupSlots slots;
    std::atomic<size_t> holding{0};
    std::atomic<size_t> mostHeld{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int attempt = 0; attempt < 5000; ++attempt) {
                const LookupSlot slot(slots, kLimit);
                if (!slot.held()) {
                    continue;
                }
                const size_t now = ++holding;
                size_t seen = mostHeld.load();
                while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
                }
                --holding;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostHeld.load(), kLimit);
    EXPECT_GE(mostHeld.load(), 1u);
    EXPECT_EQ(slots.taken(), 0u);
}

}  // namespace
}  // namespace cvdk
