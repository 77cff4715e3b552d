// milter_session.h -- the MTA's side of one milter connection: the negotiation, then each
// message's steps in the order an MTA sends them, a reply awaited only where the milter wants
// to give one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mta_message.h"

namespace cvdk::bench {

// What the MTA tells the milter about the SMTP session and each message.
struct SessionFacts {
    std::string clientAddress;  // the SMTP client's IPv4 address
    std::string daemonName;     // {daemon_name}: which of the MTA's listeners took the message
};

// Where the milter listens: a unix socket path, or HOST:PORT over TCP.
struct MilterAddress {
    bool tcp = false;
    std::string address;
};

// A reply the MTA could not take, or an answer other than the one a message needs (a reject, a
// tempfail); the connection is not used again.
struct MilterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MilterSession {
public:
    // Dials and negotiates, offering what Postfix 3.x offers; every read and write is bounded by
    // timeoutSeconds. Throws MilterError, or std::system_error when the dial fails.
    MilterSession(const MilterAddress& address, int timeoutSeconds);
    ~MilterSession();
    MilterSession(const MilterSession&) = delete;
    MilterSession& operator=(const MilterSession&) = delete;

    // The connection's steps (macros, CONNECT, HELO), once before the first message.
    void Open(const SessionFacts& facts);

    // One message from MAIL to the end of the message, under the queue ID queueId; returns the
    // changes the milter asked for. Throws MilterError when the milter answers anything but
    // continue (or skip, to a body chunk) before the end, or accept or continue at the end.
    std::vector<MilterChange> Send(const MtaMessage& message, std::string_view queueId);

    // SMFIC_QUIT; the milter closes its side.
    void Quit();

    // The milter asked for header values with their leading space.
    bool LeadingSpace() const;

private:
    // A body chunk, sent in place between the staged bytes before and after stagedOffset.
    struct BodyPiece {
        size_t stagedOffset;
        std::string_view chunk;
    };

    void StagePacket(char command, size_t dataLength);
    void Stage(char command, std::string_view data);
    void StageBody(std::string_view chunk);
    void StageMacros(char command, std::initializer_list<std::string_view> namesAndValues);
    void Flush();
    // Sends what is staged with a step the milter answers unless it asked not to (noReply);
    // returns the reply's code, or SMFIR_CONTINUE when none comes.
    char Await(unsigned long noReply);
    std::string ReadPacket(char& code);
    void Negotiate();

    int socket_ = -1;
    unsigned long steps_ = 0;  // the protocol flags the milter asked for
    std::string staged_;       // packets not yet written
    std::vector<BodyPiece> bodyPieces_;
    std::string received_;
    size_t receivedAt_ = 0;
};

}  // namespace cvdk::bench
