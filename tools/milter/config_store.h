// config_store.h -- the configuration in force, handed out as snapshots that outlive a change.
#pragma once

#include <memory>
#include <mutex>

#include "milter_config.h"

namespace cvdk {

// Holds the configuration that new connections take. A connection keeps the snapshot it took for
// its whole life, so replacing the one held here (a reload) or withdrawing it (the stop) never
// frees settings that a connection still reads. Safe to use from any thread.
class ConfigStore {
public:
    // From now on Current() hands out config; nullptr withdraws the configuration.
    void Publish(std::shared_ptr<const MilterConfig> config);

    // The configuration in force, or nullptr when none is.
    std::shared_ptr<const MilterConfig> Current() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const MilterConfig> current_;
};

}  // namespace cvdk
