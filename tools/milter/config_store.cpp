// config_store.cpp -- the configuration in force, handed out as snapshots that outlive a change.
#include "config_store.h"

#include <utility>

namespace cvdk {

void ConfigStore::Publish(std::shared_ptr<const MilterConfig> config) {
    std::shared_ptr<const MilterConfig> previous;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(current_, std::move(config));
    }
    // The old snapshot is released outside the lock: when it is the last reference, freeing a
    // whole configuration need not hold up connections that are taking the new one.
}

std::shared_ptr<const MilterConfig> ConfigStore::Current() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

}  // namespace cvdk
