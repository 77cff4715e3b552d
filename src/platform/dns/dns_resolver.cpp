// dns_resolver.cpp -- asks name servers over UDP and TCP, with the DNS client's option bits.
#include "platform/dns/dns_resolver.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <sys/random.h>

#include "platform/dns/dns_client.h"
#include "platform/dns/dns_transport.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;  // ERROR_OUTOFMEMORY, as the DNS client reports it
constexpr DNS_STATUS kInternalError = 1359;  // ERROR_INTERNAL_ERROR: the kernel gave no random ID
constexpr DNS_STATUS kRcodeBase = 9000;      // DNS_ERROR_RCODE_* are 9000 + the answer's RCODE
// Large enough for a 4096-bit key record in one datagram, small enough to avoid fragmentation.
constexpr uint16_t kEdnsUdpSize = 1232;

std::atomic<int> gQueryTimeoutSeconds{kQueryTimeoutSeconds};
// The calling thread's ScopedLookupDeadline, when one stands.
thread_local std::optional<DnsDeadline> tLookupDeadline;

bool LookupDeadlinePassed() {
    return tLookupDeadline && std::chrono::steady_clock::now() >= *tLookupDeadline;
}

struct QueryOptions {
    bool acceptTruncated;
    bool tcpOnly;
    bool recursionDesired;
};

QueryOptions ReadOptionBits(uint32_t options) {
    return {(options & DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE) != 0,
            (options & DNS_QUERY_USE_TCP_ONLY) != 0, (options & DNS_QUERY_NO_RECURSION) == 0};
}

// An ID that nobody off the path can predict: with the kernel's ephemeral port, it is what a
// forger has to guess for a reply to be taken.
std::optional<uint16_t> RandomQueryId() {
    uint16_t id = 0;
    while (true) {
        const ssize_t filled = getrandom(&id, sizeof(id), 0);
        if (filled == static_cast<ssize_t>(sizeof(id))) {
            return id;
        }
        if (filled < 0 && errno != EINTR) {
            return std::nullopt;
        }
    }
}

// A query for name and type under id, with RD as the options say, offering kEdnsUdpSize.
LdnsPacket BuildQuery(const ldns_rdf* name, uint16_t type, const QueryOptions& options,
                      uint16_t id) {
    LdnsPacket query(ldns_pkt_new());
    LdnsRr question(ldns_rr_new());
    LdnsRdf owner(ldns_rdf_clone(name));
    if (!query || !question || !owner) {
        return nullptr;
    }
    ldns_rr_set_owner(question.get(), owner.release());
    ldns_rr_set_type(question.get(), static_cast<ldns_rr_type>(type));
    ldns_rr_set_class(question.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_question(question.get(), true);
    if (!ldns_pkt_push_rr(query.get(), LDNS_SECTION_QUESTION, question.get())) {
        return nullptr;
    }
    question.release();  // the packet owns it now
    ldns_pkt_set_id(query.get(), id);
    ldns_pkt_set_rd(query.get(), options.recursionDesired);
    ldns_pkt_set_edns_udp_size(query.get(), kEdnsUdpSize);
    return query;
}

LdnsPacket ParseMessage(const WireMessage& message) {
    ldns_pkt* rawPacket = nullptr;
    const ldns_status status = ldns_wire2pkt(&rawPacket, message.data(), message.size());
    LdnsPacket packet(rawPacket);
    return status == LDNS_STATUS_OK ? std::move(packet) : nullptr;
}

bool HoldsTypeOrAlias(const ldns_rr_list* records, uint16_t type) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        ldns_rr_type recordType = ldns_rr_get_type(ldns_rr_list_rr(records, i));
        if (recordType == type || recordType == LDNS_RR_TYPE_CNAME) {
            return true;
        }
    }
    return false;
}

