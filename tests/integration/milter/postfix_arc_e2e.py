#!/usr/bin/python3
"""postfix_arc_e2e.py -- ARC through cvdk-milter behind a real Postfix: sealed, changed, judged.

Two Postfix instances, one listener per hop, each with its own cvdk-milter. In the first, the
author's outgoing server signs example.org mail and seals it; a list server takes it in (our
results written), its list manager tags the subject and adds a footer (this test, editing the
delivered message) and hands it back from the sealing client, which seals it with the results
written on arrival; a receiving server, a second Postfix instance with its own configuration, queue
and master, then judges it: its own DKIM result stays fail, arc=pass; with the list server as a
trusted sealer the result says so and on-bad-signature reject lets it in; a chain changed after its
last seal is arc=fail and sealed again as cv=fail. dkimpy's arc_verify judges every sealed message
beside our own milter. Exits 77 (skipped) when the machine cannot run Postfix.
"""
import os
import pathlib
import re
import subprocess
import sys
import time

from postfix_harness import (AUTHSERV_ID, INTERNAL_CLIENT, OUTSIDE_CLIENT, WAIT, Checks, Servers,
                             free_port, header_fields, key_record, message, results_of, run,
                             signatures_of, skip_unless_postfix_runs, tag)

AUTHOR_ID = "mail.example.org"
LIST_ID = "lists.example.net"
KEY = "test2048.pem"
SENDING_ID = "out.test.internal"  # the Postfix of the author's and the list's servers
RECEIVER = "receiver"  # the receiving server's own Postfix instance
SENDING_HOPS = ("author", "list")
RECEIVING_HOPS = ("plain", "strict", "trusting", "resealer")
TRUST_NOTE = f"trusted sealer {LIST_ID} saw dkim=pass for example.org"
# SpamAssassin's AuthRes, which refuses a whole field for one method, property or second comment
# in a row it does not know: a rule per dkim and arc result says what it read from ours.
SPAMASSASSIN = "/usr/bin/spamassassin"
SPAMASSASSIN_CONFIG = "\n".join([
    "loadplugin Mail::SpamAssassin::Plugin::Check",
    "loadplugin Mail::SpamAssassin::Plugin::AuthRes",
    "util_rb_tld test example",
    f"authres_trusted_authserv {AUTHSERV_ID}",
    "authres_networks all",
    "add_header all Status _YESNO_, score=_SCORE_ tests=_TESTS_"] + [
    line for method in ("dkim", "arc") for result in ("pass", "fail", "none")
    for line in (f"header CVDK_AR_{method.upper()}_{result.upper()} "
                 f"eval:check_authres_result('{method}', '{result}')",
                 f"score CVDK_AR_{method.upper()}_{result.upper()} 0.001")]) + "\n"


def unfolded(value):
    return b"".join(value.split(b"\r\n")).strip()


def arc_fields(delivered):
    """The ARC fields of the top of delivered, as (name, unfolded value), top to bottom, until
    the first other field."""
    fields = []
    for name, value in header_fields(delivered):
        if not name.lower().startswith(b"arc-"):
            break
        fields.append((name, unfolded(value)))
    return fields


def field_of(delivered, name, instance):
    for field, value in header_fields(delivered):
        value = unfolded(value)
        if field.lower() == name.lower() and re.match(rb"i\s*=\s*%d\s*;" % instance, value):
            return value
    return None


def lf(delivered):
    """A delivered message as swaks is handed one (LF line ends, no final empty line)."""
    return delivered.replace(b"\r\n", b"\n").rstrip(b"\n") + b"\n"


