#!/usr/bin/python3
"""faulty_responder.py -- a scripted DNS responder on loopback that misbehaves on request.

Serves UDP and TCP on one free port of 127.0.0.1 (or --address, e.g. ::1), prints that port on a
line of its own, and answers by the first label of the question name:

  servfail, refused, formerr, notimp, nxdomain  that RCODE
  barefail        SERVFAIL without the question section, as some servers send errors
  nodata          NOERROR without records
  silent          no answer at all, on either transport; a TCP connection is held open
  malformed       an answer cut off in the middle of its record
  truncated       UDP: TC set, TXT "note=first" only; TCP: that and TXT "v=DKIM1; p=TCP"
  truncatedempty  UDP: TC set, no records; TCP: TXT "whole"
  truncatednotcp  UDP: TC set, TXT "note=first"; TCP: the connection is closed unanswered
  drip            UDP: TC set, TXT "note=first"; TCP: TXT "v=DKIM1; p=DRIP", one byte a second
  stall           UDP: TC set; TCP: the length and the first two bytes of the answer, then nothing
  transport       TXT "udp" or "tcp", the transport the question came over
  recursion       TXT "rd=1" or "rd=0", the question's RD bit
  whoasks         TXT "id=ID port=PORT": the question's message ID and source port
  alias-servfail  CNAME to servfail.<rest of the name>
  alias-silent    CNAME to silent.<rest of the name>
  alias-truncatedempty  CNAME to truncatedempty.<rest of the name>
  late            TXT "v=DKIM1; p=LATE", but only 2.5 seconds after the question (UDP)
  wrongid         TXT "v=DKIM1; p=FORGED" under another message ID
  wrongidstream   that forged answer again every 0.2 seconds, for 10 seconds (UDP)
  wrongquestion   TXT "v=DKIM1; p=FORGED" for forged.<rest of the name>, which was not asked
  otherport       the right ID and question with TXT "v=DKIM1; p=FORGED", sent from another port
  foreignowner    the question echoed, but the TXT "v=DKIM1; p=FORGED" is owned by another name
  lossy           TXT "v=DKIM1; p=LOSSY" for every second question; the others go unanswered
  KINDfirst       KIND one of wrongid, wrongquestion, otherport, malformed: that reply at once,
                  then the true answer TXT "v=DKIM1; p=RIGHT" 0.3 seconds later (UDP; TCP gets
                  the true answer only)
  anything else   NXDOMAIN

dnspython shuffles the records of an RRset on the wire, so where two TXT records go out together
only one of them is a key record: the lookup puts that one first whatever the order.

Every connection and every timed reply is served from one select loop, so a dripping or held
connection never holds up the others. It exits when its standard input closes or after
--lifetime seconds, whichever comes first.
"""
import argparse
import collections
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
FORGERIES = ('wrongid', 'wrongquestion', 'otherport', 'malformed')
TRUNCATED_OVER_UDP = ('truncated', 'truncatedempty', 'truncatednotcp', 'drip', 'stall')

LATE_SECONDS = 2.5
FIRST_GAP_SECONDS = 0.3
DRIP_SECONDS = 1.0
STREAM_GAP_SECONDS = 0.2
STREAM_SECONDS = 10.0
STALL_BYTES = 4  # the two-byte length and two bytes of the message

# One message to send: delay seconds after the question, by way of "plain" (UDP from the port
# asked, or TCP in one piece), "otherport" (UDP from our second socket), "drip" (TCP, one byte a
# second) or "stall" (TCP, the first STALL_BYTES only).
Send = collections.namedtuple('Send', 'delay wire way', defaults=(0.0, None, 'plain'))


def txt(response, name, *texts):
    for text in texts:
        rrset = response.find_rrset(response.answer, name, dns.rdataclass.IN, dns.rdatatype.TXT,
                                    create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.TXT, '"%s"' % text), 300)


def new_response(query):
    response = dns.message.make_response(query)
    response.flags |= dns.flags.AA
    return response


