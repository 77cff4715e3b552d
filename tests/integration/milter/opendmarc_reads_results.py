#!/usr/bin/python3
"""opendmarc_reads_results.py -- OpenDMARC, a DMARC filter we did not write, reads cvdk-milter's
Authentication-Results field and judges by it.

OpenDMARC takes the dkim results of a field whose authserv-id it trusts (header.d of each pass)
and asks DNS for the author domain's DMARC record with the system resolver. So the whole check
runs in a network and mount namespace of its own: only loopback there, /etc/resolv.conf bound
over with "nameserver 127.0.0.1", and NSD on port 53 serving the keys and DMARC records. Each
message goes through cvdk-milter in the milter protocol, then through OpenDMARC with the field
cvdk-milter wrote; a field OpenDMARC could not read would leave it no aligned pass, and under
p=reject it would refuse the message. Exits 77 (skipped) without root, unshare, NSD or OpenDMARC.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import dkim

from milter_session import WAIT, Milter, MilterSession, RunFolder, free_port, public_key_record
from postfix_harness import zone_text

UNSHARE, NSD, OPENDMARC = "/usr/bin/unshare", "/usr/sbin/nsd", "/usr/sbin/opendmarc"
INSIDE = "CVDK_OPENDMARC_NAMESPACE"


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


class Session(MilterSession):
    def outcome(self):
        """As MilterSession's, with the fields a filter adds at the end ("h") as well."""
        changes = []
        while True:
            command, data = self.receive()
            if command in (b"i", b"m"):
                changes.append((command, data[4:].split(b"\0")[0], data[4:].split(b"\0")[1]))
            elif command == b"h":
                changes.append((command, data.split(b"\0")[0], data.split(b"\0")[1]))
            else:
                return changes, command, data


def wait_for_port(port, process, what, log):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and process.poll() is None:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on 127.0.0.1:{port}:\n" +
                       log.read_text(errors="replace")[-2000:])


def start_nsd(root, zones):
    config = ["server:", "  ip-address: 127.0.0.1", "  port: 53", "  do-ip6: no",
              '  username: ""', '  chroot: ""', "  server-count: 1", "  verbosity: 1",
              f'  zonesdir: "{root}"', f'  pidfile: "{root}/nsd.pid"', '  database: ""',
              f'  zonelistfile: "{root}/zone.list"', f'  xfrdfile: "{root}/xfrd.state"',
              f'  xfrdir: "{root}"', f'  logfile: "{root}/nsd.log"',
              "remote-control:", "  control-enable: no"]
    for origin, records in zones.items():
        (root / f"{origin}.zone").write_text(zone_text(origin, records))
        config += ["zone:", f'  name: "{origin}"', f'  zonefile: "{origin}.zone"']
    (root / "nsd.conf").write_text("\n".join(config) + "\n")
    with open(root / "nsd.log", "ab") as output:
        nsd = subprocess.Popen([NSD, "-d", "-c", str(root / "nsd.conf")], stdout=output,
                               stderr=subprocess.STDOUT)
    wait_for_port(53, nsd, "nsd", root / "nsd.log")
    return nsd


def start_opendmarc(root):
    port = free_port()
    (root / "opendmarc.conf").write_text("\n".join([
        f"Socket inet:{port}@127.0.0.1", "AuthservID dmarc.test",
        "TrustedAuthservIDs mx.test.internal", "RejectFailures true", "SPFIgnoreResults true",
        "SPFSelfValidate false", "FailureReports false", "Syslog false",
        f"PidFile {root}/opendmarc.pid", ""]))
    log = root / "opendmarc.log"
    with open(log, "ab") as output:
        process = subprocess.Popen([OPENDMARC, "-f", "-c", str(root / "opendmarc.conf")],
                                   stdout=output, stderr=subprocess.STDOUT)
    wait_for_port(port, process, "opendmarc", log)
    return process, port


