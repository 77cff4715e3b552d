#!/usr/bin/python3
"""postfix_dmarc_e2e.py -- cvdk-milter followed by OpenDMARC behind a real Postfix: the DMARC
verdict rests on the milter's Authentication-Results and on nothing a sender wrote.

Sites pair a DKIM milter with OpenDMARC (Debian's opendmarc), which reads the DKIM results of the
authserv-ids it trusts. Postfix gets two listeners, each through a cvdk-milter and then an
OpenDMARC of its own: one that only marks, whose Authentication-Results the sink shows, and one
with RejectFailures, which must refuse with 550 what fails under p=reject and let in what fails
under p=none. author.example publishes p=reject. A pass claimed in our name by the sender must
be gone before OpenDMARC reads the header, and the same claim of a peer host it trusts shows that
it would have counted; our own outgoing mail, skipped on its way out, passes DMARC where it
arrives; with DNS down, only the enforcing path's on-error tempfail keeps the author's mail out.
OpenDMARC asks the machine's resolver, so the test runs in a network and mount namespace of its
own: NSD on 127.0.0.1:53 and a resolv.conf naming it bound over /etc/resolv.conf for this
process tree only; loopback is all there is. Exits 77 (skipped) when the machine cannot run
Postfix, OpenDMARC or such a namespace here.
"""
import grp
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import sys

from postfix_harness import (AUTHSERV_ID, INTERNAL_CLIENT, OUTSIDE_CLIENT, WAIT, Checks, Servers,
                             free_port, key_record, message, results_of, run, skip,
                             skip_unless_postfix_runs, wait_until)

OPENDMARC = "/usr/sbin/opendmarc"
OPENDMARC_USER = "opendmarc"
PUBLIC_SUFFIXES = "/usr/share/publicsuffix/public_suffix_list.dat"
INSIDE = "CVDK_DMARC_NAMESPACE"  # set once the script runs in its own namespace

AUTHOR = "author.example"  # v=DMARC1; p=reject
LENIENT = "lenient.example"  # v=DMARC1; p=none
THIRD_PARTY = "other.example"  # signs for others; publishes no DMARC record
# Another host of the site, whose results OpenDMARC trusts as well; cvdk-milter leaves its fields.
PEER_ID = "border.test.internal"


def enter_private_network():
    """Runs this script again in a network and mount namespace of its own, once; inside, brings
    up loopback."""
    if os.environ.get(INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        skip("a private network namespace needs unshare and ip (util-linux, iproute2)")
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True,
                      timeout=WAIT).returncode != 0:
        skip("this machine does not allow network namespaces")
    if not os.path.isfile("/etc/resolv.conf"):
        skip("/etc/resolv.conf is missing: there is nothing to bind the test's resolv.conf over")
    command = ["unshare", "--net", "--mount", "--propagation", "private",
               sys.executable] + sys.argv
    os.execvpe("unshare", command, dict(os.environ, **{INSIDE: "1"}))


def point_resolver_at_nsd(root):
    """Every resolver library in this namespace (OpenDMARC's libresolv) asks NSD on port 53."""
    resolv = root / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True,
                   timeout=WAIT)


