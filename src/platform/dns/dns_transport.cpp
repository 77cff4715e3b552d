// dns_transport.cpp -- carries DNS messages to one name server and back, every wait on one
// deadline.
#include "platform/dns/dns_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvdk {
namespace {

// The largest datagram UDP can carry. Servers keep to the size the query offers; one that sends
// more is still read whole rather than cut into something that misparses.
constexpr size_t kLargestDatagram = 65535;
constexpr size_t kLargestStreamMessage = 65535;  // what a two-byte length can say

struct SocketAddress {
    sockaddr_storage storage;
    socklen_t length;
};

std::optional<SocketAddress> ServerSocketAddress(const NameServer& server) {
    SocketAddress address{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, server.address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(server.port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, server.address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(server.port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Waits until socket is ready for events, false once deadline has passed. An error or a hang-up
// counts as ready: the call that follows reports it.
bool WaitUntilReady(int socket, short events, DnsDeadline deadline) {
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) {
            return false;
        }
        // Rounded up, so that poll does not wake just before the deadline only to wait again.
        const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd watch{socket, events, 0};
        const int ready =
            poll(&watch, 1, static_cast<int>(std::min<long long>(milliseconds, INT_MAX)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool FinishConnecting(int socket, DnsDeadline deadline) {
    if (!WaitUntilReady(socket, POLLOUT, deadline)) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Fills into from a stream socket. False at the deadline or when the server closes or resets the
// connection first. Bytes that trickle in do not extend the deadline.
bool ReadExactly(int socket, std::span<uint8_t> into, DnsDeadline deadline) {
    while (!into.empty()) {
        if (!WaitUntilReady(socket, POLLIN, deadline)) {
            return false;
        }
        const ssize_t received = recv(socket, into.data(), into.size(), 0);
        if (received == 0) {
            return false;
        }
        if (received > 0) {
            into = into.subspan(static_cast<size_t>(received));
        } else if (!IsWouldBlock(errno)) {
            return false;
        }
    }
    return true;
}

}  // namespace

DnsChannel::DnsChannel(const NameServer& server, DnsTransport transport, DnsDeadline deadline)
    : transport_(transport) {
    const std::optional<SocketAddress> address = ServerSocketAddress(server);
    if (!address) {
        return;
    }
    // Close-on-exec: the host may start programs while a lookup is under way.
    const int type =
        (transport == DnsTransport::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = socket(address->storage.ss_family, type, 0);
    if (fd < 0) {
        return;
    }
    // Without a bind of our own, connect takes an ephemeral port from the kernel's random choice.
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0 ||
        ((errno == EINPROGRESS || errno == EINTR) && FinishConnecting(fd, deadline));
    if (!connected) {
        close(fd);
        return;
    }
    socket_ = fd;
}

DnsChannel::~DnsChannel() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

bool DnsChannel::Send(std::span<const uint8_t> message, DnsDeadline deadline) {
    if (!IsOpen()) {
        return false;
    }
    WireMessage framed;
    if (transport_ == DnsTransport::kTcp) {
        if (message.size() > kLargestStreamMessage) {
            return false;
        }
        framed.push_back(static_cast<uint8_t>(message.size() >> 8));
        framed.push_back(static_cast<uint8_t>(message.size() & 0xFF));
    }
    framed.insert(framed.end(), message.begin(), message.end());  // one write: one TCP segment
    std::span<const uint8_t> unsent = framed;
    while (!unsent.empty()) {
        // MSG_NOSIGNAL: a server that resets the connection must not raise SIGPIPE in the host.
        const ssize_t sent = send(socket_, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            unsent = unsent.subspan(static_cast<size_t>(sent));
            continue;
        }
        if (!IsWouldBlock(errno) || !WaitUntilReady(socket_, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

std::optional<WireMessage> DnsChannel::Receive(DnsDeadline deadline) {
    if (!IsOpen()) {
        return std::nullopt;
    }
    return transport_ == DnsTransport::kUdp ? ReceiveDatagram(deadline)
                                            : ReceiveStreamMessage(deadline);
}

std::optional<WireMessage> DnsChannel::ReceiveDatagram(DnsDeadline deadline) {
    WireMessage datagram(kLargestDatagram);
    while (WaitUntilReady(socket_, POLLIN, deadline)) {
        const ssize_t received = recv(socket_, datagram.data(), datagram.size(), 0);
        if (received >= 0) {
            datagram.resize(static_cast<size_t>(received));
            return datagram;
        }
        if (!IsWouldBlock(errno)) {
            return std::nullopt;  // ECONNREFUSED: nothing listens on the server's port
        }
    }
    return std::nullopt;
}

std::optional<WireMessage> DnsChannel::ReceiveStreamMessage(DnsDeadline deadline) {
    uint8_t length[2];
    if (!ReadExactly(socket_, length, deadline)) {
        return std::nullopt;
    }
    WireMessage message((static_cast<size_t>(length[0]) << 8) | length[1]);
    if (!ReadExactly(socket_, message, deadline)) {
        return std::nullopt;
    }
    return message;
}

}  // namespace cvdk
