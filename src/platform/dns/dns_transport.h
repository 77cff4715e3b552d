// dns_transport.h -- carries DNS messages to one name server and back, every wait on one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/dns/dns_server_list.h"

namespace cvdk {

using DnsDeadline = std::chrono::steady_clock::time_point;
using WireMessage = std::vector<uint8_t>;

enum class DnsTransport { kUdp, kTcp };

// One socket to one server, closed on destruction. Over UDP the socket is connected, so the kernel
// hands it only datagrams from the server's address and port; its own port is an ephemeral one
// chosen by the kernel. No call waits past the deadline it is given, however the server behaves:
// a deadline bounds a whole exchange, not each read.
class DnsChannel {
public:
    // Opens the socket; a TCP connection is made by deadline or not at all. IsOpen tells which.
    DnsChannel(const NameServer& server, DnsTransport transport, DnsDeadline deadline);
    ~DnsChannel();
    DnsChannel(const DnsChannel&) = delete;
    DnsChannel& operator=(const DnsChannel&) = delete;

    bool IsOpen() const { return socket_ >= 0; }

    // Sends one message, over TCP behind its two-byte length. False when it could not be sent
    // whole by deadline.
    bool Send(std::span<const uint8_t> message, DnsDeadline deadline);

    // The next message from the server: one datagram, or one length-prefixed message over TCP.
    // std::nullopt when deadline comes first, or when the server can no longer answer (it closed
    // the connection, or refused the datagram): either way nothing more is worth waiting for.
    std::optional<WireMessage> Receive(DnsDeadline deadline);

private:
    std::optional<WireMessage> ReceiveDatagram(DnsDeadline deadline);
    std::optional<WireMessage> ReceiveStreamMessage(DnsDeadline deadline);

    int socket_ = -1;
    DnsTransport transport_;
};

}  // namespace cvdk
