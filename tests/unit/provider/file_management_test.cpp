// file_management_test.cpp -- one lock per file while commands hold it, and none left after; the
// waits behind other processes bounded, the turns of this process's own commands not.
#include "provider/file_management.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

using std::chrono::milliseconds;

constexpr Clock::duration kBudget = milliseconds(300);
// Far longer than any budget here: a command that waits this long waited without its bound.
constexpr Clock::duration kNoBound = std::chrono::seconds(20);

TEST(FileManagement, HandsOutOneMutexPerPathWhileHeld) {
    FileManagement registry;
    UnknownPtr<FileMutex> first = registry.Acquire("/spool/a.eml");
    UnknownPtr<FileMutex> second = registry.Acquire("/spool/a.eml");
    UnknownPtr<FileMutex> other = registry.Acquire("/spool/b.eml");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(registry.EntryCount(), 2u);

    registry.Release("/spool/a.eml", &first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(registry.EntryCount(), 2u) << "a.eml is still held once";
    registry.Release("/spool/a.eml", &second);
    EXPECT_EQ(registry.EntryCount(), 1u) << "an entry that nobody holds must go";
    registry.Release("/spool/b.eml", &other);
    EXPECT_EQ(registry.EntryCount(), 0u);
}

TEST(FileManagement, HoldExcludesOthersOfTheSamePathOnly) {
    FileManagement registry;
    std::optional<FileMutexHold> hold;
    hold.emplace(registry, "/spool/a.eml", kBudget);
    ASSERT_TRUE(hold->held());
    UnknownPtr<FileMutex> same = registry.Acquire("/spool/a.eml");
    UnknownPtr<FileMutex> other = registry.Acquire("/spool/b.eml");
    EXPECT_FALSE(same->TryLock()) << "a second command got past a held file";
    ASSERT_TRUE(other->TryLock());
    other->Unlock();

    hold.reset();
    ASSERT_TRUE(same->TryLock()) << "the hold did not let go";
    same->Unlock();
    registry.Release("/spool/a.eml", &same);
    registry.Release("/spool/b.eml", &other);
    EXPECT_EQ(registry.EntryCount(), 0u);
}

// A holder that signs for longer than the budget, without waiting for another process: the
// command queued behind it is not charged that time and takes the lock after it.
TEST(FileManagement, TurnsBehindOwnCommandsAreNotCharged) {
    FileManagement registry;
    auto first = std::make_unique<FileMutexHold>(registry, "/spool/a.eml", kBudget);
    ASSERT_TRUE(first->held());
    std::atomic<bool> firstDone{false};
    std::atomic<bool> sawFirstDone{false};
    std::thread second([&] {
        FileMutexHold hold(registry, "/spool/a.eml", kBudget);
        EXPECT_TRUE(hold.held()) << "charged for the turn of a command that was signing";
        EXPECT_EQ(hold.Remaining(), kBudget);
        sawFirstDone = firstDone.load();
    });
    std::this_thread::sleep_for(3 * kBudget);
    firstDone = true;
    first.reset();
    second.join();
    EXPECT_TRUE(sawFirstDone) << "got past a held file";
    EXPECT_EQ(registry.EntryCount(), 0u);
}

// The holder waits for another process (here: until every command queued behind it has given
// up). The queued commands are charged that wait and give up after their budget, all of them at
// about the same time, without taking their turns one after another.
TEST(FileManagement, AHoldersWaitForOthersIsChargedToEveryCommandQueued) {
    constexpr int kQueued = 8;
    FileManagement registry;
    FileMutexHold first(registry, "/spool/a.eml", kNoBound);
    ASSERT_TRUE(first.held());
    std::promise<void> allGaveUp;
    std::future<void> gaveUp = allGaveUp.get_future();
    std::atomic<int> waiting{0};
    std::thread holder([&] {
        first.WaitForOthers([&](Clock::duration) {
            return gaveUp.wait_for(kNoBound) == std::future_status::ready;
        });
    });
    std::vector<Clock::duration> waited(kQueued);
    std::vector<int> took(kQueued, -1);
    std::vector<std::thread> queued;
    for (int number = 0; number < kQueued; ++number) {
        queued.emplace_back([&, number] {
            const Clock::time_point start = Clock::now();
            FileMutexHold hold(registry, "/spool/a.eml", kBudget);
            waited[number] = Clock::now() - start;
            took[number] = hold.held() ? 1 : 0;
            if (++waiting == kQueued) {
                allGaveUp.set_value();
            }
        });
    }
    for (std::thread& thread : queued) {
        thread.join();
    }
    holder.join();
    for (int number = 0; number < kQueued; ++number) {
        SCOPED_TRACE(number);
        EXPECT_EQ(took[number], 0) << "got past a held file";
        EXPECT_GE(waited[number], kBudget);
        // One budget each at most, with room for a slow machine; N budgets one after another
        // would be 2.4 s.
        EXPECT_LT(waited[number], kBudget + milliseconds(1500));
    }
    EXPECT_EQ(registry.EntryCount(), 1u) << "only the holder's entry";
}

// A command that arrives while the holder waits for another process is charged the rest of that
// wait: what it has left when its turn comes is its budget less the wait it queued through.
TEST(FileManagement, WhatIsLeftIsTheBudgetLessTheWaitQueuedThrough) {
    FileManagement registry;
    auto first = std::make_unique<FileMutexHold>(registry, "/spool/a.eml", kNoBound);
    std::promise<void> queuedUp;
    std::promise<Clock::duration> leftAtTurn;
    std::thread second([&] {
        queuedUp.set_value();
        FileMutexHold hold(registry, "/spool/a.eml", std::chrono::seconds(10));
        leftAtTurn.set_value(hold.held() ? hold.Remaining() : Clock::duration::zero());
    });
    first->WaitForOthers([&](Clock::duration) {
        queuedUp.get_future().wait();
        std::this_thread::sleep_for(milliseconds(400));
        return true;
    });
    first.reset();
    const Clock::duration left = leftAtTurn.get_future().get();
    second.join();
    // Charged from its arrival, a moment after it said it was coming, to the end of the 400 ms.
    EXPECT_LE(left, std::chrono::seconds(10) - milliseconds(300));
    EXPECT_GT(left, std::chrono::seconds(5)) << "charged more than the wait it queued through";
}

}  // namespace
}  // namespace cvdk
