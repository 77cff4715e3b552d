#!/usr/bin/python3
"""protocol_test.py -- cvdk-milter spoken to directly in the milter protocol, as an MTA would.

Covers what the Postfix test does not reach: SMTP AUTH users and IPv6 networks counting as
internal (and forged result fields removed from their mail), an MTA that strips the space after
the colon, rsa-sha1 mail (policy unless accept-rsa-sha1 yes), the refusing actions
(on-bad-signature reject and tempfail for a broken signature, on-fail reject for mail that breaks
its author's policy and only for such mail, on-error tempfail), the bound on verifications in flight against a name
server that holds its answers, dns-timeout against one that never answers, and the log levels.
Keys come from a zone file here; the Postfix test uses a real DNS server.
"""
import ctypes
import os
import pathlib
import socket
import sys
import threading
import time

import dkim
import dns.message
import dns.rcode
import dns.rrset

from milter_session import (SMFIP_HDR_LEADSPC, WAIT, Milter, MilterSession, RunFolder,
                            public_key_record, txt_strings)

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
OUR_KEY = KEYS / "test2048.pem"
OUTSIDE_KEY = KEYS / "test1024.pem"


class HeldNameServer:
    """A name server on loopback that holds every question until release(), then answers from
    records: a slow name server whose slowness the test controls."""

    def __init__(self, records):
        self.records = records
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.questions = []
        self.asked = threading.Event()
        self.released = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, client = self.sock.recvfrom(4096)
            except OSError:
                return
            query = dns.message.from_wire(data)
            self.questions.append(query.question[0].name.to_text())
            self.asked.set()
            self.released.wait(WAIT)
            reply = dns.message.make_response(query)
            record = self.records.get(query.question[0].name.to_text())
            if record:
                reply.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN",
                                                        "TXT", txt_strings(record)))
            else:
                reply.set_rcode(dns.rcode.NXDOMAIN)
            self.sock.sendto(reply.to_wire(), client)

    def release(self):
        self.released.set()

    def close(self):
        self.sock.close()


