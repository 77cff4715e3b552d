// milter_session.cpp -- the milter protocol (version 6) as the MTA speaks it: packets staged
// until a step the milter answers, then sent in one write and the answer read.
#include "milter_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmilter/mfapi.h>
#include <libmilter/mfdef.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace cvdk::bench {
namespace {

constexpr uint32_t kProtocolVersion = SMFI_PROT_VERSION;

// What Postfix 3.x offers a milter: every step may be left out or left unanswered, and header
// values may keep their leading space. Each milter then asks for what it would ask Postfix for.
constexpr unsigned long kOfferedSteps =
    SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOMAIL | SMFIP_NORCPT | SMFIP_NOBODY | SMFIP_NOHDRS |
    SMFIP_NOEOH | SMFIP_NOUNKNOWN | SMFIP_NODATA | SMFIP_SKIP | SMFIP_RCPT_REJ | SMFIP_NR_HDR |
    SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_DATA | SMFIP_NR_UNKN |
    SMFIP_NR_EOH | SMFIP_NR_BODY | SMFIP_HDR_LEADSPC;
constexpr unsigned long kOfferedActions = SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_ADDRCPT |
                                          SMFIF_DELRCPT | SMFIF_CHGHDRS | SMFIF_QUARANTINE |
                                          SMFIF_CHGFROM | SMFIF_ADDRCPT_PAR | SMFIF_SETSYMLIST;

constexpr const char* kClientName = "client.bench.test";
constexpr uint16_t kClientPort = 40000;
constexpr const char* kSender = "<alice@bench.example>";
constexpr const char* kRecipient = "<bob@receiver.example>";
constexpr size_t kMaxReply = 16 * 1024 * 1024;  // far above any header field a milter adds
constexpr size_t kReadSize = 64 * 1024;

void AppendUint32(std::string& out, uint32_t value) {
    const uint32_t wire = htonl(value);
    out.append(reinterpret_cast<const char*>(&wire), sizeof wire);
}

uint32_t ReadUint32(std::string_view data) {
    uint32_t wire = 0;
    std::memcpy(&wire, data.data(), sizeof wire);
    return ntohl(wire);
}

// The strings of a packet, each with its NUL.
std::string CStrings(std::initializer_list<std::string_view> strings) {
    std::string data;
    for (std::string_view text : strings) {
        data.append(text).push_back('\0');
    }
    return data;
}

// The first NUL-ended string of data, and data after it; MilterError when there is no NUL.
std::string_view TakeCString(std::string_view& data) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos) {
        throw MilterError("a reply's string has no NUL");
    }
    const std::string_view text = data.substr(0, nul);
    data.remove_prefix(nul + 1);
    return text;
}

MilterChange ParseChange(char code, std::string_view data) {
    MilterChange change;
    change.code = code;
    if (code != SMFIR_ADDHEADER && code != SMFIR_INSHEADER && code != SMFIR_CHGHEADER) {
        return change;
    }
    if (code != SMFIR_ADDHEADER) {
        if (data.size() < 4) {
            throw MilterError(std::string("a '") + code + "' reply without its index");
        }
        change.index = ReadUint32(data);
        data.remove_prefix(4);
    }
    change.name = TakeCString(data);
    change.value = TakeCString(data);
    return change;
}

bool IsModification(char code) {
    static constexpr char kCodes[] = {SMFIR_ADDRCPT,   SMFIR_DELRCPT,   SMFIR_ADDRCPT_PAR,
                                      SMFIR_REPLBODY,  SMFIR_CHGFROM,   SMFIR_ADDHEADER,
                                      SMFIR_INSHEADER, SMFIR_CHGHEADER, SMFIR_QUARANTINE};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool IsFinalAnswer(char code) {
    static constexpr char kCodes[] = {SMFIR_ACCEPT,   SMFIR_CONTINUE, SMFIR_DISCARD,
                                      SMFIR_REJECT,   SMFIR_TEMPFAIL, SMFIR_REPLYCODE,
                                      SMFIR_SHUTDOWN, SMFIR_CONN_FAIL};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

void ExpectContinue(char code, const char* step) {
    if (code != SMFIR_CONTINUE) {
        throw MilterError(std::string("the milter answered '") + code + "' to " + step +
                          ", before the end of the message");
    }
}

int Dial(const MilterAddress& address) {
    if (!address.tcp) {
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        if (address.address.size() >= sizeof peer.sun_path) {
            throw MilterError("socket path too long: " + address.address);
        }
        std::memcpy(peer.sun_path, address.address.c_str(), address.address.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            const int error = errno;
            if (fd >= 0) {
                close(fd);
            }
            throw std::system_error(error, std::generic_category(), "dial " + address.address);
        }
        return fd;
    }
    const size_t colon = address.address.rfind(':');
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, address.address.substr(0, colon).c_str(), &peer.sin_addr) != 1) {
        throw MilterError("not an IPv4 HOST:PORT: " + address.address);
    }
    peer.sin_port = htons(static_cast<uint16_t>(std::stoul(address.address.substr(colon + 1))));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::system_error(error, std::generic_category(), "dial " + address.address);
    }
    // Each write ends a flight that the milter answers, so nothing is gained by holding it back.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

