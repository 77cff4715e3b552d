// lookup_slots_test.cpp -- at most the limit of verifications at once, and no waiting for one.
#include "lookup_slots.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// One client's verifications, by the slots they hold: past its share it is refused while others
// are still served, and the whole bound still holds above the shares.
struct ShareStep {
    const char* client;
    SlotOutcome want;
};
TEST(LookupSlots, OneClientCannotTakeMoreThanItsShare) {
    constexpr size_t kLimit = 4;
    constexpr size_t kShare = 2;
    const ShareStep steps[] = {
        {"flooder", SlotOutcome::kTaken},       {"flooder", SlotOutcome::kTaken},
        {"flooder", SlotOutcome::kClientShare}, {"bank", SlotOutcome::kTaken},
        {"shop", SlotOutcome::kTaken},          {"other", SlotOutcome::kAllTaken},
        {"flooder", SlotOutcome::kAllTaken},
    };
    LookupSlots slots;
    for (const ShareStep& step : steps) {
        SCOPED_TRACE(step.client);
        EXPECT_EQ(slots.TryTake(step.client, kLimit, kShare), step.want);
    }
    EXPECT_EQ(slots.taken(), 4u);
    EXPECT_EQ(slots.takenBy("flooder"), 2u);
    slots.Give("flooder");
    EXPECT_EQ(slots.takenBy("flooder"), 1u);
    EXPECT_EQ(slots.TryTake("other", kLimit, kShare), SlotOutcome::kTaken);
    EXPECT_EQ(slots.TryTake("flooder", kLimit, kShare), SlotOutcome::kAllTaken);
}

TEST(LookupSlot, GivesBackToTheClientItWasTakenFor) {
    LookupSlots slots;
    {
        const LookupSlot first(slots, "a", 8, 1);
        const LookupSlot second(slots, "a", 8, 1);
        EXPECT_TRUE(first.held());
        EXPECT_EQ(second.outcome(), SlotOutcome::kClientShare);
        EXPECT_EQ(slots.takenBy("a"), 1u);
    }
    EXPECT_EQ(slots.takenBy("a"), 0u);
    EXPECT_EQ(slots.taken(), 0u);
}

// Clients race for slots from many threads: no client ever holds more than its share, nor all
// of them more than the limit, and every slot comes back.
TEST(LookupSlots, KeepsEachClientsShareUnderContention) {
    constexpr size_t kLimit = 6;
    constexpr size_t kShare = 2;
    const std::string clients[] = {"a", "b", "c", "d"};
    LookupSlots slots;
    std::atomic<size_t> holding[4] = {};
    std::atomic<size_t> mostByOne{0};
    std::atomic<size_t> mostInAll{0};
    std::atomic<size_t> inAll{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            const size_t client = static_cast<size_t>(thread) % 4;
            for (int attempt = 0; attempt < 5000; ++attempt) {
                const LookupSlot slot(slots, clients[client], kLimit, kShare);
                if (!slot.held()) {
                    continue;
                }
                const size_t mine = ++holding[client];
                const size_t all = ++inAll;
                for (auto [most, now] : {std::pair{&mostByOne, mine}, std::pair{&mostInAll, all}}) {
                    size_t seen = most->load();
                    while (now > seen && !most->compare_exchange_weak(seen, now)) {
                    }
                }
                --inAll;
                --holding[client];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostByOne.load(), kShare);
    EXPECT_LE(mostInAll.load(), kLimit);
    EXPECT_EQ(slots.taken(), 0u);
    for (const std::string& client : clients) {
        EXPECT_EQ(slots.takenBy(client), 0u);
    }
}

using Address = std::array<uint8_t, 16>;
constexpr Address kV4a = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
constexpr Address kV4b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 8};
constexpr Address kV6a = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Address kV6b = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xab, 0xcd, 0, 0, 0, 0, 0, 9};
constexpr Address kV6c = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1};

struct KeyCase {
    const char* name;
    std::optional<Address> first;
    std::optional<Address> second;
    bool sameClient;
};
const KeyCase kKeyCases[] = {
    {"two IPv4 addresses side by side", kV4a, kV4b, false},
    {"one IPv4 address twice", kV4a, kV4a, true},
    {"two addresses of one IPv6 /64", kV6a, kV6b, true},
    {"neighbouring IPv6 /64s", kV6a, kV6c, false},
    {"a local socket and an IPv4 client", std::nullopt, kV4a, false},
    {"two local sockets", std::nullopt, std::nullopt, true},
};

TEST(SlotClientKey, CountsAnIpv4AddressOrAnIpv6Slash64AsOneClient) {
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SlotClientKey(c.first) == SlotClientKey(c.second), c.sameClient);
    }
    EXPECT_EQ(SlotClientKey(kV4a).size(), 16u);
    EXPECT_EQ(SlotClientKey(kV6a).size(), 8u);
    EXPECT_EQ(SlotClientKey(std::nullopt), "");
}

}  // namespace
}  // namespace cvdk