class OpenDmarc:
    """One OpenDMARC in the foreground, its socket in a folder of its own that only its user and
    the postfix group may enter; stop() ends it by its PID."""

    def __init__(self, root, name, reject):
        self.name = name
        folder = root / name
        folder.mkdir(mode=0o750)
        os.chown(folder, pwd.getpwnam(OPENDMARC_USER).pw_uid, grp.getgrnam("postfix").gr_gid)
        self.socket = folder / "opendmarc.sock"
        # Mail from the internal client is ours, signed on its way out, not DMARC's to judge;
        # 127.0.0.1, which OpenDMARC skips unless told otherwise, is the outside here.
        ignored = root / f"{name}.ignore"
        ignored.write_text(INTERNAL_CLIENT + "\n")
        settings = {
            "Socket": f"local:{self.socket}",
            "UserID": f"{OPENDMARC_USER}:postfix",
            "UMask": "0007",
            "AuthservID": AUTHSERV_ID,
            "TrustedAuthservIDs": f"{AUTHSERV_ID},{PEER_ID}",
            "IgnoreHosts": ignored,
            "PublicSuffixList": root / "suffixes.dat",
            # The DKIM results decide alone: no SPF check, and no SPF claim in the header read.
            "SPFIgnoreResults": "true",
            "SPFSelfValidate": "false",
            "RejectFailures": "true" if reject else "false",
            "FailureReports": "false",
            "Syslog": "false",
            "Background": "false",
        }
        self.config = root / f"{name}.conf"
        self.config.write_text("".join(f"{key} {value}\n" for key, value in settings.items()))
        self.log = root / f"{name}.log"
        with open(self.log, "wb") as output:
            self.process = subprocess.Popen([OPENDMARC, "-f", "-c", str(self.config)],
                                            stdout=output, stderr=subprocess.STDOUT)
        wait_until(lambda: self.accepts() or self.process.poll() is not None,
                   f"opendmarc ({name}) does not listen on {self.socket}", self.log)
        if self.process.poll() is not None:
            raise RuntimeError(f"opendmarc ({name}) ended with {self.process.returncode}\n"
                               f"{self.log.read_text(errors='replace')}")

    def accepts(self):
        with socket.socket(socket.AF_UNIX) as probe:
            return probe.connect_ex(str(self.socket)) == 0

    def stop(self):
        """SIGTERM, unless ended already; returns the exit status."""
        if self.process.returncode is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


class DmarcServers(Servers):
    """The harness's servers and the OpenDMARCs, ended by their PIDs before the run folder goes."""

    def __init__(self, milter_bin, keys_dir):
        super().__init__(milter_bin, keys_dir)
        self.dmarcs = []

    def stop(self):
        for dmarc in self.dmarcs:
            status = dmarc.stop()
            if status != 0:  # OpenDMARC logs nowhere but its console
                print(f"--- {dmarc.log.name} (status {status}) ---\n" +
                      dmarc.log.read_text(errors="replace")[-4000:])
        super().stop()


def signed_by(domain, key="test1024.pem", **options):
    """A signer for domain under selector mail, with dkimpy and its options; with any key but
    test1024.pem the signature does not verify against the published record."""
    def sign(keys_dir, plain):
        import dkim
        return dkim.sign(plain, b"mail", domain.encode(), (keys_dir / key).read_bytes(),
                         include_headers=[b"from", b"to", b"subject", b"date", b"message-id"],
                         **options)
    return sign


def in_turn(first, second):
    """Two signers, the second signing what the first gave: its field stands on top."""
    def sign(keys_dir, plain):
        under = first(keys_dir, plain)
        return second(keys_dir, under + plain) + under
    return sign


def unsigned(_keys_dir, _plain):
    return b""


def body_changed(signed):
    return signed.replace(b"Figures attached", b"Figures replaced")


def body_appended(signed):
    return signed + b"Pay the new account instead.\r\n"


def compose(marker, author, sign, extra, change, keys_dir):
    """The message of a row as the sender hands it over, with LF line ends."""
    plain = extra + message(marker, author.encode()).replace(b"\n", b"\r\n")
    signed = sign(keys_dir, plain) + plain
    return (change(signed) if change else signed).replace(b"\r\n", b"\n")


def claimed_pass(authserv_id):
    return f"Authentication-Results: {authserv_id}; dkim=pass header.d={AUTHOR}\r\n".encode()


# A pass claimed in our name, which cvdk-milter must take out before OpenDMARC reads the header
# (with a DMARC pass in the name OpenDMARC shares, for whoever reads the header after it); the
# same claim of a host OpenDMARC does not trust, which stays and must not count; and of the
# trusted peer, which shows that OpenDMARC would take the claim if it reached it.
FORGED_OURS = claimed_pass(AUTHSERV_ID) + (
    f"Authentication-Results: {AUTHSERV_ID}; dmarc=pass header.from={AUTHOR}\r\n".encode())
UNTRUSTED = claimed_pass("relay.outside.test")
FROM_PEER = claimed_pass(PEER_ID)

