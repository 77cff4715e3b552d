#!/usr/bin/python3
"""protocol_test.py -- cvdk-milter spoken to directly in the milter protocol, as an MTA would.

Covers what the Postfix test does not reach: SMTP AUTH users and IPv6 networks counting as
internal, an MTA that strips the space after the colon, and the refusing actions (on-fail
reject and tempfail, on-error tempfail). Keys come from a zone file here; the Postfix test
uses a real DNS server.
"""
import base64
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile
import time

import dkim

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
WAIT = 15
SMFIP_HDR_LEADSPC = 0x00100000
ALL_ACTIONS = 0x1FF
OUR_KEY = KEYS / "test2048.pem"
OUTSIDE_KEY = KEYS / "test1024.pem"


def public_key_record(key_file):
    der = subprocess.run(["/usr/bin/openssl", "pkey", "-in", str(key_file), "-pubout",
                          "-outform", "DER"], capture_output=True, check=True).stdout
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


class MilterSession:
    """One connection to the milter, playing the MTA's part."""

    def __init__(self, port, leading_space):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        steps = SMFIP_HDR_LEADSPC if leading_space else 0
        self.send(b"O", struct.pack(">III", 6, ALL_ACTIONS, steps))
        command, data = self.receive()
        assert command == b"O", command
        _, self.actions, self.steps = struct.unpack(">III", data[:12])

    def send(self, command, data=b""):
        self.sock.sendall(struct.pack(">I", len(data) + 1) + command + data)

    def receive(self):
        header = self.read_exactly(5)
        length = struct.unpack(">I", header[:4])[0]
        return header[4:5], self.read_exactly(length - 1)

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("the milter closed the connection")
            data += chunk
        return data

    def ask(self, command, data=b""):
        self.send(command, data)
        reply, _ = self.receive()
        assert reply == b"c", (command, reply)

    def run(self, client, headers, body, auth_user=None):
        """Sends one message; returns (modifications, final reply, its data)."""
        family, address = (b"6", client) if ":" in client else (b"4", client)
        self.ask(b"C", b"client.test\0" + family + struct.pack(">H", 4025) +
                 address.encode() + b"\0")
        macros = b"i\0" + b"TESTQUEUEID\0"
        if auth_user:
            macros += b"{auth_authen}\0" + auth_user.encode() + b"\0"
        self.send(b"D", b"M" + macros)
        self.ask(b"M", b"<sender@outside.test>\0")
        for name, value in headers:
            self.ask(b"L", name + b"\0" + value + b"\0")
        self.ask(b"N")
        self.ask(b"B", body)
        self.send(b"E")
        changes = []
        while True:
            command, data = self.receive()
            if command in (b"i", b"m"):
                index = struct.unpack(">I", data[:4])[0]
                name, value = (data[4:].split(b"\0") + [b""])[:2]
                changes.append((command, index, name, value))
            else:
                return changes, command, data

    def close(self):
        self.send(b"Q")
        self.sock.close()


class Milter:
    def __init__(self, root, settings):
        self.port = free_port()
        config = root / f"milter-{self.port}.conf"
        config.write_text(f"socket inet:{self.port}@127.0.0.1\nauthserv-id mx.test.internal\n"
                          f"key example.org mail {OUR_KEY}\n"
                          "internal 10.0.0.0/8 fd00::/8\n" + settings)
        self.log = open(root / f"milter-{self.port}.log", "wb")
        self.process = subprocess.Popen(
            [MILTER, "-f", "-e", "-c", str(config)], stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, CVDK_DNS="zone:" + str(root / "keys.zone"),
                     CVDK_REGISTRY_FILE=str(root / "none.reg")))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("cvdk-milter did not start")

    def stop(self):
        """SIGTERM; the wait is for libmilter's listener, which looks for it every few seconds."""
        self.process.terminate()

    def wait(self):
        status = self.process.wait(timeout=WAIT)
        self.log.close()
        return status


def txt_strings(record):
    """A record as zone-file character strings of at most 255 bytes each."""
    text = record.decode()
    return " ".join(f'"{text[at:at + 200]}"' for at in range(0, len(text), 200))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


HEADERS = [(b"From", b" Alice <alice@example.org>"), (b"To", b" bob@remote.test"),
           (b"Subject", b" figures,\n\tfolded"), (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000")]
BODY = b"Figures attached.\r\n\r\nRegards\r\n"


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

    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "keys.zone").write_text(
            "$TTL 300\n" +
            f"mail._domainkey.example.org. IN TXT {txt_strings(public_key_record(OUR_KEY))}\n" +
            f"out._domainkey.outside.test. IN TXT {txt_strings(public_key_record(OUTSIDE_KEY))}\n")
        records = {b"mail._domainkey.example.org.": public_key_record(OUR_KEY)}

        def lookup(name, timeout=5):
            return records.get(name)

        refusing = [
            ("on-fail reject\n", "tampered", b"550 5.7.1",
             "on-fail reject refuses a failing signature"),
            ("on-fail tempfail\n", "tampered", b"451 4.7.1", "on-fail tempfail defers it"),
            ("on-error tempfail\nmax-size 4096\n", "large", b"451 4.7.1",
             "on-error tempfail defers a message over max-size")]
        milter = Milter(root, "canonicalization simple/simple\n")
        sha1 = Milter(root, "algorithm rsa-sha1\n")  # and the default canonicalization
        milters = [milter, sha1] + [Milter(root, settings) for settings, *_ in refusing]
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
            changes, final, _ = session.run("192.0.2.7", HEADERS, BODY)
            session.close()
            expect(final == b"c" and [(c[0], c[1], c[2]) for c in changes] ==
                   [(b"i", 0, b"Authentication-Results")] and
                   changes[0][3] == b" mx.test.internal; dkim=none (verdict 2)",
                   "neither listed nor logged in: verified, not signed")
            outside = dkim.sign(assemble(HEADERS, BODY).replace(b"alice@example.org",
                                                                b"carol@outside.test"),
                                b"out", b"outside.test", OUTSIDE_KEY.read_bytes())
            name, value = outside.rstrip(b"\r\n").split(b":", 1)
            messages = {
                "tampered": ([(name, value.replace(b"\r\n", b"\n"))] +
                             [(n, v.replace(b"alice@example.org", b"carol@outside.test"))
                              for n, v in HEADERS], b"Changed.\r\n"),
                "large": (HEADERS, (b"x" * 998 + b"\r\n") * 8),
            }
            for instance, (_, kind, want, what) in zip(milters[2:], refusing):
                session = MilterSession(instance.port, True)
                changes, final, data = session.run("192.0.2.7", *messages[kind])
                session.close()
                expect(final == b"y" and data.startswith(want) and
                       not [c for c in changes if c[0] == b"i"],
                       f"{what} ({final!r} {data[:40]!r})")
        finally:
            for instance in milters:
                instance.stop()
            statuses = [instance.wait() for instance in milters]
        expect(statuses == [0] * len(milters), f"SIGTERM stops each with status 0 ({statuses})")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
