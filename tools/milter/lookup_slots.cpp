// lookup_slots.cpp -- a bound on verifications in flight, so a slow name server cannot pile up
// threads and sockets, and a share of it per client, so that one client cannot take them all.
#include "lookup_slots.h"

#include <algorithm>

namespace cvdk {

std::string SlotClientKey(const std::optional<std::array<uint8_t, 16>>& address) {
    if (!address) {
        return "";
    }
    constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool ipv4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address->begin());
    return std::string(address->begin(), ipv4 ? address->end() : address->begin() + 8);
}

SlotOutcome LookupSlots::TryTake(const std::string& client, size_t limit, size_t clientLimit) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ >= limit) {
        return SlotOutcome::kAllTaken;
    }
    const auto held = byClient_.find(client);
    if (held != byClient_.end() && held->second >= clientLimit) {
        return SlotOutcome::kClientShare;
    }
    if (clientLimit == 0) {
        return SlotOutcome::kClientShare;
    }
    ++byClient_[client];
    ++taken_;
    return SlotOutcome::kTaken;
}

void LookupSlots::Give(const std::string& client) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto held = byClient_.find(client);
    if (held == byClient_.end()) {
        return;
    }
    if (--held->second == 0) {
        byClient_.erase(held);  // so that the map holds only the clients verifying now
    }
    --taken_;
}

size_t LookupSlots::taken() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

size_t LookupSlots::takenBy(const std::string& client) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto held = byClient_.find(client);
    return held == byClient_.end() ? 0 : held->second;
}

}  // namespace cvdk