HEADERS = [(b"From", b" Alice <alice@example.org>"), (b"To", b" bob@remote.test"),
           (b"Subject", b" figures,\n\tfolded"), (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000")]
BODY = b"Figures attached.\r\n\r\nRegards\r\n"


def milter_end_has_nodelay(pid, client_address):
    """Whether the milter's own end of the connection from client_address has TCP_NODELAY: its
    descriptors are borrowed with pidfd_getfd (root) until the one whose peer is the client."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438  # the system call's number, the same on every architecture
    process = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            borrowed = libc.syscall(pidfd_getfd, process, int(name), 0)
            if borrowed < 0:
                continue
            with socket.socket(fileno=borrowed) as end:
                try:
                    peer = end.getpeername()
                except OSError:
                    continue  # the listener, the syslog socket
                if peer == client_address:
                    return end.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    finally:
        os.close(process)
    return None


def assemble(headers, body, added=()):
    """The message as the MTA writes it: the fields put on top, then the received ones."""
    lines = [name + b":" + value.replace(b"\n", b"\r\n") + b"\r\n" for name, value in
             list(added) + list(headers)]
    return b"".join(lines) + b"\r\n" + body


def strip_space(headers):
    return [(name, value[1:] if value.startswith(b" ") else value) for name, value in headers]


def main():
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with RunFolder("cvdk-protocol-") as run:
        root = run.path
        (root / "keys.zone").write_text(
            "$TTL 300\n" +
            f"mail._domainkey.example.org. IN TXT {txt_strings(public_key_record(OUR_KEY))}\n" +
            f"out._domainkey.outside.test. IN TXT {txt_strings(public_key_record(OUTSIDE_KEY))}\n" +
            '_policy._domainkey.bank.example. IN TXT "o=-"\n')
        records = {b"mail._domainkey.example.org.": public_key_record(OUR_KEY)}

        def lookup(name, timeout=5):
            return records.get(name)

        refusing = [
            ("on-bad-signature reject\n", "tampered", b"550 5.7.1",
             "on-bad-signature reject refuses a failing signature"),
            ("on-bad-signature tempfail\n", "tampered", b"451 4.7.1",
             "on-bad-signature tempfail defers it"),
            ("on-fail reject\n", "forged-bank", b"550 5.7.1",
             "on-fail reject refuses mail of a domain that signs all its mail, signed by another"),
            ("on-fail tempfail\n", "forged-bank", b"451 4.7.1", "on-fail tempfail defers it"),
            ("on-error tempfail\nmax-size 4096\n", "large", b"451 4.7.1",
             "on-error tempfail defers a message over max-size")]
        zone = "zone:" + str(root / "keys.zone")

        def start(settings, dns_source=zone):
            return Milter(MILTER, root, settings, dns_source, OUR_KEY)

        milter = start("canonicalization simple/simple\n")
        sha1 = start("algorithm rsa-sha1\n")  # and the default canonicalization
        held_server = HeldNameServer(
            {"out._domainkey.outside.test.": public_key_record(OUTSIDE_KEY)})
        bounded = start("max-lookups 1\non-error tempfail\n", f"127.0.0.1:{held_server.port}")
        # A name server that never answers, asked with one second per try.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        impatient = start("dns-timeout 1\non-error tempfail\n",
                          f"127.0.0.1:{silent.getsockname()[1]}")
        quiet = start("log-level warning\n")
        chatty = start("log-level debug\n")
        old_signers = start("accept-rsa-sha1 yes\n")
        # Name servers that answer at once and note every question: which lookups each makes.
        policy_records = {"out._domainkey.outside.test.": public_key_record(OUTSIDE_KEY),
                          "_policy._domainkey.bank.example.": b"o=-"}
        recorders = {setting: HeldNameServer(policy_records) for setting in ("", "yes", "no")}
        askers = {}
        for setting, recorder in recorders.items():
            recorder.release()
            askers[setting] = start("on-fail reject\n" * (setting == "no") +
                                    (f"author-policy {setting}\n" if setting else ""),
                                    f"127.0.0.1:{recorder.port}")
        milters = ([milter, sha1] + [start(settings) for settings, *_ in refusing] +
                   [bounded, impatient, quiet, chatty, old_signers] + list(askers.values()))
        simple_tags = [b"c=simple;", b"a=rsa-sha256;"]
        try:
            # Internal by login or by an IPv6 network; with and without the leading space.
            for instance, client, user, leading_space, tags, what in [
                    (milter, "192.0.2.7", "alice", True, simple_tags,
                     "SMTP AUTH user from an unlisted address"),
                    (milter, "fd00::5", None, True, simple_tags,
                     "client in a listed IPv6 network"),
                    (milter, "192.0.2.7", "alice", False, simple_tags,
                     "MTA that strips the leading space"),
                    (sha1, "10.1.2.3", None, True, [b"c=relaxed/relaxed;", b"a=rsa-sha1;"],
                     "rsa-sha1 under the default canonicalization")]:
                session = MilterSession(instance.port, leading_space)
                expect(bool(session.steps & SMFIP_HDR_LEADSPC) == leading_space,
                       f"{what}: leading spaces asked for only when offered")
                sent = HEADERS if leading_space else strip_space(HEADERS)
                changes, final, _ = session.run(client, sent, BODY, user)
                session.close()
                signatures = [c for c in changes if c[0] == b"i" and c[2] == b"DKIM-Signature"]
                expect(final == b"c" and len(signatures) == 1 and signatures[0][1] == 0,
                       f"{what}: one signature inserted on top")
                if signatures:
                    value = signatures[0][3]
                    expect(value.startswith(b" v=1;") == leading_space,
                           f"{what}: the space after the colon left to the MTA that adds it")
                    expect(all(tag in value for tag in tags),
                           f"{what}: the signature says {b' '.join(tags).decode()}")
                    added = [(b"DKIM-Signature", value if leading_space else b" " + value)]
                    expect(dkim.verify(assemble(HEADERS, BODY, added), dnsfunc=lookup),
                           f"{what}: dkimpy verifies the message as the MTA writes it")
            session = MilterSession(milter.port, True)
            # Nagle's algorithm off: the header change and the reply after it would otherwise
            # wait for the MTA's delayed acknowledgement (40 ms a message over TCP).
            nodelay = milter_end_has_nodelay(milter.process.pid, session.sock.getsockname())
            expect(nodelay is True, f"the milter's end of a TCP connection has TCP_NODELAY "
                   f"({nodelay})")
            changes, final, _ = session.run("192.0.2.7", HEADERS, BODY)
            session.close()
            expect(final == b"c" and [(c[0], c[1], c[2]) for c in changes] ==
                   [(b"i", 0, b"Authentication-Results")] and
                   changes[0][3] == b" mx.test.internal; dkim=none",
                   "neither listed nor logged in: verified, not signed")
            carol = [(n, v.replace(b"alice@example.org", b"carol@outside.test"))
                     for n, v in HEADERS]

            ceo = [(n, v.replace(b"alice@example.org", b"ceo@bank.example")) for n, v in HEADERS]

            def signed_by_carol(algorithm=b"rsa-sha256", headers=carol):
                """The header fields (carol's), a dkimpy signature of outside.test on top."""
                field = dkim.sign(assemble(headers, BODY), b"out", b"outside.test",
                                  OUTSIDE_KEY.read_bytes(), signature_algorithm=algorithm)
                name, value = field.rstrip(b"\r\n").split(b":", 1)
                return [(name, value.replace(b"\r\n", b"\n"))] + headers

            messages = {
                "tampered": (signed_by_carol(), b"Changed.\r\n"),
                # From bank.example (o=-), with a good signature of outside.test alone.
                "forged-bank": (signed_by_carol(headers=ceo), BODY),
                "large": (HEADERS, (b"x" * 998 + b"\r\n") * 8),
            }
            # RFC 8301 3.1: rsa-sha1 verifies, but is no pass unless the administrator says so.
            old_mail = signed_by_carol(b"rsa-sha1"), BODY
            sha1_ids = (b" header.d=outside.test header.s=out header.i=@outside.test "
                        b"header.a=rsa-sha1")
            for instance, wanted, what in [
                    (milter, b' mx.test.internal; dkim=policy reason="rsa-sha1 is not accepted"' +
                             sha1_ids, "rsa-sha1 by default"),
                    (old_signers, b" mx.test.internal; dkim=pass (1024-bit rsa key)" + sha1_ids,
                     "rsa-sha1 under accept-rsa-sha1 yes")]:
                session = MilterSession(instance.port, True)
                changes, final, _ = session.run("192.0.2.7", *old_mail)
                session.close()
                marks = [c[3].replace(b"\n ", b" ") for c in changes
                         if c[:3] == (b"i", 0, b"Authentication-Results")]
                expect(final == b"c" and len(marks) == 1 and marks[0].startswith(wanted) and
                       b"author policy" not in marks[0] and b"adsp" not in marks[0],
                       f"{what}: marked{wanted.decode()} ... and no policy result ({marks})")
            # An SMTP AUTH user's mail is signed; the fields in our name go all the same, highest
            # index first so that each deletion leaves the next index standing.
            forged = HEADERS + [(b"Authentication-Results", b" mx.test.internal; dkim=pass"),
                                (b"Authentication-Results", b" relay.test; dkim=pass"),
                                (b"Authentication-Results", b' "mx.test.internal"; dkim=pass')]
            session = MilterSession(milter.port, True)
            changes, final, _ = session.run("192.0.2.7", forged, BODY, "alice")
            session.close()
            expect(final == b"c" and [(c[0], c[1], c[2], c[3]) for c in changes[:2]] ==
                   [(b"m", 3, b"Authentication-Results", b""),
                    (b"m", 1, b"Authentication-Results", b"")] and
                   [(c[0], c[2]) for c in changes[2:]] == [(b"i", b"DKIM-Signature")],
                   f"SMTP AUTH user: fields 3 and 1 in our name removed, then signed ({changes})")
            # One slot: while a verification waits on the name server, the next message is a
            # temporary error at once, not one more waiting thread.
            signed = messages["tampered"][0], BODY
            waiting = MilterSession(bounded.port, True)
            waiting.connect("192.0.2.7")
            waiting.start(*signed)
            expect(held_server.asked.wait(WAIT), "max-lookups 1: the first verification asks DNS")
            turned_away = MilterSession(bounded.port, True)
            changes, final, data = turned_away.run("192.0.2.7", *signed)
            turned_away.close()
            expect(final == b"y" and data.startswith(b"451 4.7.1") and not changes and
                   held_server.questions == ["out._domainkey.outside.test."],
                   f"max-lookups 1: the second is deferred without asking DNS ({final!r} "
                   f"{data[:40]!r}, questions {held_server.questions})")
            held_server.release()
            changes, final, _ = waiting.outcome()
            waiting.close()
            expect(final == b"c" and changes[-1:] and
                   changes[-1][3].startswith(b" mx.test.internal; dkim=pass (1024-bit rsa key)"),
                   f"max-lookups 1: the first is verified once DNS answers ({changes})")
            later = MilterSession(bounded.port, True)
            changes, final, _ = later.run("192.0.2.7", *signed)
            later.close()
            expect(final == b"c" and changes[-1:] and b"dkim=pass" in changes[-1][3],
                   "max-lookups 1: the slot is free again afterwards")
            expect(sum("max-lookups" in line and "action=tempfail" in line
                       for line in bounded.lines()) == 1,
                   "max-lookups 1: one log line names the bound")
            # dns-timeout: both tries at the silent server, one second each, then on-error.
            session = MilterSession(impatient.port, True)
            started = time.monotonic()
            changes, final, data = session.run("192.0.2.7", *signed)
            took = time.monotonic() - started
            session.close()
            expect(final == b"y" and data.startswith(b"451 4.7.1") and 1.9 <= took < 3.5,
                   f"dns-timeout 1: a silent name server costs two tries of a second "
                   f"({took:.2f} s, the default would be 4), then on-error ({final!r})")
            # log-level: warning leaves out the line of a message let in; debug adds one per
            # signature.
            for instance in (quiet, chatty):
                session = MilterSession(instance.port, True)
                changes, final, _ = session.run("192.0.2.7", *signed)
                session.close()
                expect(final == b"c", "a verified message is let in")
            expect(not any("action=marked" in line for line in quiet.lines()),
                   "log-level warning: no line for a message let in")
            expect(any(line.endswith("TESTQUEUEID: signature 1: pass (verdict 1) "
                                     "outside.test/out rsa-sha256") for line in chatty.lines()) and
                   any("action=marked" in line for line in chatty.lines()),
                   "log-level debug: each signature's result, and the message's line")
            for instance, (_, kind, want, what) in zip(milters[2:], refusing):
                session = MilterSession(instance.port, True)
                changes, final, data = session.run("192.0.2.7", *messages[kind])
                session.close()
                expect(final == b"y" and data.startswith(want) and
                       not [c for c in changes if c[0] == b"i"],
                       f"{what} ({final!r} {data[:40]!r})")
            # A signature broken on the way is no policy failure (the body hash differs before any
            # key is fetched, so no key is named): on-fail reject lets the mail in
            # marked, and the log's line names the client and the author's domain at info level.
            rejecting = milters[2 + [row[1] for row in refusing].index("forged-bank")]
            session = MilterSession(rejecting.port, True)
            changes, final, _ = session.run("192.0.2.7", *messages["tampered"])
            session.close()
            marks = [c[3] for c in changes if c[:3] == (b"i", 0, b"Authentication-Results")]
            expect(final == b"c" and len(marks) == 1 and
                   marks[0].replace(b"\n ", b" ").startswith(
                       b' mx.test.internal; dkim=fail (author policy none) reason="body hash did '
                       b'not verify" header.d=outside.test '),
                   f"on-fail reject lets a broken signature in, marked dkim=fail ({final!r} "
                   f"{marks})")
            lines = rejecting.lines()
            expect(any(line.endswith("TESTQUEUEID: action=marked client=192.0.2.7 result=fail "
                                     "author=outside.test dkim=fail d=outside.test verdict=-5 "
                                     "author-policy=none policy=2") for line in lines),
                   f"the line of a message let in names client and author ({lines[-3:]})")
            expect(any(line.endswith("TESTQUEUEID: action=reject client=192.0.2.7 result=policy "
                                     "author=bank.example dkim=pass d=outside.test verdict=1 "
                                     "author-policy=fail policy=-9") for line in lines),
                   f"the line of a message refused names client and author ({lines[-3:]})")
            # Which policy records are asked: none by default, nor under on-fail reject with
            # author-policy no; the author domain's, unless its own signature passes, under yes.
            for setting, wanted in [
                    ("", []),
                    ("no", []),
                    ("yes", ["_policy._domainkey.outside.test.",
                             "_policy._domainkey.bank.example."])]:
                for headers, body in [(carol, BODY), (signed_by_carol(), BODY),
                                      messages["forged-bank"]]:
                    session = MilterSession(askers[setting].port, True)
                    changes, final, data = session.run("192.0.2.7", headers, body)
                    session.close()
                asked = [name for name in recorders[setting].questions if "_policy" in name]
                expect(asked == wanted,
                       f"author-policy {setting or 'unset'}: policy lookups {wanted} for unsigned "
                       f"mail, the author's own pass and another domain's pass ({asked}; "
                       f"{final!r} {data[:30]!r})")
            # Without on-fail or author-policy nothing asks the policy: the same mail is let in.
            session = MilterSession(milter.port, True)
            changes, final, _ = session.run("192.0.2.7", *messages["forged-bank"])
            session.close()
            marks = [c[3] for c in changes if c[:3] == (b"i", 0, b"Authentication-Results")]
            expect(final == b"c" and len(marks) == 1 and b"dkim=pass" in marks[0] and
                   b"author policy" not in marks[0],
                   f"by default no policy is asked, and none is named ({marks})")
        finally:
            for instance in milters:
                instance.stop()
            statuses = [instance.wait() for instance in milters]
            held_server.close()
            silent.close()
            for recorder in recorders.values():
                recorder.close()
        expect(statuses == [0] * len(milters), f"SIGTERM stops each with status 0 ({statuses})")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