// Whether reply repeats the one question of query: the same name (ASCII case ignored), type
// and class. A reply to another question is no answer to ours, whatever its ID says. Some
// servers leave the question out of an error reply; such a reply carries no records to forge.
bool AnswersQuestion(const ldns_pkt* query, const ldns_pkt* reply) {
    const ldns_rr_list* asked = ldns_pkt_question(query);
    const ldns_rr_list* echoed = ldns_pkt_question(reply);
    if (ldns_rr_list_rr_count(echoed) == 0 && ldns_pkt_get_rcode(reply) != LDNS_RCODE_NOERROR) {
        return true;
    }
    if (ldns_rr_list_rr_count(asked) != 1 || ldns_rr_list_rr_count(echoed) != 1) {
        return false;
    }
    const ldns_rr* question = ldns_rr_list_rr(asked, 0);
    const ldns_rr* repeated = ldns_rr_list_rr(echoed, 0);
    return ldns_dname_compare(ldns_rr_owner(question), ldns_rr_owner(repeated)) == 0 &&
           ldns_rr_get_type(question) == ldns_rr_get_type(repeated) &&
           ldns_rr_get_class(question) == ldns_rr_get_class(repeated);
}

// Whether reply is the server's answer to query: a response under our ID to our one question.
// Anything else arriving where the answer is awaited is passed over rather than taken for a
// failure, since whoever can reach our port can send it (RFC 5452): one forged datagram must not
// end a lookup, nor become its answer.
bool IsReplyTo(const ldns_pkt* query, const ldns_pkt* reply) {
    return ldns_pkt_id(reply) == ldns_pkt_id(query) && ldns_pkt_qr(reply) &&
           AnswersQuestion(query, reply);
}

// The answer records owned by the name asked for. Records of other names would otherwise be read
// as the name's own text: a server may add them, but only the name's own records (its TXT, or
// the alias that the lookup then follows with a query of its own) are answers.
LdnsRrList RecordsOfName(const ldns_rr_list* answer, const ldns_rdf* name) {
    LdnsRrList records(ldns_rr_list_new());
    if (!records) {
        return nullptr;
    }
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* record = ldns_rr_list_rr(answer, i);
        if (ldns_dname_compare(ldns_rr_owner(record), name) != 0) {
            continue;
        }
        if (!AppendCopy(records.get(), record)) {
            return nullptr;
        }
    }
    return records;
}

// Judges the reply to query.
DnsAnswer ReadReply(const ldns_pkt* query, const ldns_pkt* reply, uint16_t type,
                    const QueryOptions& options) {
    if (ldns_pkt_tc(reply) && !options.acceptTruncated) {
        return {DNS_ERROR_RCODE_SERVER_FAILURE, nullptr};  // the TCP answer was cut short too
    }
    if (ldns_pkt_get_rcode(reply) != LDNS_RCODE_NOERROR) {
        return {kRcodeBase + ldns_pkt_get_rcode(reply), nullptr};
    }
    LdnsRrList records = RecordsOfName(ldns_pkt_answer(reply),
                                       ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(query), 0)));
    if (!records) {
        return {kNotEnoughMemory, nullptr};
    }
    if (!HoldsTypeOrAlias(records.get(), type)) {
        // A cut answer without the records says nothing about their absence: try again later.
        return {ldns_pkt_tc(reply) ? DNS_ERROR_BAD_PACKET : DNS_INFO_NO_RECORDS, nullptr};
    }
    return {ERROR_SUCCESS, std::move(records)};
}

// The reply to query from server over transport, or nullptr when none came by deadline.
LdnsPacket Exchange(const NameServer& server, DnsTransport transport, const ldns_pkt* query,
                    std::span<const uint8_t> queryWire, DnsDeadline deadline) {
    DnsChannel channel(server, transport, deadline);
    if (!channel.Send(queryWire, deadline)) {
        return nullptr;
    }
    while (std::optional<WireMessage> message = channel.Receive(deadline)) {
        LdnsPacket reply = ParseMessage(*message);
        if (reply && IsReplyTo(query, reply.get())) {
            return reply;
        }
    }
    return nullptr;
}