MilterSession::MilterSession(const MilterAddress& address, int timeoutSeconds)
    : socket_(Dial(address)) {
    const timeval timeout{timeoutSeconds, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    try {
        Negotiate();
    } catch (...) {
        close(socket_);
        throw;
    }
}

MilterSession::~MilterSession() {
    close(socket_);
}

bool MilterSession::LeadingSpace() const {
    return (steps_ & SMFIP_HDR_LEADSPC) != 0;
}

void MilterSession::Negotiate() {
    std::string offer;
    AppendUint32(offer, kProtocolVersion);
    AppendUint32(offer, static_cast<uint32_t>(kOfferedActions));
    AppendUint32(offer, static_cast<uint32_t>(kOfferedSteps));
    Stage(SMFIC_OPTNEG, offer);
    Flush();
    char code = 0;
    const std::string answer = ReadPacket(code);
    if (code != SMFIC_OPTNEG || answer.size() < MILTER_OPTLEN) {
        throw MilterError("the milter's negotiation reply is malformed");
    }
    // Macro lists after the three words (SMFIF_SETSYMLIST) only narrow what is worth sending.
    const uint32_t version = ReadUint32(answer);
    const unsigned long actions = ReadUint32(std::string_view(answer).substr(4));
    steps_ = ReadUint32(std::string_view(answer).substr(8));
    if (version < 2 || version > kProtocolVersion) {
        throw MilterError("the milter speaks protocol version " + std::to_string(version));
    }
    if ((actions & ~kOfferedActions) != 0 || (steps_ & ~kOfferedSteps) != 0) {
        throw MilterError("the milter asks for actions or steps the MTA did not offer");
    }
}

void MilterSession::Open(const SessionFacts& facts) {
    if ((steps_ & SMFIP_NOCONNECT) == 0) {
        const std::string verbose = std::string(kClientName) + " [" + facts.clientAddress + "]";
        StageMacros(SMFIC_CONNECT,
                    {"j", "mx.bench.test", "{daemon_name}", facts.daemonName, "_", verbose});
        std::string connect = CStrings({kClientName});
        connect.push_back(SMFIA_INET);
        const uint16_t port = htons(kClientPort);
        connect.append(reinterpret_cast<const char*>(&port), sizeof port);
        connect += CStrings({facts.clientAddress});
        Stage(SMFIC_CONNECT, connect);
        ExpectContinue(Await(SMFIP_NR_CONN), "CONNECT");
    }
    if ((steps_ & SMFIP_NOHELO) == 0) {
        Stage(SMFIC_HELO, CStrings({kClientName}));
        ExpectContinue(Await(SMFIP_NR_HELO), "HELO");
    }
}

std::vector<MilterChange> MilterSession::Send(const MtaMessage& message, std::string_view queueId) {
    if ((steps_ & SMFIP_NOMAIL) == 0) {
        StageMacros(SMFIC_MAIL, {"i", queueId});
        Stage(SMFIC_MAIL, CStrings({kSender}));
        ExpectContinue(Await(SMFIP_NR_MAIL), "MAIL");
    }
    if ((steps_ & SMFIP_NORCPT) == 0) {
        Stage(SMFIC_RCPT, CStrings({kRecipient}));
        ExpectContinue(Await(SMFIP_NR_RCPT), "RCPT");
    }
    if ((steps_ & SMFIP_NODATA) == 0) {
        Stage(SMFIC_DATA, {});
        ExpectContinue(Await(SMFIP_NR_DATA), "DATA");
    }
    if ((steps_ & SMFIP_NOHDRS) == 0) {
        const bool leadingSpace = LeadingSpace();
        for (const HeaderField& field : message.fields) {
            std::string_view value = field.value;
            if (!leadingSpace && !value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            Stage(SMFIC_HEADER, CStrings({field.name, value}));
            ExpectContinue(Await(SMFIP_NR_HDR), "a header field");
        }
    }
    if ((steps_ & SMFIP_NOEOH) == 0) {
        Stage(SMFIC_EOH, {});
        ExpectContinue(Await(SMFIP_NR_EOH), "the end of the header");
    }
    if ((steps_ & SMFIP_NOBODY) == 0) {
        const std::string_view body = message.body;
        for (size_t at = 0; at < body.size(); at += MILTER_CHUNK_SIZE) {
            StageBody(body.substr(at, MILTER_CHUNK_SIZE));
            const char answer = Await(SMFIP_NR_BODY);
            if (answer == SMFIR_SKIP) {
                break;
            }
            ExpectContinue(answer, "a body chunk");
        }
    }
    StageMacros(SMFIC_BODYEOB, {"i", queueId});
    Stage(SMFIC_BODYEOB, {});
    Flush();
    std::vector<MilterChange> changes;
    for (;;) {
        char code = 0;
        const std::string data = ReadPacket(code);
        if (code == SMFIR_PROGRESS) {
            continue;
        }
        if (IsModification(code)) {
            changes.push_back(ParseChange(code, data));
            continue;
        }
        if (!IsFinalAnswer(code)) {
            throw MilterError(std::string("unknown reply '") + code + "' at the end");
        }
        if (code != SMFIR_ACCEPT && code != SMFIR_CONTINUE) {
            throw MilterError(std::string("the milter answered '") + code +
                              "' at the end of the message");
        }
        return changes;
    }
}

void MilterSession::Quit() {
    Stage(SMFIC_QUIT, {});
    Flush();
}

void MilterSession::StagePacket(char command, size_t dataLength) {
    AppendUint32(staged_, static_cast<uint32_t>(dataLength + 1));
    staged_.push_back(command);
}

void MilterSession::Stage(char command, std::string_view data) {
    StagePacket(command, data.size());
    staged_.append(data);
}

void MilterSession::StageBody(std::string_view chunk) {
    StagePacket(SMFIC_BODY, chunk.size());
    bodyPieces_.push_back({staged_.size(), chunk});  // sent from the message, not copied
}

void MilterSession::StageMacros(char command, std::initializer_list<std::string_view> pairs) {
    std::string data(1, command);
    data += CStrings(pairs);
    Stage(SMFIC_MACRO, data);
}

void MilterSession::Flush() {
    std::vector<iovec> vectors;
    vectors.reserve(2 * bodyPieces_.size() + 1);
    size_t staged = 0;
    for (const BodyPiece& piece : bodyPieces_) {
        vectors.push_back({staged_.data() + staged, piece.stagedOffset - staged});
        vectors.push_back({const_cast<char*>(piece.chunk.data()), piece.chunk.size()});
        staged = piece.stagedOffset;
    }
    vectors.push_back({staged_.data() + staged, staged_.size() - staged});
    size_t first = 0;
    while (first < vectors.size()) {
        msghdr header{};
        header.msg_iov = vectors.data() + first;
        header.msg_iovlen = std::min<size_t>(vectors.size() - first, IOV_MAX);
        const ssize_t sent = sendmsg(socket_, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            throw MilterError(std::string("write to the milter: ") + std::strerror(errno));
        }
        // A short write (a full socket buffer at a timeout or a signal): resume where it stopped.
        size_t left = static_cast<size_t>(sent);
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first++].iov_len;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    staged_.clear();
    bodyPieces_.clear();
}

char MilterSession::Await(unsigned long noReply) {
    if ((steps_ & noReply) != 0) {
        return SMFIR_CONTINUE;  // staged, to go with the next step that is answered
    }
    Flush();
    for (;;) {
        char code = 0;
        const std::string data = ReadPacket(code);
        if (code == SMFIR_PROGRESS) {
            continue;
        }
        if (code == SMFIR_REPLYCODE) {
            throw MilterError("the milter answered " + data.substr(0, data.find('\0')) +
                              " before the end of the message");
        }
        return code;
    }
}

std::string MilterSession::ReadPacket(char& code) {
    auto fill = [this](size_t wanted) {
        while (received_.size() - receivedAt_ < wanted) {
            char chunk[kReadSize];
            const ssize_t got = read(socket_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                throw MilterError("the milter closed the connection");
            }
            if (got < 0) {
                throw MilterError(errno == EAGAIN ? std::string("no reply from the milter in time")
                                                  : std::string("read: ") + std::strerror(errno));
            }
            received_.append(chunk, static_cast<size_t>(got));
        }
    };
    if (receivedAt_ == received_.size()) {
        received_.clear();
        receivedAt_ = 0;
    }
    fill(MILTER_LEN_BYTES);
    const uint32_t length = ReadUint32(std::string_view(received_).substr(receivedAt_));
    if (length == 0 || length > kMaxReply) {
        throw MilterError("a reply of length " + std::to_string(length));
    }
    fill(MILTER_LEN_BYTES + length);
    code = received_[receivedAt_ + MILTER_LEN_BYTES];
    std::string data = received_.substr(receivedAt_ + MILTER_LEN_BYTES + 1, length - 1);
    receivedAt_ += MILTER_LEN_BYTES + length;
    return data;
}

}  // namespace cvdk::bench
