// file_management_test.cpp -- one lock per file while commands hold it, and none left after; the
// waits behind other processes bounded, the turns of this process's own commands not; a read in
// turn with them.
#include "provider/file_management.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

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

// A message file of the test's own, in a folder removed again.
class ReadInTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdk-turn-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        message_ = (folder_ / "m.eml").string();
        test::WriteFile(message_, "original\r\n");
    }
    void TearDown() override {
        SetLockDeadline(kLockDeadline);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    std::string message_;
};

// A command that holds the path (a SIGN reading, signing and replacing the file) is waited for,
// and what is read is what it left: a VERIFY never reads beside it.
TEST_F(ReadInTurnTest, WaitsForTheCommandThatHoldsThePath) {
    FileManagement registry;
    auto signing = std::make_unique<FileMutexHold>(registry, message_, kNoBound);
    ASSERT_TRUE(signing->held());
    std::string seen;
    ReadResult read = ReadResult::kFailed;
    std::thread verifying([&] { read = ReadMessageFileInTurn(message_.c_str(), &seen, registry); });
    // Time for the reader to come and wait; had it not waited, it would read the old text.
    std::this_thread::sleep_for(milliseconds(300));
    test::WriteFile(folder_ / "new.eml", "signed\r\n");
    fs::rename(folder_ / "new.eml", message_);
    signing.reset();
    verifying.join();
    EXPECT_EQ(read, ReadResult::kRead);
    EXPECT_EQ(seen, "signed\r\n");
    EXPECT_EQ(registry.EntryCount(), 0u);
}

// The holder keeps waiting for another process past the reader's budget: the file is read all
// the same once the budget is used up, so that a SIGN held up elsewhere never refuses a VERIFY.
TEST_F(ReadInTurnTest, ReadsAllTheSameOnceItsBudgetIsUsedUp) {
    SetLockDeadline(std::chrono::duration_cast<milliseconds>(kBudget));
    FileManagement registry;
    FileMutexHold signing(registry, message_, kNoBound);
    ASSERT_TRUE(signing.held());
    std::promise<void> readDone;
    std::future<void> done = readDone.get_future();
    std::thread holder([&] {
        signing.WaitForOthers(
            [&](Clock::duration) { return done.wait_for(kNoBound) == std::future_status::ready; });
    });
    std::string seen;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadMessageFileInTurn(message_.c_str(), &seen, registry), ReadResult::kRead);
    const Clock::duration waited = Clock::now() - start;
    readDone.set_value();
    holder.join();
    EXPECT_EQ(seen, "original\r\n");
    EXPECT_GE(waited, kBudget);
    EXPECT_LT(waited, kBudget + milliseconds(1500));
}

// A step of the holder that does not see its hold (the replacement of its file) waits as the
// holder: within what is left of the holder's budget, and charged to the commands queued behind.
TEST_F(ReadInTurnTest, StepsOfTheHolderWaitWithinItsBudgetAndAreCharged) {
    constexpr Clock::duration kTenSeconds = std::chrono::seconds(10);
    FileManagement registry;
    auto signing = std::make_unique<FileMutexHold>(registry, message_, kTenSeconds);
    ASSERT_TRUE(signing->held());
    signing->WaitForOthers([](Clock::duration) {
        std::this_thread::sleep_for(milliseconds(200));
        return true;
    });
    std::promise<void> queuedUp;
    std::promise<Clock::duration> leftAtTurn;
    std::thread queued([&] {
        queuedUp.set_value();
        FileMutexHold hold(registry, message_, kTenSeconds);
        leftAtTurn.set_value(hold.held() ? hold.Remaining() : Clock::duration::zero());
    });
    queuedUp.get_future().wait();
    std::this_thread::sleep_for(milliseconds(100));
    const Clock::duration given = WaitForOthersAsHolder(
        registry, message_, std::chrono::seconds(60), [](Clock::duration left) {
            std::this_thread::sleep_for(milliseconds(400));
            return left;
        });
    EXPECT_LE(given, kTenSeconds - milliseconds(200)) << "the holder's earlier wait not counted";
    EXPECT_GT(given, std::chrono::seconds(9));
    const auto leftAsGiven = [](Clock::duration left) { return left; };
    EXPECT_EQ(WaitForOthersAsHolder(registry, message_, milliseconds(50), leftAsGiven),
              milliseconds(50));
    signing.reset();
    const Clock::duration left = leftAtTurn.get_future().get();
    queued.join();
    EXPECT_LE(left, kTenSeconds - milliseconds(300)) << "not charged the wait it queued through";
    EXPECT_GT(left, std::chrono::seconds(9));
    // Nobody holds this one: the most asked for, and no entry left behind.
    EXPECT_EQ(WaitForOthersAsHolder(registry, "/spool/none.eml", milliseconds(50), leftAsGiven),
              milliseconds(50));
    EXPECT_EQ(registry.EntryCount(), 0u);
}

}  // namespace
}  // namespace cvdk
