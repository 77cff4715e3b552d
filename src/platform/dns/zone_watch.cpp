// zone_watch.cpp -- tells, without a stat, that a zone file has not changed since it was read.
#include "platform/dns/zone_watch.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace cvdk {
namespace {

// Events on the folder that may concern the file: its contents or attributes changed, a file was
// renamed onto its name or away from it, made or removed under it; and the folder itself moved or
// went away.
constexpr uint32_t kWatched = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After these the watch knows nothing more: it stops telling.
constexpr uint32_t kBlinding =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// As many watches as zone files are kept; a host does not name more.
constexpr size_t kMaxWatches = 16;

struct Parts {
    std::string folder;
    std::string name;
};

Parts Split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct ZoneWatch::State {
    int descriptor;
    std::string path;
    std::string name;
    std::mutex mutex;  // one reader of the events at a time, so none is missed by another
    uint64_t generation = 0;
    bool blind = false;
};

ZoneWatch::ZoneWatch(int descriptor, std::string path, std::string name)
    : state_(std::make_unique<State>()) {
    state_->descriptor = descriptor;
    state_->path = std::move(path);
    state_->name = std::move(name);
}

ZoneWatch::~ZoneWatch() {
    close(state_->descriptor);
}

std::shared_ptr<ZoneWatch> ZoneWatch::For(const std::string& path) {
    static std::mutex tableMutex;
    // Never destroyed: a watch may still be asked while the process exits.
    static auto* const table = new std::unordered_map<std::string, std::shared_ptr<ZoneWatch>>;
    std::lock_guard<std::mutex> holding(tableMutex);
    const auto found = table->find(path);
    if (found != table->end()) {
        return found->second;
    }
    if (table->size() >= kMaxWatches) {
        return nullptr;
    }
    const Parts parts = Split(path);
    struct stat status;
    // Events name the link, not its target: a link is looked at every time instead.
    if (parts.name.empty() || lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        return nullptr;
    }
    const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    if (inotify_add_watch(descriptor, parts.folder.c_str(), kWatched) < 0) {
        close(descriptor);
        return nullptr;
    }
    auto watch = std::make_shared<ZoneWatch>(descriptor, path, parts.name);
    table->emplace(path, watch);
    return watch;
}

std::optional<uint64_t> ZoneWatch::Generation() {
    State& state = *state_;
    std::lock_guard<std::mutex> holding(state.mutex);
    alignas(inotify_event) char events[4096];
    while (!state.blind) {
        const ssize_t got = read(state.descriptor, events, sizeof events);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            break;  // every event so far is taken in
        }
        if (got <= 0) {
            state.blind = true;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & kBlinding) != 0) {
                state.blind = true;
            } else if (event->len > 0 && state.name == event->name) {
                ++state.generation;
                // A link put in the file's place names a file this watch does not see.
                struct stat status;
                if (lstat(state.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
                    state.blind = true;
                }
            }
        }
    }
    if (state.blind) {
        return std::nullopt;
    }
    return state.generation;
}

}  // namespace cvdk