def forged(kind, query):
    """The Send of a reply that a careful client must not take: FORGERIES names the kinds."""
    name = query.question[0].name
    response = new_response(query)
    if kind == 'wrongid':
        txt(response, name, 'v=DKIM1; p=FORGED')
        response.id = (query.id + 1) & 0xFFFF
    elif kind == 'wrongquestion':
        other = dns.name.Name([b'forged'] + list(name.labels[1:]))
        response.question = [dns.rrset.RRset(other, dns.rdataclass.IN, dns.rdatatype.TXT)]
        txt(response, other, 'v=DKIM1; p=FORGED')
    elif kind == 'otherport':
        txt(response, name, 'v=DKIM1; p=FORGED')
        return Send(0.0, response.to_wire(), 'otherport')
    else:
        txt(response, name, 'v=DKIM1; p=cut off here')
        return Send(0.0, response.to_wire()[:-9])
    return Send(0.0, response.to_wire())


def answer(wire, transport, peer, counters):
    """What to send for one question: a list of Sends (empty to stay silent), and whether a TCP
    connection is held open afterwards instead of closed."""
    query = dns.message.from_wire(wire)
    name = query.question[0].name
    label = name.labels[0].decode('ascii').lower() if name.labels else ''
    response = new_response(query)
    if label.endswith('first') and label[:-len('first')] in FORGERIES:
        txt(response, name, 'v=DKIM1; p=RIGHT')
        right = Send(FIRST_GAP_SECONDS, response.to_wire())
        if transport == 'tcp':
            return [right._replace(delay=0.0)], False
        return [forged(label[:-len('first')], query), right], False
    if label in FORGERIES:
        return [forged(label, query)], False
    if label in RCODES:
        response.set_rcode(RCODES[label])
    elif label == 'barefail':
        response.set_rcode(dns.rcode.SERVFAIL)
        response.question = []
    elif label == 'nodata':
        pass
    elif label == 'silent':
        return [], True
    elif label in TRUNCATED_OVER_UDP and transport == 'udp':
        response.flags |= dns.flags.TC
        if label != 'truncatedempty':
            txt(response, name, 'note=first')
    elif label == 'truncatednotcp':
        return [], False
    elif label in ('drip', 'stall'):
        txt(response, name, 'v=DKIM1; p=DRIP')
        return [Send(0.0, response.to_wire(), label)], label == 'stall'
    elif label in TRUNCATED_OVER_UDP:
        texts = ['whole'] if label == 'truncatedempty' else ['note=first', 'v=DKIM1; p=TCP']
        txt(response, name, *texts)
    elif label == 'transport':
        txt(response, name, transport)
    elif label == 'recursion':
        txt(response, name, 'rd=1' if query.flags & dns.flags.RD else 'rd=0')
    elif label == 'whoasks':
        txt(response, name, 'id=%d port=%d' % (query.id, peer[1]))
    elif label in ('alias-servfail', 'alias-silent', 'alias-truncatedempty'):
        target = dns.name.Name([label.split('-')[1].encode('ascii')] + list(name.labels[1:]))
        rrset = response.find_rrset(response.answer, name, dns.rdataclass.IN,
                                    dns.rdatatype.CNAME, create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.CNAME,
                                      target.to_text()), 300)
    elif label == 'late':
        txt(response, name, 'v=DKIM1; p=LATE')
        return [Send(LATE_SECONDS if transport == 'udp' else 0.0, response.to_wire())], False
    elif label == 'wrongidstream':
        forgery = forged('wrongid', query).wire
        count = int(STREAM_SECONDS / STREAM_GAP_SECONDS)
        return [Send(i * STREAM_GAP_SECONDS, forgery) for i in range(count)], False
    elif label == 'foreignowner':
        txt(response, dns.name.Name([b'forged'] + list(name.labels[1:])), 'v=DKIM1; p=FORGED')
    elif label == 'lossy':
        counters['lossy'] += 1
        if counters['lossy'] % 2 == 1:
            return [], False
        txt(response, name, 'v=DKIM1; p=LOSSY')
    else:
        response.set_rcode(dns.rcode.NXDOMAIN)
    return [Send(0.0, response.to_wire())], False


def bind_pair(address, family):
    """A UDP and a TCP socket bound to the same free port on address."""
    for _ in range(50):
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.bind((address, 0))
        tcp = socket.socket(family, socket.SOCK_STREAM)
        try:
            tcp.bind((address, udp.getsockname()[1]))
        except OSError:
            udp.close()
            tcp.close()
            continue
        tcp.listen(256)  # a flood of lookups connects all at once
        return udp, tcp
    raise SystemExit('no free port pair')


