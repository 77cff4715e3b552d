#!/usr/bin/python3
"""floods_test.py -- floods, large mail and a reload short of memory never switch verification
off: cvdk-milter spoken to in the milter protocol, as an MTA would, with a name server on
loopback that answers for some names and stays silent for others.

Shows: eight signatures that point at a silent name server hold a slot for verify-timeout, not
for eight lookups in turn; a message that finds no slot free, or is over max-size, is deferred
under on-fail reject and marked dkim=temperror under accept, never let in unmarked; one client
gets only its share of the slots while another is still verified; the message text that all
sessions hold stays within max-held-bytes (451 4.3.1 beyond it); connections past max-sessions
are deferred; and a reload whose key table does not fit in memory keeps the milter running
with the configuration it had.
"""
import os
import pathlib
import signal
import socket
import struct
import sys
import threading
import time

import dkim
import dns.message
import dns.rrset

from milter_session import (WAIT, Milter, MilterSession, RunFolder, public_key_record,
                            txt_strings)

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
OUR_KEY = KEYS / "test2048.pem"
OUTSIDE_KEY = KEYS / "test1024.pem"
BODY = b"Your statement is attached.\r\n"


class PartlySilentNameServer:
    """A name server on loopback that answers the names in records and never answers any other
    question: a signer's name server that has gone silent, beside one that works."""

    def __init__(self, records):
        self.records = records
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.unanswered = []  # the names asked that got no answer, each try
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, client = self.sock.recvfrom(4096)
            except OSError:
                return
            query = dns.message.from_wire(data)
            name = query.question[0].name
            record = self.records.get(name.to_text())
            if record is None:
                self.unanswered.append(name.to_text())
                continue
            reply = dns.message.make_response(query)
            reply.answer.append(dns.rrset.from_text(name, 300, "IN", "TXT", txt_strings(record)))
            self.sock.sendto(reply.to_wire(), client)

    def close(self):
        self.sock.close()


