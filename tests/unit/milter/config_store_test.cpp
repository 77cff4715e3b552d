// config_store_test.cpp -- snapshots of the configuration outlive its replacement and withdrawal,
// also while other threads take them.
#include "config_store.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

std::shared_ptr<const MilterConfig> ConfigNamed(const char* authservId) {
    auto config = std::make_shared<MilterConfig>();
    config->authservId = authservId;
    return config;
}

TEST(ConfigStore, HandsOutNothingBeforeAPublish) {
    ConfigStore store;
    EXPECT_EQ(store.Current(), nullptr);
}

TEST(ConfigStore, ASnapshotStaysAsTakenAfterAReplacementAndAWithdrawal) {
    ConfigStore store;
    store.Publish(ConfigNamed("first.example"));
    const std::shared_ptr<const MilterConfig> taken = store.Current();
    store.Publish(ConfigNamed("second.example"));
    EXPECT_EQ(store.Current()->authservId, "second.example");
    store.Publish(nullptr);
    EXPECT_EQ(store.Current(), nullptr);
    // The store no longer holds it; the connection that took it still reads it whole.
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken.use_count(), 1);
    EXPECT_EQ(taken->authservId, "first.example");
}

// Connections take and read snapshots while the main thread replaces and finally withdraws the
// configuration, as a reload and the stop do. Run under ThreadSanitizer, a snapshot freed or
// changed under a reader shows as a race; anywhere, a torn read shows as a wrong name.
TEST(ConfigStore, ReadersKeepWhatTheyTookWhileItIsReplaced) {
    ConfigStore store;
    store.Publish(ConfigNamed("mx0.example"));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrongNames{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::shared_ptr<const MilterConfig> snapshot = store.Current();
                if (!snapshot) {
                    continue;
                }
                const std::string& name = snapshot->authservId;
                if (name != "mx0.example" && name != "mx1.example") {
                    ++wrongNames;
                }
                ++reads;
            }
        });
    }
    // Replaced until the readers have read many snapshots, each possibly its last holder.
    for (int round = 1; reads.load() < 20000 && round < 10000000; ++round) {
        store.Publish(ConfigNamed(round % 2 == 0 ? "mx0.example" : "mx1.example"));
    }
    store.Publish(nullptr);
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_GE(reads.load(), 20000);
    EXPECT_EQ(wrongNames.load(), 0);
}

}  // namespace
}  // namespace cvdk