class Connection:
    """One accepted TCP connection: reads one length-prefixed question, then sends as told."""

    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer
        self.received = b''
        self.answered = False
        self.closed = False
        sock.setblocking(False)

    def question(self):
        """The question's bytes once all of them are in, else None."""
        if self.answered or len(self.received) < 2:
            return None
        length = int.from_bytes(self.received[:2], 'big')
        if len(self.received) < 2 + length:
            return None
        self.answered = True
        return self.received[2:2 + length]

    def write(self, data):
        if self.closed:
            return
        try:
            self.sock.sendall(data)
        except OSError:
            self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            self.sock.close()


class Responder:
    def __init__(self, address):
        family = socket.AF_INET6 if ':' in address else socket.AF_INET
        self.udp, self.tcp = bind_pair(address, family)
        self.otherport = socket.socket(family, socket.SOCK_DGRAM)
        self.otherport.bind((address, 0))
        self.connections = []
        self.timers = []  # (when, sequence, action), the earliest first
        self.sequence = itertools.count()
        self.counters = {'lossy': 0}

    def port(self):
        return self.udp.getsockname()[1]

    def later(self, delay, action):
        heapq.heappush(self.timers, (time.monotonic() + delay, next(self.sequence), action))

    def run_due_timers(self):
        while self.timers and self.timers[0][0] <= time.monotonic():
            heapq.heappop(self.timers)[2]()

    def send_datagram(self, sock, wire, peer):
        try:
            sock.sendto(wire, peer)
        except OSError:
            pass  # the asker has gone; nothing to tell it

    def on_datagram(self):
        try:
            wire, peer = self.udp.recvfrom(65535)
            sends, _ = answer(wire, 'udp', peer, self.counters)
        except (OSError, dns.exception.DNSException):
            return
        for send in sends:
            sock = self.otherport if send.way == 'otherport' else self.udp
            self.later(send.delay,
                       lambda sock=sock, wire=send.wire: self.send_datagram(sock, wire, peer))

    def on_question(self, connection, wire):
        try:
            sends, hold = answer(wire, 'tcp', connection.peer, self.counters)
        except dns.exception.DNSException:
            connection.close()
            return
        finish = 0.0
        for send in sends:
            framed = len(send.wire).to_bytes(2, 'big') + send.wire
            if send.way == 'drip':
                for offset in range(len(framed)):
                    piece = framed[offset:offset + 1]
                    self.later(send.delay + offset * DRIP_SECONDS,
                               lambda piece=piece: connection.write(piece))
                finish = max(finish, send.delay + len(framed) * DRIP_SECONDS)
            else:
                if send.way == 'stall':
                    framed = framed[:STALL_BYTES]
                self.later(send.delay, lambda framed=framed: connection.write(framed))
                finish = max(finish, send.delay)
        if not hold:
            self.later(finish, connection.close)

    def on_readable(self, connection):
        try:
            data = connection.sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b''
        if not data:
            connection.close()  # the asker gave up: pending sends to it are dropped
            return
        connection.received += data
        wire = connection.question()
        if wire is not None:
            self.on_question(connection, wire)

    def serve(self, lifetime):
        deadline = time.monotonic() + lifetime
        while time.monotonic() < deadline:
            self.run_due_timers()
            self.connections = [c for c in self.connections if not c.closed]
            wake = min([deadline] + [entry[0] for entry in self.timers[:1]])
            watched = [self.udp, self.tcp, sys.stdin] + [c.sock for c in self.connections]
            ready, _, _ = select.select(watched, [], [], max(0.0, wake - time.monotonic()))
            if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                break
            if self.udp in ready:
                self.on_datagram()
            if self.tcp in ready:
                sock, peer = self.tcp.accept()
                self.connections.append(Connection(sock, peer))
            for connection in list(self.connections):
                if connection.sock in ready:
                    self.on_readable(connection)
        for connection in self.connections:
            connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=60)
    parser.add_argument('--address', default='127.0.0.1')
    arguments = parser.parse_args()
    responder = Responder(arguments.address)
    print(responder.port(), flush=True)
    responder.serve(arguments.lifetime)


if __name__ == '__main__':
    main()
