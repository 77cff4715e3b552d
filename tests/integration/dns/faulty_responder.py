#!/usr/bin/python3
"""faulty_responder.py -- a scripted DNS responder on 127.0.0.1 that misbehaves on request.

Serves UDP and TCP on one free port, prints that port on a line of its own, and answers by the
first label of the question name:

  servfail, refused, formerr, notimp, nxdomain  that RCODE
  barefail        SERVFAIL without the question section, as some servers send errors
  nodata          NOERROR without records
  silent          no answer at all, on either transport
  malformed       an answer cut off in the middle of its record
  truncated       UDP: TC set, TXT "note=first" only; TCP: that and TXT "v=DKIM1; p=TCP"
  truncatedempty  UDP: TC set, no records; TCP: TXT "whole"
  truncatednotcp  UDP: TC set, TXT "note=first"; TCP: the connection is closed unanswered
  transport       TXT "udp" or "tcp", the transport the question came over
  recursion       TXT "rd=1" or "rd=0", the question's RD bit
  alias-servfail  CNAME to servfail.<rest of the name>
  alias-silent    CNAME to silent.<rest of the name>
  late            TXT "v=DKIM1; p=LATE", but only 2.5 seconds after the question (UDP)
  wrongid         TXT "v=DKIM1; p=FORGED" under another message ID
  wrongquestion   TXT "v=DKIM1; p=FORGED" for forged.<rest of the name>, which was not asked
  foreignowner    the question echoed, but the TXT "v=DKIM1; p=FORGED" is owned by another name
  lossy           TXT "v=DKIM1; p=LOSSY" for every second question; the others go unanswered
  anything else   NXDOMAIN

dnspython shuffles the records of an RRset on the wire, so where two TXT records go out together
only one of them is a key record: the lookup puts that one first whatever the order.

It exits when its standard input closes or after --lifetime seconds, whichever comes first.
"""
import argparse
import heapq
import itertools
import select
import socket
import sys
import time

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

RCODES = {
    'servfail': dns.rcode.SERVFAIL,
    'refused': dns.rcode.REFUSED,
    'formerr': dns.rcode.FORMERR,
    'notimp': dns.rcode.NOTIMP,
    'nxdomain': dns.rcode.NXDOMAIN,
}


def txt(response, name, *texts):
    for text in texts:
        rrset = response.find_rrset(response.answer, name, dns.rdataclass.IN, dns.rdatatype.TXT,
                                    create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.TXT, '"%s"' % text), 300)


LATE_SECONDS = 2.5
questions_seen = {'lossy': 0}


def answer(wire, transport):
    """The reply's bytes for one question, or None to stay silent; (seconds, bytes) to answer
    after a delay."""
    query = dns.message.from_wire(wire)
    question = query.question[0]
    name = question.name
    label = name.labels[0].decode('ascii').lower() if name.labels else ''
    response = dns.message.make_response(query)
    response.flags |= dns.flags.AA
    if label in RCODES:
        response.set_rcode(RCODES[label])
    elif label == 'barefail':
        response.set_rcode(dns.rcode.SERVFAIL)
        response.question = []
    elif label == 'nodata':
        pass
    elif label == 'silent':
        return None
    elif label == 'malformed':
        txt(response, name, 'v=DKIM1; p=cut off here')
        return response.to_wire()[:-9]
    elif label in ('truncated', 'truncatedempty', 'truncatednotcp'):
        if transport == 'tcp':
            if label == 'truncatednotcp':
                return None
            texts = ['whole'] if label == 'truncatedempty' else ['note=first', 'v=DKIM1; p=TCP']
            txt(response, name, *texts)
        else:
            response.flags |= dns.flags.TC
            if label != 'truncatedempty':
                txt(response, name, 'note=first')
    elif label == 'transport':
        txt(response, name, transport)
    elif label == 'recursion':
        txt(response, name, 'rd=1' if query.flags & dns.flags.RD else 'rd=0')
    elif label in ('alias-servfail', 'alias-silent'):
        target = dns.name.Name([label.split('-')[1].encode('ascii')] + list(name.labels[1:]))
        rrset = response.find_rrset(response.answer, name, dns.rdataclass.IN,
                                    dns.rdatatype.CNAME, create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.CNAME,
                                      target.to_text()), 300)
    elif label == 'late':
        txt(response, name, 'v=DKIM1; p=LATE')
        return (LATE_SECONDS, response.to_wire())
    elif label == 'wrongid':
        txt(response, name, 'v=DKIM1; p=FORGED')
        response.id = (query.id + 1) & 0xFFFF
    elif label in ('wrongquestion', 'foreignowner'):
        forged = dns.name.Name([b'forged'] + list(name.labels[1:]))
        if label == 'wrongquestion':
            response.question = [dns.rrset.RRset(forged, dns.rdataclass.IN, dns.rdatatype.TXT)]
        txt(response, forged, 'v=DKIM1; p=FORGED')
    elif label == 'lossy':
        questions_seen['lossy'] += 1
        if questions_seen['lossy'] % 2 == 1:
            return None
        txt(response, name, 'v=DKIM1; p=LOSSY')
    else:
        response.set_rcode(dns.rcode.NXDOMAIN)
    return response.to_wire()


def bind_pair():
    """A UDP and a TCP socket bound to the same free port on 127.0.0.1."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(('127.0.0.1', 0))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(('127.0.0.1', udp.getsockname()[1]))
        except OSError:
            udp.close()
            tcp.close()
            continue
        tcp.listen(16)
        return udp, tcp
    raise SystemExit('no free port pair')


def read_exactly(connection, count):
    data = b''
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp(connection, held):
    connection.settimeout(2)
    try:
        length = read_exactly(connection, 2)
        wire = length and read_exactly(connection, int.from_bytes(length, 'big'))
        if not wire:
            connection.close()
            return
        reply = answer(wire, 'tcp')
        if isinstance(reply, tuple):
            reply = reply[1]  # a late answer is late over UDP only
    except (OSError, dns.exception.DNSException):
        connection.close()
        return
    if reply is None:
        label = dns.message.from_wire(wire).question[0].name.labels[0].lower()
        if label == b'silent':
            held.append(connection)  # keep it open and unanswered until we exit
        else:
            connection.close()
        return
    try:
        connection.sendall(len(reply).to_bytes(2, 'big') + reply)
    except OSError:
        pass
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=60)
    arguments = parser.parse_args()
    deadline = time.monotonic() + arguments.lifetime
    udp, tcp = bind_pair()
    print(udp.getsockname()[1], flush=True)
    held = []
    delayed = []  # (when, sequence, bytes, peer), the earliest first
    sequence = itertools.count()
    watched = [udp, tcp, sys.stdin]
    while time.monotonic() < deadline:
        now = time.monotonic()
        while delayed and delayed[0][0] <= now:
            _, _, reply, peer = heapq.heappop(delayed)
            udp.sendto(reply, peer)
        wake = min([deadline] + [entry[0] for entry in delayed[:1]])
        ready, _, _ = select.select(watched, [], [], max(0.0, wake - now))
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if udp in ready:
            wire, peer = udp.recvfrom(65535)
            try:
                reply = answer(wire, 'udp')
            except dns.exception.DNSException:
                reply = None
            if isinstance(reply, tuple):
                heapq.heappush(delayed, (time.monotonic() + reply[0], next(sequence), reply[1],
                                         peer))
            elif reply is not None:
                udp.sendto(reply, peer)
        if tcp in ready:
            connection, _ = tcp.accept()
            serve_tcp(connection, held)
    for connection in held:
        connection.close()


if __name__ == '__main__':
    main()