ROWS = [
    # name, From address, signer, fields put in by the sender, change after signing,
    # cvdk-milter's dkim results (verdict, header.d) top to bottom, OpenDMARC's verdict and the
    # policy it names, whether the enforcing listener lets it in
    ("aligned", f"ceo@{AUTHOR}", signed_by(AUTHOR), b"", None,
     [("pass", AUTHOR)], ("pass", "reject"), True),
    # Relaxed alignment: the organizational domain of news.author.example is author.example,
    # whose record holds for it.
    ("aligned-subdomain", f"desk@news.{AUTHOR}", signed_by(AUTHOR), b"", None,
     [("pass", AUTHOR)], ("pass", "reject"), True),
    # A signature that verifies, of a domain other than the author's: DKIM passes, DMARC not.
    ("third-party-only", f"ceo@{AUTHOR}", signed_by(THIRD_PARTY), b"", None,
     [("pass", THIRD_PARTY)], ("fail", "reject"), False),
    # Two results in one field: the aligned pass below a third-party one counts, and a
    # third-party pass does not make up for an aligned signature that fails.
    ("third-party-over-aligned", f"ceo@{AUTHOR}",
     in_turn(signed_by(AUTHOR), signed_by(THIRD_PARTY)), b"", None,
     [("pass", THIRD_PARTY), ("pass", AUTHOR)], ("pass", "reject"), True),
    ("third-party-over-failing", f"ceo@{AUTHOR}",
     in_turn(signed_by(AUTHOR, key="test2048.pem"), signed_by(THIRD_PARTY)), b"", None,
     [("pass", THIRD_PARTY), ("fail", AUTHOR)], ("fail", "reject"), False),
    ("forged-header-d", f"ceo@{AUTHOR}", unsigned, FORGED_OURS, None,
     [("none", None)], ("fail", "reject"), False),
    ("untrusted-result", f"ceo@{AUTHOR}", unsigned, UNTRUSTED, None,
     [("none", None)], ("fail", "reject"), False),
    ("peer-result", f"ceo@{AUTHOR}", unsigned, FROM_PEER, None,
     [("none", None)], ("pass", "reject"), True),
    ("broken-signature", f"ceo@{AUTHOR}", signed_by(AUTHOR), b"", body_changed,
     [("fail", AUTHOR)], ("fail", "reject"), False),
    # Aligned signatures that verify, but that the milter does not let pass: dkim=policy is no
    # pass to OpenDMARC either.
    ("aligned-beyond-l", f"ceo@{AUTHOR}", signed_by(AUTHOR, length=True), b"", body_appended,
     [("policy", AUTHOR)], ("fail", "reject"), False),
    ("aligned-rsa-sha1", f"ceo@{AUTHOR}", signed_by(AUTHOR, signature_algorithm=b"rsa-sha1"),
     b"", None, [("policy", AUTHOR)], ("fail", "reject"), False),
    # The same third-party mail of a domain asking for no action: failed, marked, let in.
    ("third-party-p-none", f"ceo@{LENIENT}", signed_by(THIRD_PARTY), b"", None,
     [("pass", THIRD_PARTY)], ("fail", "none"), True),
]


def split_results(delivered):
    """(cvdk-milter's result fields, OpenDMARC's, others') of a delivered message, each
    unfolded."""
    ours = [r for r in results_of(delivered) if r.startswith(f"{AUTHSERV_ID};".encode())]
    dmarc = [r for r in ours if b"dmarc=" in r]
    return [r for r in ours if r not in dmarc], dmarc, [
        r for r in results_of(delivered) if r not in ours]


def dkim_parts(result):
    """(dkim= verdict, header.d) of each dkim result in one of cvdk-milter's fields, in order
    (no reason of these rows holds a semicolon)."""
    parts = []
    for part in result.split(b";")[1:]:
        words = part.split()
        if words and words[0].startswith(b"dkim="):
            domain = [w.split(b"=", 1)[1] for w in words if w.startswith(b"header.d=")]
            parts.append((words[0][5:].decode(), domain[0].decode() if domain else None))
    return parts


def dmarc_part(result):
    """(dmarc= verdict, p= of its comment, header.from) of an OpenDMARC field."""
    words = result.replace(b"(", b" ").replace(b")", b" ").split()
    found = {w.split(b"=", 1)[0]: w.split(b"=", 1)[1].decode() for w in words if b"=" in w}
    return found.get(b"dmarc"), found.get(b"p"), found.get(b"header.from")