def headers_of(author):
    return [(b"From", b" " + author), (b"To", b" bob@mx.test"), (b"Subject", b" statement"),
            (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000")]


def signed(author, domain, selectors, body=BODY):
    """The header fields of a message from author with one dkimpy signature of domain per
    selector on top (the last selector's topmost), and its body."""
    headers = headers_of(author)
    for selector in selectors:
        text = b"".join(n + b":" + v.replace(b"\n", b"\r\n") + b"\r\n" for n, v in headers)
        field = dkim.sign(text + b"\r\n" + body, selector, domain, OUTSIDE_KEY.read_bytes())
        name, value = field.rstrip(b"\r\n").split(b":", 1)
        headers = [(name, value.replace(b"\r\n", b"\n"))] + headers
    return headers, body


# A forgery in the bank's name: eight signatures whose keys live with a silent name server.
FORGED = signed(b"Bank <service@bank.example>", b"bank.example",
                [f"s{n}".encode() for n in range(1, 9)])
# Another forgery, from another client: its own selectors show when its lookups have begun.
FORGED_TOO = signed(b"Bank <service@bank.example>", b"bank.example",
                    [f"h{n}".encode() for n in range(1, 9)])
# An honest message of a shop whose name server answers.
HONEST = signed(b"Shop <news@shop.test>", b"shop.test", [b"mail"])


def results_of(changes):
    return [c[3].replace(b"\n ", b" ").replace(b"\n\t", b" ") for c in changes
            if c[:3] == (b"i", 0, b"Authentication-Results")]


def send_body(session, chunk):
    """Sends one body chunk; returns the milter's reply to it (b"c" to go on)."""
    session.send(b"B", chunk)
    command, data = session.receive()
    return command, data


def begin_message(session, client, headers):
    """Connects as client and sends the envelope and the header, but no body yet."""
    session.connect(client)
    session.send(b"D", b"M" + b"i\0TESTQUEUEID\0")
    session.ask(b"M", b"<sender@outside.test>\0")
    for name, value in headers:
        session.ask(b"L", name + b"\0" + value + b"\0")
    session.ask(b"N")


def wait_for(condition):
    deadline = time.monotonic() + WAIT
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def rebuilt_size(headers, body):
    """The message's size as the milter rebuilds it: each field, CR LF, the empty line, the body."""
    return sum(len(n) + 1 + len(v) + 2 for n, v in headers) + 2 + len(body)


def is_sanitized(binary):
    data = pathlib.Path(binary).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def main():
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with RunFolder("cvdk-floods-") as run:
        root = run.path
        server = PartlySilentNameServer(
            {"mail._domainkey.shop.test.": public_key_record(OUTSIDE_KEY)})
        dns_source = f"127.0.0.1:{server.port}"
        (root / "keys.zone").write_text(
            "$TTL 300\n"
            f"mail._domainkey.example.org. IN TXT {txt_strings(public_key_record(OUR_KEY))}\n")

        def start(settings, dns=dns_source, binary=MILTER):
            return Milter(binary, root, settings, dns, OUR_KEY)

        milters = []

        def started(settings, **options):
            milters.append(start(settings, **options))
            return milters[-1]

        try:
            # One deadline per message: eight silent lookups of two tries of two seconds each
            # would hold the slot 32 s; verify-timeout 3 ends them all at 3 s.
            for settings, want_final, want_reply, what in [
                    ("on-fail reject\nverify-timeout 3\n", b"y", b"451 4.7.1",
                     "on-fail reject: deferred"),
                    ("verify-timeout 3\n", b"c", None, "on-fail accept: marked temperror")]:
                instance = started(settings)
                session = MilterSession(instance.port)
                began = time.monotonic()
                changes, final, data = session.run("192.0.2.66", *FORGED)
                took = time.monotonic() - began
                session.close()
                marks = results_of(changes)
                expect(2.8 <= took < 6, f"verify-timeout 3, eight signatures at a silent name "
                       f"server: the message is settled in {took:.1f} s, not 32")
                if want_reply:
                    expect(final == want_final and data.startswith(want_reply) and not marks,
                           f"{what} ({final!r} {data[:30]!r})")
                else:
                    expect(final == want_final and len(marks) == 1 and
                           b"dkim=temperror" in marks[0] and b"verify-timeout" in marks[0],
                           f"{what} with the reason ({marks})")
                expect(any("verify-timeout of 3 s passed" in line for line in instance.lines()),
                       f"{what}: the log names verify-timeout")

            # Slots: a flooder from one address gets its share (max-lookups-per-client 2) and no
            # more; another client is verified meanwhile; once every slot is taken, the forgery
            # under on-fail reject is deferred, never let in.
            bounded = started("on-fail reject\nmax-lookups 3\nmax-lookups-per-client 2\n"
                              "verify-timeout 5\n")
            flood = []
            for _ in range(2):
                session = MilterSession(bounded.port)
                session.connect("192.0.2.66")
                session.start(*FORGED)
                flood.append(session)
            expect(wait_for(lambda: server.unanswered.count("s8._domainkey.bank.example.") >= 2),
                   "the flooder's two messages wait on the silent server")
            third = MilterSession(bounded.port)
            changes, final, data = third.run("192.0.2.66", *FORGED)
            third.close()
            expect(final == b"y" and data.startswith(b"451 4.7.1") and not results_of(changes),
                   f"a third from the same address is deferred at once ({final!r} {data[:30]!r})")
            expect(any("max-lookups-per-client" in line and "action=tempfail" in line
                       for line in bounded.lines()), "the log names max-lookups-per-client")
            other = MilterSession(bounded.port)
            changes, final, _ = other.run("198.51.100.9", *HONEST)
            other.close()
            marks = results_of(changes)
            expect(final == b"c" and len(marks) == 1 and b"dkim=pass" in marks[0],
                   f"another client is verified while the flooder waits ({marks})")
            # The last slot taken by a third client: now a forgery finds none.
            holder = MilterSession(bounded.port)
            holder.connect("203.0.113.5")
            holder.start(*FORGED_TOO)
            expect(wait_for(lambda: "h8._domainkey.bank.example." in server.unanswered),
                   "a third client's message takes the last slot")
            forged = MilterSession(bounded.port)
            changes, final, data = forged.run("198.51.100.10", *FORGED)
            forged.close()
            expect(final == b"y" and data.startswith(b"451 4.7.1") and not results_of(changes),
                   f"every slot taken, on-fail reject: the forgery is deferred, not let in "
                   f"unverified ({final!r} {data[:30]!r})")
            expect(any("all 3 verifications of max-lookups in flight" in line and
                       "action=tempfail" in line for line in bounded.lines()),
                   "the log names max-lookups")
            for session in flood + [holder]:
                session.sock.close()
            # Their verifications run out of time; waited for, so that none is left running
            # at the stop, when libmilter would no longer end its connection.
            expect(wait_for(lambda: sum("verify-timeout of 5 s passed" in line
                                        for line in bounded.lines()) == 3),
                   "the three slow verifications end at verify-timeout")

            # Over max-size: deferred under reject, marked under accept.
            large = headers_of(b"Bank <service@bank.example>"), (b"x" * 998 + b"\r\n") * 8
            size = rebuilt_size(*large)
            for settings, what in [("on-fail reject\nmax-size 4096\n", "on-fail reject"),
                                   ("max-size 4096\n", "on-fail accept")]:
                instance = started(settings)
                session = MilterSession(instance.port)
                changes, final, data = session.run("192.0.2.7", *large)
                session.close()
                marks = results_of(changes)
                if "reject" in settings:
                    expect(final == b"y" and data.startswith(b"451 4.7.1") and not marks,
                           f"over max-size, {what}: deferred ({final!r} {data[:30]!r})")
                else:
                    want = (b' mx.test.internal; dkim=temperror reason="message over max-size ('
                            + str(size).encode() + b' bytes, limit 4096)"')
                    expect(final == b"c" and marks == [want],
                           f"over max-size, {what}: marked temperror with the reason ({marks})")

            # max-held-bytes: one session holds 20 KiB of body (a step of 64 KiB) of a 128 KiB
            # budget; a second one's 80 KiB body finds no room and is deferred with 451 4.3.1 at
            # once; the first is verified whole.
            budget = started("max-held-bytes 131072\n")
            holder = MilterSession(budget.port)
            begin_message(holder, "198.51.100.9", HONEST[0])
            kibibyte_lines = b"y" * 1022 + b"\r\n"
            expect(send_body(holder, kibibyte_lines * 20)[0] == b"c",
                   "the first message's body is held")
            crowded = MilterSession(budget.port)
            begin_message(crowded, "192.0.2.66", HONEST[0])
            # In two chunks of 40 KiB: one chunk of the protocol carries at most 64 KiB.
            first_half = send_body(crowded, kibibyte_lines * 40)[0]
            command, data = send_body(crowded, kibibyte_lines * 40)
            crowded.sock.close()
            expect(first_half == b"c" and command == b"y" and data.startswith(b"451 4.3.1"),
                   f"a second message past max-held-bytes is deferred at once ({command!r} "
                   f"{data[:40]!r})")
            expect(any("max-held-bytes" in line and "action=tempfail" in line
                       for line in budget.lines()), "the log names max-held-bytes")
            holder.send(b"E")
            changes, final, _ = holder.outcome()
            holder.close()
            marks = results_of(changes)
            expect(final == b"c" and len(marks) == 1 and b"dkim=fail" in marks[0],
                   f"the held message is verified whole (its body is not the signed one: fail) "
                   f"({marks})")
            later = MilterSession(budget.port)
            changes, final, _ = later.run("192.0.2.66", *HONEST)
            later.close()
            expect(final == b"c" and b"dkim=pass" in b"".join(results_of(changes)),
                   "once the first is done, the budget has room again")

            # max-sessions 2: the third connection is deferred as it connects.
            few = started("max-sessions 2\n")
            open_sessions = [MilterSession(few.port), MilterSession(few.port)]
            for session in open_sessions:
                session.connect("192.0.2.7")
            third = MilterSession(few.port)
            family = struct.pack(">H", 4025)
            third.send(b"C", b"client.test\x004" + family + b"192.0.2.8\0")
            command, _ = third.receive()
            third.sock.close()
            expect(command == b"t", f"max-sessions 2: the third connection is deferred "
                   f"({command!r})")
            for session in open_sessions:
                session.close()
            time.sleep(0.2)  # the milter ends the closed sessions' state
            again = MilterSession(few.port)
            changes, final, _ = again.run("198.51.100.9", *HONEST)
            again.close()
            expect(final == b"c", "a connection is admitted again once others have closed")

            # A descriptor limit too low for max-sessions is named at the start.
            wrapper = root / "few-descriptors-milter"
            quoted = str(MILTER).replace("'", "'\\''")
            wrapper.write_text(f"#!/bin/sh\nulimit -n 512\nexec '{quoted}' \"$@\"\n")
            wrapper.chmod(0o755)
            for settings, warned, what in [("", True, "the default max-sessions 512"),
                                           ("max-sessions 200\n", False, "max-sessions 200")]:
                instance = started(settings, binary=str(wrapper))
                said = any("descriptor limit (512) is below what max-sessions" in line
                           for line in instance.lines())
                expect(said == warned, f"descriptor limit 512, {what}: "
                       f"{'a warning' if warned else 'no warning'} at the start")

            # A reload whose key table cannot be held: 4 GiB (sparse: no disk taken) under an
            # address space of 1 GiB. The milter keeps running with the keys it had.
            if is_sanitized(MILTER):
                print("skip    the reload short of memory: a sanitizer does not run under a "
                      "limit of address space")
            else:
                wrapper = root / "limited-milter"
                quoted = str(MILTER).replace("'", "'\\''")
                wrapper.write_text(f"#!/bin/sh\nulimit -v 1048576\nexec '{quoted}' \"$@\"\n")
                wrapper.chmod(0o755)
                limited = started("", dns="zone:" + str(root / "keys.zone"), binary=str(wrapper))
                huge = root / "huge.table"
                with open(huge, "wb") as table:
                    table.truncate(4 << 30)
                config = root / f"milter-{limited.port}.conf"
                config.write_text(config.read_text() + f"key-table {huge}\n")
                limited.process.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline and not any(
                        "failed; the configuration in force stays" in line
                        for line in limited.lines()):
                    time.sleep(0.1)
                lines = limited.lines()
                expect(any("too large to hold in memory" in line for line in lines),
                       "the reload names the table too large to hold")
                expect(limited.process.poll() is None and
                       any("the configuration in force stays" in line for line in lines),
                       "the milter runs on after the reload failed")
                session = MilterSession(limited.port)
                changes, final, _ = session.run("10.1.2.3", headers_of(
                    b"Alice <alice@example.org>"), BODY)
                session.close()
                expect(final == b"c" and [c[2] for c in changes] == [b"DKIM-Signature"],
                       "it signs with the configuration in force")
                huge.unlink()
        finally:
            for instance in milters:
                instance.stop()
            statuses = [instance.wait() for instance in milters]
            server.close()
        expect(statuses == [0] * len(milters), f"SIGTERM stops each with status 0 ({statuses})")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
