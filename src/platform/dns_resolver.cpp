// dns_resolver.cpp -- asks name servers over UDP and TCP, with the DNS client's option bits.
#include "platform/dns_resolver.h"

#include <string>
#include <sys/time.h>

#include "platform/dns_client.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;  // ERROR_OUTOFMEMORY, as the DNS client reports it
constexpr DNS_STATUS kRcodeBase = 9000;      // DNS_ERROR_RCODE_* are 9000 + the answer's RCODE
// Large enough for a 4096-bit key record in one datagram, small enough to avoid fragmentation.
constexpr uint16_t kEdnsUdpSize = 1232;

struct QueryOptions {
    bool acceptTruncated;
    bool tcpOnly;
    bool recursionDesired;
};

QueryOptions ReadOptionBits(uint32_t options) {
    return {(options & DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE) != 0,
            (options & DNS_QUERY_USE_TCP_ONLY) != 0, (options & DNS_QUERY_NO_RECURSION) == 0};
}

bool IsIpv6(const NameServer& server) {
    return server.address.find(':') != std::string::npos;
}

// A resolver that knows only this server, so that each server keeps its own port and a silent
// one is not remembered as unreachable between our own attempts.
LdnsResolver MakeResolver(const NameServer& server, const QueryOptions& options) {
    LdnsResolver resolver(ldns_resolver_new());
    LdnsRdf address(ldns_rdf_new_frm_str(IsIpv6(server) ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A,
                                         server.address.c_str()));
    if (!resolver || !address ||
        ldns_resolver_push_nameserver(resolver.get(), address.get()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    ldns_resolver_set_port(resolver.get(), server.port);
    ldns_resolver_set_timeout(resolver.get(), timeval{kQueryTimeoutSeconds, 0});
    ldns_resolver_set_retry(resolver.get(), 1);
    ldns_resolver_set_retrans(resolver.get(), 0);
    ldns_resolver_set_random(resolver.get(), false);
    ldns_resolver_set_usevc(resolver.get(), options.tcpOnly);
    ldns_resolver_set_fallback(resolver.get(), !options.acceptTruncated);
    ldns_resolver_set_recursive(resolver.get(), options.recursionDesired);
    ldns_resolver_set_edns_udp_size(resolver.get(), kEdnsUdpSize);
    return resolver;
}

bool IsTransportFailure(ldns_status status) {
    switch (status) {
        case LDNS_STATUS_NETWORK_ERR:
        case LDNS_STATUS_RES_NO_NS:
        case LDNS_STATUS_SOCKET_ERROR:
        case LDNS_STATUS_ADDRESS_ERR:
            return true;
        default:
            return false;
    }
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
        ldns_rr* copy = ldns_rr_clone(record);
        if (!copy || !ldns_rr_list_push_rr(records.get(), copy)) {
            ldns_rr_free(copy);
            return nullptr;
        }
    }
    return records;
}

// Judges one reply to query.
DnsAnswer ReadReply(const ldns_pkt* query, const ldns_pkt* reply, uint16_t type,
                    const QueryOptions& options) {
    if (ldns_pkt_id(reply) != ldns_pkt_id(query) || !ldns_pkt_qr(reply) ||
        !AnswersQuestion(query, reply)) {
        return {DNS_ERROR_BAD_PACKET, nullptr};
    }
    if (ldns_pkt_tc(reply) && !options.acceptTruncated) {
        return {DNS_ERROR_RCODE_SERVER_FAILURE, nullptr};  // ldns's retry over TCP failed too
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

DnsAnswer AskServer(const NameServer& server, const ldns_rdf* name, uint16_t type,
                    const QueryOptions& options) {
    LdnsResolver resolver = MakeResolver(server, options);
    if (!resolver) {
        return {kNotEnoughMemory, nullptr};
    }
    ldns_pkt* rawQuery = nullptr;
    ldns_status status = ldns_resolver_prepare_query_pkt(
        &rawQuery, resolver.get(), name, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN,
        options.recursionDesired ? LDNS_RD : 0);
    LdnsPacket query(rawQuery);
    if (status != LDNS_STATUS_OK || !query) {
        return {kNotEnoughMemory, nullptr};
    }
    ldns_pkt_set_rd(query.get(), options.recursionDesired);
    ldns_pkt* rawReply = nullptr;
    status = ldns_resolver_send_pkt(&rawReply, resolver.get(), query.get());
    LdnsPacket reply(rawReply);
    if (status == LDNS_STATUS_MEM_ERR) {
        return {kNotEnoughMemory, nullptr};
    }
    if (IsTransportFailure(status) || (status == LDNS_STATUS_OK && !reply)) {
        return {DNS_ERROR_RECORD_TIMED_OUT, nullptr};
    }
    if (status != LDNS_STATUS_OK) {
        return {DNS_ERROR_BAD_PACKET, nullptr};  // what came back is not a DNS message
    }
    return ReadReply(query.get(), reply.get(), type, options);
}

}  // namespace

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
            DnsAnswer answer = AskServer(server, name, type, queryOptions);
            if (answer.status != DNS_ERROR_RECORD_TIMED_OUT) {
                return answer;
            }
        }
    }
    return {DNS_ERROR_RECORD_TIMED_OUT, nullptr};
}

}  // namespace cvdk