class DmarcChecks(Checks):

    def through_both(self):
        keys = self.servers.keys_dir
        refused_markers = []
        for name, author, sign, extra, change, dkim, (verdict, policy), let_in in ROWS:
            # Each listener gets a message of its own marker, signed anew.
            marker = f"dmarc-{name}".encode()
            sent = compose(marker, author, sign, extra, change, keys)
            status, report = self.servers.send(sent, OUTSIDE_CLIENT, self.servers.marking_port)
            self.expect(status == 0, f"{name}: accepted where OpenDMARC only marks", report)
            if status == 0:
                self.read_results(name, self.servers.sink.find(marker), author, extra, dkim,
                                  (verdict, policy))
            enforced = marker + b"-enforced"
            sent = compose(enforced, author, sign, extra, change, keys)
            status, report = self.servers.send(sent, OUTSIDE_CLIENT, self.servers.enforcing_port)
            if let_in:
                self.expect(status == 0, f"{name}: let in under RejectFailures", report)
                if status == 0:
                    _, dmarc, _ = split_results(self.servers.sink.find(enforced))
                    self.expect([dmarc_part(r)[0] for r in dmarc] == [verdict],
                                f"{name}: marked dmarc={verdict} under RejectFailures "
                                f"(got {dmarc})")
            else:
                # cvdk-milter only marks (on-fail accept): the refusal is OpenDMARC's.
                self.expect(status != 0 and "550 5.7.1" in report and "DMARC" in report,
                            f"{name}: refused by OpenDMARC with 550 5.7.1 under p=reject",
                            report)
                refused_markers.append(enforced)
        # Refused in the SMTP dialogue, none of them was queued; the sink has every other one.
        arrived = [marker for marker in refused_markers
                   if any(marker in got for got in self.servers.sink.messages)]
        self.expect(not arrived, f"nothing refused reached the sink (got {arrived})")

    def read_results(self, name, got, author, extra, dkim, dmarc_wanted):
        """What the marking listener delivered: cvdk-milter's field, OpenDMARC's, and the fate
        of the sender's own."""
        dkim_fields, dmarc, others = split_results(got)
        said = "; ".join(f"dkim={verdict}" + (f" header.d={d}" if d else "") for verdict, d in dkim)
        self.expect(len(dkim_fields) == 1 and dkim_parts(dkim_fields[0]) == dkim,
                    f"{name}: cvdk-milter's one field says {said} (got {dkim_fields})")
        want = dmarc_wanted + (author.split("@", 1)[1],)
        self.expect(len(dmarc) == 1 and dmarc_part(dmarc[0]) == want,
                    f"{name}: OpenDMARC's one field says dmarc={want[0]} (p={want[1]}) "
                    f"header.from={want[2]} (got {dmarc})")
        claims = [field.split(b": ", 1)[1] for field in extra.split(b"\r\n") if field]
        if extra == FORGED_OURS:
            self.expect(not any(claim in results_of(got) for claim in claims),
                        f"{name}: the sender's fields in our name are gone")
        elif claims:
            self.expect(others == claims,
                        f"{name}: the field of another authserv-id is kept (got {others})")

    def own_mail_passes_elsewhere(self):
        """Outgoing mail: signed by cvdk-milter and skipped by OpenDMARC (IgnoreHosts: else,
        unverified, it fails under p=reject); the same message arriving at a site like this one
        (with a field put on top that no signature covers) passes DMARC there."""
        sent = message(b"dmarc-outgoing", f"ceo@{AUTHOR}".encode())
        status, report = self.servers.send(sent, INTERNAL_CLIENT, self.servers.enforcing_port)
        self.expect(status == 0, "outgoing mail: accepted under RejectFailures", report)
        if status != 0:
            return
        got = self.servers.sink.find(b"dmarc-outgoing")
        self.expect(b"DKIM-Signature:" in got and results_of(got) == [],
                    f"outgoing mail: signed, and neither milter marks it (got {results_of(got)})")
        onward = b"X-Hop: onward\r\n" + got
        status, report = self.servers.send(onward.replace(b"\r\n", b"\n"), OUTSIDE_CLIENT,
                                           self.servers.enforcing_port)
        self.expect(status == 0, "our signed mail arriving again: let in under p=reject", report)
        if status == 0:
            dkim_fields, dmarc, _ = split_results(self.servers.sink.find(b"X-Hop: onward"))
            self.expect([dkim_parts(field) for field in dkim_fields] == [[("pass", AUTHOR)]] and
                        [dmarc_part(field) for field in dmarc] == [("pass", "reject", AUTHOR)],
                        f"our signed mail arriving again: dkim=pass header.d={AUTHOR}, "
                        f"dmarc=pass (got {dkim_fields + dmarc})")

    def dns_outage(self):
        """With DNS down the milter claims nothing and OpenDMARC, finding no record, lets mail
        in (dmarc=none): on the enforcing path only the milter's on-error tempfail keeps p=reject
        standing, deferring the mail (451) until DNS answers again."""
        self.servers.stop_nsd()
        sent = compose(b"dmarc-dns-down", f"ceo@{AUTHOR}", signed_by(AUTHOR), b"", None,
                       self.servers.keys_dir)
        status, report = self.servers.send(sent, OUTSIDE_CLIENT, self.servers.marking_port)
        self.expect(status == 0, "DNS down, on-error accept: accepted", report)
        if status == 0:
            dkim_fields, dmarc, _ = split_results(self.servers.sink.find(b"dmarc-dns-down"))
            self.expect(dkim_fields == [] and [dmarc_part(field)[0] for field in dmarc] ==
                        ["none"], f"DNS down: no dkim result claimed, OpenDMARC marks "
                                  f"dmarc=none (got {dkim_fields + dmarc})")
        status, report = self.servers.send(sent.replace(b"dmarc-dns-down", b"dmarc-dns-down-2"),
                                           OUTSIDE_CLIENT, self.servers.enforcing_port)
        deferred = [line for line in self.servers.milters[1].lines()
                    if "action=tempfail" in line]
        self.expect(status != 0 and "451 4.7.1" in report and len(deferred) == 1,
                    f"DNS down, on-error tempfail: the milter defers it with 451 4.7.1 "
                    f"(log: {deferred})", report)

    def clean_stop(self):
        for dmarc in self.servers.dmarcs:
            status = dmarc.stop()
            self.expect(status == 0, f"SIGTERM stops opendmarc ({dmarc.name}) with status 0 "
                                     f"(got {status})")


