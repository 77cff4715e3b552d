// lookup_slots.h -- a bound on verifications in flight, so a slow name server cannot pile up
// threads and sockets, and a share of it per client, so that one client cannot take them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace cvdk {

// Whom a slot is counted against: an IPv4 client by its address, an IPv6 one by its /64 (one
// host commonly has a whole /64 to pick addresses from); clients on a local socket or of an
// unknown kind share the empty key. address is the 16-byte form, IPv4 mapped (::ffff:a.b.c.d).
std::string SlotClientKey(const std::optional<std::array<uint8_t, 16>>& address);

enum class SlotOutcome {
    kTaken,
    kAllTaken,     // limit slots are taken
    kClientShare,  // the client has its share taken
};

// Counts the verifications under way, in all and per client. Nothing ever waits for a slot: a
// caller that finds none free is told so at once, and treats its message as not verified.
class LookupSlots {
public:
    // Takes a slot for client when fewer than limit are taken in all and fewer than clientLimit
    // by client. Otherwise takes none, and says which bound stood in the way.
    SlotOutcome TryTake(const std::string& client, size_t limit, size_t clientLimit);
    // As above for a caller that does not count clients.
    bool TryTake(size_t limit) { return TryTake("", limit, limit) == SlotOutcome::kTaken; }
    // Gives back a slot taken for client.
    void Give(const std::string& client);
    void Give() { Give(""); }
    size_t taken() const;
    size_t takenBy(const std::string& client) const;

private:
    mutable std::mutex mutex_;
    size_t taken_ = 0;
    std::unordered_map<std::string, size_t> byClient_;  // only clients holding a slot
};

// One slot for the life of a scope: held() tells whether it was free, outcome() why not.
class LookupSlot {
public:
    LookupSlot(LookupSlots& slots, std::string client, size_t limit, size_t clientLimit)
        : slots_(slots),
          client_(std::move(client)),
          outcome_(slots.TryTake(client_, limit, clientLimit)) {}
    LookupSlot(LookupSlots& slots, size_t limit) : LookupSlot(slots, "", limit, limit) {}
    ~LookupSlot() {
        if (held()) {
            slots_.Give(client_);
        }
    }
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;

    bool held() const { return outcome_ == SlotOutcome::kTaken; }
    SlotOutcome outcome() const { return outcome_; }

private:
    LookupSlots& slots_;
    std::string client_;
    SlotOutcome outcome_;
};

}  // namespace cvdk
