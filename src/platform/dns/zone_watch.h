// zone_watch.h -- tells, without a stat, that a zone file has not changed since it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cvdk {

// An inotify watch on the folder of one zone file: it sees every write, attribute change,
// rename onto or away from, and removal of the file at the moment it happens, so a question can
// trust a zone parsed earlier without looking at the file again.
class ZoneWatch {
public:
    // The watch for path, shared by all threads and made on first use; nullptr where none can be
    // had (no inotify instance left, the path names a symbolic link, the folder cannot be
    // watched), and the caller then looks at the file itself.
    static std::shared_ptr<ZoneWatch> For(const std::string& path);

    ZoneWatch(int descriptor, std::string path, std::string name);
    ~ZoneWatch();
    ZoneWatch(const ZoneWatch&) = delete;
    ZoneWatch& operator=(const ZoneWatch&) = delete;

    // How many changes of the file have been seen, every event so far taken in: equal to an
    // earlier answer exactly when the file has not changed since. nullopt once the watch can no
    // longer tell (its folder went away, or the kernel dropped events).
    std::optional<uint64_t> Generation();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cvdk