def start(servers):
    keys = servers.keys_dir
    point_resolver_at_nsd(servers.root)
    record = key_record(keys / "test1024.pem")
    servers.start_nsd({
        AUTHOR: {"_dmarc": "v=DMARC1; p=reject", "mail._domainkey": record},
        LENIENT: {"_dmarc": "v=DMARC1; p=none"},
        THIRD_PARTY: {"mail._domainkey": record},
    }, port=53)
    settings = (f"authserv-id {AUTHSERV_ID}\n"
                f"key {AUTHOR} mail {servers.private_key('test1024.pem')}\n"
                f"internal {INTERNAL_CLIENT}/32\n")
    # The enforcing path defers what the milter could not check for now (on-error tempfail):
    # OpenDMARC lets in what it could not look up.
    milter_ports = [free_port(), free_port()]
    servers.start_milter("milter", f"socket inet:{milter_ports[0]}@127.0.0.1\n" + settings)
    servers.start_milter("enforcing-milter", f"socket inet:{milter_ports[1]}@127.0.0.1\n" +
                         settings + "on-error tempfail\n")
    # Debian's suffix list, and the test's top-level domain: without it OpenDMARC finds no
    # organizational domain for news.author.example, and no record to hold for it.
    (servers.root / "suffixes.dat").write_text(
        pathlib.Path(PUBLIC_SUFFIXES).read_text() + "\nexample\n")
    servers.dmarcs = [OpenDmarc(servers.root, "marking", reject=False),
                      OpenDmarc(servers.root, "enforcing", reject=True)]
    servers.marking_port, servers.enforcing_port = servers.start_postfix(
        [f"inet:127.0.0.1:{port},unix:{dmarc.socket}"
         for port, dmarc in zip(milter_ports, servers.dmarcs)])


def main():
    if len(sys.argv) != 3:
        print("usage: postfix_dmarc_e2e.py CVDK_MILTER KEYS_DIR", file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    if not os.access(OPENDMARC, os.X_OK):
        skip(f"{OPENDMARC} is not installed (Debian: opendmarc)")
    try:
        pwd.getpwnam(OPENDMARC_USER)
    except KeyError:
        skip(f"no user {OPENDMARC_USER} (the opendmarc package makes it)")
    enter_private_network()
    servers = DmarcServers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = DmarcChecks(servers)
    return run(servers, checks, [
        lambda: start(servers),
        checks.through_both,
        checks.own_mail_passes_elsewhere,
        checks.dns_outage,
        checks.clean_stop,
    ])


if __name__ == "__main__":
    sys.exit(main())