class ArcChecks(Checks):

    def arrived(self, sent, client, port, marker, what):
        """Sends; returns what the sink got for it (the newest message with marker)."""
        before = len(self.servers.sink.messages)
        status, report = self.servers.send(sent, client, port)
        self.expect(status == 0, f"{what}: accepted", report)
        sink = self.servers.sink
        deadline = time.monotonic() + WAIT
        with sink.arrived:
            while True:
                for got in sink.messages[before:]:
                    if marker in got.split(b"\r\n\r\n", 1)[0]:
                        return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what}: no message with {marker!r} arrived")
                sink.arrived.wait(left)

    def dkimpy_arc(self, delivered, want, what):
        import dkim
        cv, _, comment = dkim.arc_verify(delivered, dnsfunc=self.servers.txt_lookup)
        got = "fail" if cv is None and "reported failure" in comment else (
            cv.decode() if cv else None)
        self.expect(got == want, f"{what}: dkimpy's arc_verify says cv={want} (got {got}: "
                                 f"{comment})")

    def ours(self, delivered, authserv_id):
        return [value for value in results_of(delivered)
                if value.decode(errors="replace").split(";")[0].strip() == authserv_id]

    def author_signs_then_seals(self):
        import dkim
        got = self.arrived(message(b"arc-1", b"alice@example.org"), INTERNAL_CLIENT,
                           self.servers.ports["author"], b"arc-1", "the author's mail")
        names = [name.lower() for name, _ in header_fields(got)][:5]
        self.expect(names == [b"arc-seal", b"arc-message-signature",
                              b"arc-authentication-results", b"dkim-signature",
                              b"authentication-results"],
                    f"author: the set on top, newest first, over the signature and our result "
                    f"(got {names})")
        seal = field_of(got, b"ARC-Seal", 1) or b""
        self.expect(tag(seal, b"cv") == b"none" and tag(seal, b"d") == b"example.org",
                    f"author: sealed as i=1 cv=none by example.org ({seal[:60]!r})")
        ams = field_of(got, b"ARC-Message-Signature", 1) or b""
        signed = (tag(ams, b"h") or b"").lower().split(b":")
        self.expect(b"dkim-signature" in signed,
                    f"author: the seal's message signature covers the DKIM-Signature ({signed})")
        aar = field_of(got, b"ARC-Authentication-Results", 1) or b""
        self.expect(b"i=1; " + AUTHOR_ID.encode() + b"; dkim=none" in aar and b"arc=none" in aar,
                    f"author: the set records our result for the message ({aar!r})")
        self.expect(len(signatures_of(got)) == 1 and
                    dkim.verify(got, dnsfunc=self.servers.txt_lookup),
                    "author: dkimpy verifies the DKIM signature under the seal")
        self.dkimpy_arc(got, "pass", "author")
        self.from_author = got

    def list_takes_it_in_and_seals_it_changed(self):
        got = self.arrived(lf(self.from_author), OUTSIDE_CLIENT, self.servers.ports["list"],
                           b"arc-1", "the list's incoming mail")
        ours = self.ours(got, LIST_ID)
        self.expect(len(ours) == 1 and b"dkim=pass" in ours[0] and
                    b"arc=pass header.oldest-pass=0 smtp.remote-ip=127.0.0.1" in ours[0],
                    f"list: its result as the mail arrived, dkim and arc passing ({ours})")
        self.expect(field_of(got, b"ARC-Seal", 2) is None,
                    "list: mail from outside the sealing clients is not sealed")
        changed = lf(got).replace(b"Subject:Quarterly", b"Subject:[team] Quarterly", 1)
        changed += b"--\nteam mailing list\n"
        listed = self.arrived(changed, INTERNAL_CLIENT, self.servers.ports["list"], b"arc-1",
                              "the list manager's changed copy")
        seal = field_of(listed, b"ARC-Seal", 2) or b""
        self.expect(tag(seal, b"cv") == b"pass" and tag(seal, b"d") == LIST_ID.encode(),
                    f"list: sealed as i=2 cv=pass by {LIST_ID} ({seal[:60]!r})")
        aar = field_of(listed, b"ARC-Authentication-Results", 2) or b""
        self.expect(b"dkim=pass" in aar and b"header.d=example.org" in aar and
                    b"arc=pass" in aar,
                    f"list: the set carries the result written on arrival ({aar!r})")
        self.expect(len(self.ours(listed, LIST_ID)) == 1,
                    "list: its result of the arrival stays on the message")
        self.dkimpy_arc(listed, "pass", "list")
        self.listed = listed

    def receiver_sees_arc_pass_and_dkim_fail(self):
        import authres
        got = self.arrived(lf(self.listed), OUTSIDE_CLIENT, self.servers.ports["plain"],
                           b"arc-1", "the receiver")
        ours = self.ours(got, AUTHSERV_ID)
        self.expect(len(ours) == 1, f"receiver: one result of ours ({ours})")
        value = ours[0] if ours else b""
        self.expect(b"dkim=fail" in value and b"header.d=example.org" in value,
                    f"receiver: DKIM's own result stays fail ({value!r})")
        self.expect(b"; arc=pass header.oldest-pass=2 smtp.remote-ip=127.0.0.1" in value,
                    f"receiver: arc=pass, the oldest passing message signature i=2 ({value!r})")
        self.expect(TRUST_NOTE.encode() not in value, "receiver: no trust without the setting")
        header = authres.AuthenticationResultsHeader.parse(
            "Authentication-Results: " + value.decode())
        read = {r.method: (r.result, {f"{p.type}.{p.name}": p.value for p in r.properties})
                for r in header.results}
        self.expect(read.get("arc") == ("pass", {"header.oldest-pass": "2",
                                                 "smtp.remote-ip": "127.0.0.1"}) and
                    read.get("dkim", ("",))[0] == "fail",
                    f"receiver: python3-authres reads dkim=fail and arc=pass with both "
                    f"properties ({read})")
        self.spamassassin_reads(got, ["ARC_PASS", "DKIM_FAIL"], "receiver")
        self.passed_both_instances(got)

    def passed_both_instances(self, got):
        """The receiver's copy came through the second Postfix, after the first one."""
        received = [unfolded(value) for name, value in header_fields(got)
                    if name.lower() == b"received"]
        self.expect(bool(received) and f"by {AUTHSERV_ID} ".encode() in received[0] and
                    any(f"by {SENDING_ID} ".encode() in value for value in received[1:]),
                    f"receiver: its Postfix ({AUTHSERV_ID}) took it in last, the sending one "
                    f"({SENDING_ID}) before ({[value[:80] for value in received]})")
        instances = [instance for instance in self.servers.instances]
        pids = {instance.master_pid for instance in instances}
        logs = [instance.read_log() for instance in instances]
        self.expect(len(instances) == 2 and len(pids) == 2 and None not in pids and
                    instances[0].queue_dir != instances[1].queue_dir and
                    all("<arc-1@outside.test>" in log for log in logs),
                    f"two Postfix instances, each with its own master ({pids}) and queue, "
                    f"each logged the message")

    def spamassassin_reads(self, delivered, wanted, what):
        """SpamAssassin must read exactly the results wanted ("DKIM_FAIL", ...) from our field."""
        if not os.path.exists(SPAMASSASSIN):
            print(f"skipped {what}: SpamAssassin (spamassassin) is not installed")
            return
        config = self.servers.root / "spamassassin"
        if not config.exists():
            config.mkdir()
            (config / "local.cf").write_text(SPAMASSASSIN_CONFIG)
        report = subprocess.run([SPAMASSASSIN, "-L", "-t", "-x", f"--configpath={config}",
                                 f"--siteconfigpath={config}"], input=delivered,
                                capture_output=True, timeout=60)
        read = sorted(set(re.findall(rb"\bCVDK_AR_([A-Z]+_[A-Z]+)\b", report.stdout)))
        self.expect(read == sorted(w.encode() for w in wanted),
                    f"{what}: SpamAssassin's AuthRes reads {wanted} from our field (got {read})",
                    report.stderr[-2000:])

    def strict_receiver_refuses_without_trust(self):
        status, report = self.servers.send(lf(self.listed), OUTSIDE_CLIENT,
                                           self.servers.ports["strict"])
        self.expect(status != 0 and "550 5.7.1" in report,
                    "on-bad-signature reject without a trusted sealer: refused", report)

    def trusting_receiver_accepts(self):
        got = self.arrived(lf(self.listed), OUTSIDE_CLIENT, self.servers.ports["trusting"],
                           b"arc-1", "the trusting receiver")
        value = (self.ours(got, AUTHSERV_ID) or [b""])[0]
        self.expect(b"dkim=fail" in value and
                    f"arc=pass ({TRUST_NOTE}) header.oldest-pass=2".encode() in value,
                    f"trusting receiver: dkim=fail, and the trust noted in arc's comment "
                    f"({value!r})")
        self.spamassassin_reads(got, ["ARC_PASS", "DKIM_FAIL"], "trusting receiver")

    def broken_after_the_last_seal(self):
        broken = lf(self.listed).replace(b"Subject:[team]", b"Subject:[team] [fwd]", 1)
        got = self.arrived(broken, OUTSIDE_CLIENT, self.servers.ports["resealer"], b"arc-1",
                           "a copy changed after its last seal")
        value = (self.ours(got, AUTHSERV_ID) or [b""])[0]
        self.expect(b"; arc=fail smtp.remote-ip=127.0.0.1" in value,
                    f"changed after the seal: arc=fail ({value!r})")
        seal = field_of(got, b"ARC-Seal", 3) or b""
        self.expect(tag(seal, b"cv") == b"fail" and tag(seal, b"d") == b"forward.test",
                    f"changed after the seal: sealed again as i=3 cv=fail ({seal[:60]!r})")
        self.expect([name.lower() for name, _ in arc_fields(got)][:3] ==
                    [b"arc-seal", b"arc-message-signature", b"arc-authentication-results"],
                    "changed after the seal: the new set on top, newest first")
        self.dkimpy_arc(got, "fail", "resealed")
        self.spamassassin_reads(got, ["ARC_FAIL", "DKIM_FAIL"], "resealed")
        status, report = self.servers.send(broken, OUTSIDE_CLIENT, self.servers.ports["trusting"])
        self.expect(status != 0 and "550 5.7.1" in report,
                    "a broken chain earns no trust: on-bad-signature reject refuses it", report)


