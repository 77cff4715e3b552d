// file_management_test.cpp -- one lock per file while commands hold it, and none left after.
#include "provider/file_management.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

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
    hold.emplace(registry, "/spool/a.eml");
    UnknownPtr<FileMutex> same = registry.Acquire("/spool/a.eml");
    UnknownPtr<FileMutex> other = registry.Acquire("/spool/b.eml");
    EXPECT_FALSE(same->mutex.try_lock()) << "a second command got past a held file";
    ASSERT_TRUE(other->mutex.try_lock());
    other->mutex.unlock();

    hold.reset();
    ASSERT_TRUE(same->mutex.try_lock()) << "the hold did not let go";
    same->mutex.unlock();
    registry.Release("/spool/a.eml", &same);
    registry.Release("/spool/b.eml", &other);
    EXPECT_EQ(registry.EntryCount(), 0u);
}

}  // namespace
}  // namespace cvdk