// One try of server. The datagram and any TCP fall-back share the try's deadline, so nothing the
// server does (dripping its answer, holding a connection open, sending replies that are not
// ours) keeps a lookup longer than QueryTimeoutSeconds() per try.
DnsAnswer AskServer(const NameServer& server, const ldns_rdf* name, uint16_t type,
                    const QueryOptions& options) {
    DnsDeadline deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(QueryTimeoutSeconds());
    if (tLookupDeadline && *tLookupDeadline < deadline) {
        deadline = *tLookupDeadline;
    }
    const std::optional<uint16_t> id = RandomQueryId();
    if (!id) {
        return {kInternalError, nullptr};
    }
    LdnsPacket query = BuildQuery(name, type, options, *id);
    if (!query) {
        return {kNotEnoughMemory, nullptr};
    }
    uint8_t* rawWire = nullptr;
    size_t wireSize = 0;
    const ldns_status status = ldns_pkt2wire(&rawWire, query.get(), &wireSize);
    LdnsWire wire(rawWire);
    if (status != LDNS_STATUS_OK || !wire) {
        return {kNotEnoughMemory, nullptr};
    }
    const std::span<const uint8_t> queryWire(wire.get(), wireSize);
    LdnsPacket reply;
    if (!options.tcpOnly) {
        reply = Exchange(server, DnsTransport::kUdp, query.get(), queryWire, deadline);
    }
    if (options.tcpOnly || (reply && ldns_pkt_tc(reply.get()) && !options.acceptTruncated)) {
        reply = Exchange(server, DnsTransport::kTcp, query.get(), queryWire, deadline);
    }
    if (!reply) {
        return {DNS_ERROR_RECORD_TIMED_OUT, nullptr};
    }
    return ReadReply(query.get(), reply.get(), type, options);
}

}  // namespace

ScopedLookupDeadline::ScopedLookupDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), outer_(tLookupDeadline) {
    if (!tLookupDeadline || deadline < *tLookupDeadline) {
        tLookupDeadline = deadline;
    }
}

ScopedLookupDeadline::~ScopedLookupDeadline() {
    tLookupDeadline = outer_;
}

void SetQueryTimeoutSeconds(int seconds) {
    assert(seconds > 0);
    gQueryTimeoutSeconds.store(seconds, std::memory_order_relaxed);
}

int QueryTimeoutSeconds() {
    return gQueryTimeoutSeconds.load(std::memory_order_relaxed);
}

std::vector<NameServer> SystemNameServers() {
    ldns_resolver* rawResolver = nullptr;
    if (ldns_resolver_new_frm_file(&rawResolver, nullptr) != LDNS_STATUS_OK) {
        return {};
    }
    LdnsResolver resolver(rawResolver);
    std::vector<NameServer> servers;
    ldns_rdf** addresses = ldns_resolver_nameservers(resolver.get());
    for (size_t i = 0; i < ldns_resolver_nameserver_count(resolver.get()); ++i) {
        LdnsCharText address(ldns_rdf2str(addresses[i]));
        if (address) {
            servers.push_back({address.get(), ldns_resolver_port(resolver.get())});
        }
    }
    return servers;
}

DnsAnswer QueryNameServers(const std::vector<NameServer>& servers, const ldns_rdf* name,
                           uint16_t type, uint32_t options) {
    if (servers.empty()) {
        return {DNS_ERROR_NO_DNS_SERVERS, nullptr};
    }
    const QueryOptions queryOptions = ReadOptionBits(options);
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        for (const NameServer& server : servers) {
            if (LookupDeadlinePassed()) {
                return {DNS_ERROR_RECORD_TIMED_OUT, nullptr};
            }
            DnsAnswer answer = AskServer(server, name, type, queryOptions);
            if (answer.status != DNS_ERROR_RECORD_TIMED_OUT) {
                return answer;
            }
        }
    }
    return {DNS_ERROR_RECORD_TIMED_OUT, nullptr};
}

}  // namespace cvdk