def start(servers, checks):
    keys = servers.keys_dir
    record = key_record(keys / KEY)
    servers.start_nsd({
        "example.org": {"mail._domainkey": record, "arc._domainkey": record},
        "example.net": {"arc._domainkey.lists": record},
        "forward.test": {"fwd._domainkey": record}})
    key = servers.private_key(KEY)
    settings = {
        # The author's server seals with a key of its key table, the others with a key line.
        "author": (f"authserv-id {AUTHOR_ID}\nsigning-key author example.org mail {key}\n"
                   f"signing-key sealer example.org arc {key}\nsign *@example.org author\n"
                   f"internal {INTERNAL_CLIENT}\narc-seal sealer\n"
                   f"arc-seal-clients {INTERNAL_CLIENT}\n"),
        "list": (f"authserv-id {LIST_ID}\narc-seal {LIST_ID} arc {key}\n"
                 f"arc-seal-clients {INTERNAL_CLIENT}\n"),
        "plain": f"authserv-id {AUTHSERV_ID}\n",
        "strict": f"authserv-id {AUTHSERV_ID}\non-bad-signature reject\n",
        "trusting": (f"authserv-id {AUTHSERV_ID}\non-bad-signature reject\n"
                     f"arc-trusted-sealers {LIST_ID}\n"),
        "resealer": (f"authserv-id {AUTHSERV_ID}\narc-seal forward.test fwd {key}\n"
                     f"arc-seal-clients {OUTSIDE_CLIENT}\n"),
    }
    sockets = {}
    for name, text in settings.items():
        port = free_port()
        servers.start_milter(name, f"socket inet:{port}@127.0.0.1\n" + text)
        sockets[name] = f"inet:127.0.0.1:{port}"
    # The author's and the list's servers in one Postfix; the receiver is another server, a
    # Postfix instance of its own (configuration, queue, master), each listener with its milter.
    servers.ports = {}
    for instance, hostname, hops in ((None, SENDING_ID, SENDING_HOPS),
                                     (RECEIVER, AUTHSERV_ID, RECEIVING_HOPS)):
        ports = servers.start_postfix([sockets[hop] for hop in hops], instance, hostname)
        servers.ports.update(zip(hops, ports))


def main():
    if len(sys.argv) != 3:
        print("usage: postfix_arc_e2e.py CVDK_MILTER KEYS_DIR", file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = ArcChecks(servers)
    return run(servers, checks, [
        lambda: start(servers, checks),
        checks.author_signs_then_seals,
        checks.list_takes_it_in_and_seals_it_changed,
        checks.receiver_sees_arc_pass_and_dkim_fail,
        checks.strict_receiver_refuses_without_trust,
        checks.trusting_receiver_accepts,
        checks.broken_after_the_last_seal,
    ])


if __name__ == "__main__":
    sys.exit(main())