def headers_of(author, extra=()):
    return list(extra) + [(b"From", b" " + author), (b"To", b" bob@remote.test"),
                          (b"Subject", b" Payment details"),
                          (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000"),
                          (b"Message-ID", b" <m1@sender.test>")]


BODY = b"Please pay to the account below.\r\n"


def signed(author, domain, selector, key):
    """The header fields with a dkimpy signature of domain on top."""
    headers = headers_of(author)
    text = b"".join(name + b":" + value + b"\r\n" for name, value in headers) + b"\r\n" + BODY
    field = dkim.sign(text, selector, domain, key.read_bytes(),
                      include_headers=[b"from", b"to", b"subject", b"date"])
    name, value = field.rstrip(b"\r\n").split(b":", 1)
    return [(name, value.replace(b"\r\n", b"\n"))] + headers


def sealed(headers, key):
    """headers with an ARC set on top, sealed by dkimpy for relay.outside.test over its result."""
    results = (b"Authentication-Results", b" relay.outside.test; dkim=pass header.d=outside.test")
    text = b"".join(name + b":" + value.replace(b"\n", b"\r\n") + b"\r\n"
                    for name, value in [results] + headers) + b"\r\n" + BODY
    fields = dkim.arc_sign(text, b"out", b"outside.test", key.read_bytes(), b"relay.outside.test")
    arc = [tuple(field.rstrip(b"\r\n").replace(b"\r\n", b"\n").split(b":", 1))
           for field in fields]
    return arc + [results] + headers


# What each message is, what cvdk-milter's field must begin with, and OpenDMARC's verdict
# wanted in its own field (None: it refuses the message under p=reject).
def rows(key):
    return [
        ("a pass of the author domain",
         signed(b"carol@outside.test", b"outside.test", b"out", key),
         b"dkim=pass (2048-bit rsa key) header.d=outside.test", b"dmarc=pass"),
        # Our own policy's result sits on a pass that DMARC counts: a subdomain's signature
        # does not meet bank.example's signing policy, but aligns with it for DMARC.
        ("a pass of a subdomain, commented with our author policy's fail",
         signed(b"ceo@bank.example", b"mail.bank.example", b"sub", key),
         b"dkim=pass (2048-bit rsa key, author policy fail: the domain signs all its mail) "
         b"header.d=mail.bank.example", b"dmarc=pass"),
        # The arc result after the dkim results must not keep OpenDMARC from reading them.
        ("a pass of the author domain, with an ARC chain",
         sealed(signed(b"carol@outside.test", b"outside.test", b"out", key), key),
         b"dkim=pass (2048-bit rsa key) header.d=outside.test", b"dmarc=pass"),
        ("a pass of another domain",
         signed(b"ceo@bank.example", b"attacker.example", b"evil", key),
         b"dkim=pass (2048-bit rsa key, author policy fail: the domain signs all its mail) "
         b"header.d=attacker.example", None),
    ]


def check_messages(expect, key, milter_port, dmarc_port):
    """Each message through cvdk-milter, then with the field it wrote through OpenDMARC."""
    for what, headers, ours_wanted, dmarc_wanted in rows(key):
        session = Session(milter_port, True)
        changes, final, _ = session.run("192.0.2.7", headers, BODY)
        session.close()
        field = [value for command, name, value in changes
                 if command == b"i" and name == b"Authentication-Results"]
        unfolded = field[0].replace(b"\n", b"").strip() if field else b""
        expect(final == b"c" and len(field) == 1 and
               unfolded.startswith(b"mx.test.internal; " + ours_wanted),
               f"{what}: cvdk-milter writes '{ours_wanted.decode()} ...' ({unfolded})")
        if any(name == b"ARC-Seal" for name, _ in headers):
            expect(unfolded.endswith(b"; arc=pass header.oldest-pass=0 smtp.remote-ip=192.0.2.7"),
                   f"{what}: cvdk-milter writes arc=pass after the dkim results ({unfolded})")
        session = Session(dmarc_port, True)
        arrived = [(b"Authentication-Results", field[0] if field else b"")] + headers
        changes, final, data = session.run("192.0.2.7", arrived, BODY)
        session.close()
        verdicts = [value.replace(b"\n", b"").strip() for command, name, value in changes
                    if name == b"Authentication-Results"]
        if dmarc_wanted:
            expect(final in (b"c", b"a") and len(verdicts) == 1 and dmarc_wanted in verdicts[0],
                   f"{what}: OpenDMARC reads our field and lets the message in, "
                   f"{dmarc_wanted.decode()} ({final!r} {data[:60]!r} {verdicts})")
            # OpenDMARC checks no signature itself: without our field the pass is gone.
            session = Session(dmarc_port, True)
            changes, final, data = session.run("192.0.2.7", headers, BODY)
            session.close()
            expect(final in (b"y", b"r"),
                   f"{what}: without our field OpenDMARC refuses it ({final!r} {data[:60]!r})")
        else:
            expect(final in (b"y", b"r") and not verdicts,
                   f"{what}: OpenDMARC finds no aligned pass in our field and refuses the "
                   f"message ({final!r} {data[:60]!r})")


def inside(milter_binary, keys):
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=True)
    with RunFolder("cvdk-dmarc-") as run:
        root = run.path
        (root / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
        subprocess.run(["mount", "--bind", str(root / "resolv.conf"), "/etc/resolv.conf"],
                       check=True)
        key = keys / "test2048.pem"
        record = public_key_record(key).decode()
        dmarc = "v=DMARC1; p=reject"
        started = []  # stopped on every path: no process may outlive the namespace's owner
        statuses = []
        try:
            started.append(start_nsd(root, {
                "outside.test": {"out._domainkey": record, "_dmarc": dmarc},
                # bank.example wants all its mail signed (o=-), and DMARC-aligned.
                "bank.example": {"_policy._domainkey": "o=-", "_dmarc": dmarc,
                                 "sub._domainkey.mail": record},
                "attacker.example": {"evil._domainkey": record}}))
            ours = Milter(milter_binary, root, "author-policy yes\n", "127.0.0.1:53", key)
            started.append(ours.process)
            opendmarc, dmarc_port = start_opendmarc(root)
            started.append(opendmarc)
            check_messages(expect, key, ours.port, dmarc_port)
        finally:
            for process in reversed(started):
                process.terminate()
            statuses = [process.wait(timeout=WAIT) for process in started]
            subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        expect(statuses[1:2] == [0], f"cvdk-milter stops with status 0 ({statuses})")
        if failures:
            for log in sorted(root.glob("*.log")):
                print(f"--- {log.name} ---\n" + log.read_text(errors="replace")[-3000:])
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


def main():
    if len(sys.argv) != 3:
        print("usage: opendmarc_reads_results.py CVDK_MILTER KEYS_DIR", file=sys.stderr)
        return 2
    if os.environ.get(INSIDE) == "1":
        return inside(sys.argv[1], pathlib.Path(sys.argv[2]))
    if os.geteuid() != 0:
        skip("needs root for a network and mount namespace of its own")
    for program in (UNSHARE, NSD, OPENDMARC):
        if not shutil.which(program):
            skip(f"{program} is not installed")
    if not os.path.isfile("/etc/resolv.conf"):
        skip("no /etc/resolv.conf to bind a loopback one over")
    # The namespaces end with the process: nothing of them is left to clean up outside.
    return subprocess.run([UNSHARE, "--net", "--mount", "--propagation", "private",
                           sys.executable, __file__, *sys.argv[1:]],
                          env=dict(os.environ, **{INSIDE: "1"}), timeout=120).returncode


if __name__ == "__main__":
    sys.exit(main())
