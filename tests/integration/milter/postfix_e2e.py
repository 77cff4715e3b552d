#!/usr/bin/python3
"""postfix_e2e.py -- cvdk-milter behind a real Postfix, with keys served by NSD, all on loopback.

Internal mail (sent from 127.0.0.2, a listed network) must carry a signature that dkimpy verifies;
outside mail (from 127.0.0.1) must carry an Authentication-Results field with one result for each
signature, and the author domain's policy (author-policy yes). A second Postfix listener goes
through a second milter with on-fail reject, for the attacks that try to get mail of a domain that
signs everything (bank.example, o=-) past it; mail whose signature merely broke on the way gets in
there all the same. Signing tables, reload and the unix socket are postfix_signing_e2e.py's.
Exits 77 (skipped) when the machine cannot run Postfix here.
"""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

from postfix_harness import (AUTHSERV_ID, INTERNAL_CLIENT, OUTSIDE_CLIENT, Checks, Servers,
                             ed25519_seed, free_port, header_fields, key_record, message,
                             results_of, run, sign_by_hand,
                             skip_unless_postfix_runs, tag, unchanged_below_top)

# The milter removes at most this many fields in our name and refuses a message with more.
MAX_CLAIMED_RESULTS = 1000
# SpamAssassin's AuthRes plugin, a strict reader of the fields in our name: it refuses a whole
# field for one method, property or second comment in a row that it does not know. A rule per
# dkim result says what it read.
SPAMASSASSIN = "/usr/bin/spamassassin"
SPAMASSASSIN_CONFIG = "\n".join([
    "loadplugin Mail::SpamAssassin::Plugin::Check",
    "loadplugin Mail::SpamAssassin::Plugin::AuthRes",
    "util_rb_tld test example",
    f"authres_trusted_authserv {AUTHSERV_ID}",
    "authres_networks all",
    "add_header all Status _YESNO_, score=_SCORE_ tests=_TESTS_"] + [
    line for result in ("pass", "fail", "none", "policy", "neutral", "permerror", "temperror",
                        "missing")
    for line in (f"header CVDK_AR_DKIM_{result.upper()} eval:check_authres_result('dkim', "
                 f"'{result}')", f"score CVDK_AR_DKIM_{result.upper()} 0.001")]) + "\n"
# The result bank.example's policy (o=-) gives mail that no signature of bank.example passed.
POLICY_FAILS = "author policy fail: the domain signs all its mail"


def reading(value):
    """An Authentication-Results value as python3-authres reads it: the authserv-id, and per
    result its method, result, header.d and header.b (None when absent), and every property it
    found beyond the registered header ones (the milter writes none)."""
    import authres
    header = authres.AuthenticationResultsHeader.parse("Authentication-Results: " + value.decode())
    results = []
    for result in header.results:
        properties = {f"{p.type}.{p.name}": p.value for p in result.properties}
        results.append((result.method, result.result, properties.get("header.d"),
                        properties.get("header.b"),
                        sorted(set(properties) - {f"header.{p}" for p in "dsiab"})))
    return header.authserv_id, results


def b_start(signed):
    """header.b for a whole DKIM-Signature field: the first 8 characters of b=, a quoted-string
    when they hold a "/" (base64 has it; RFC 2045 tokens do not)."""
    start = tag(signed.split(b":", 1)[1].replace(b"\r\n", b""), b"b")[:8].decode()
    return f'"{start}"' if "/" in start else start


# Fields in our name as a forger writes them to get past a reader that compares loosely: another
# case, a quoted-string, a trailing dot, an unclosed comment, a version after a folded comment.
FORGED_RESULTS = b"".join(line.encode() for line in [
    f"Authentication-Results: {AUTHSERV_ID.upper()}; dkim=pass header.d=outside.test\n",
    f'Authentication-Results: "{AUTHSERV_ID}"; dkim=pass header.d=outside.test\n',
    f"Authentication-Results: {AUTHSERV_ID}.; dkim=pass header.d=outside.test\n",
    f"Authentication-Results: (checked by {AUTHSERV_ID}; dkim=pass header.d=outside.test\n",
    f"Authentication-Results: (relayed)\n\t{AUTHSERV_ID} 1; dkim=pass\n",
])
ELSEWHERE_RESULT = b"Authentication-Results: relay.outside.test; dkim=pass\n"


class VerifyChecks(Checks):
    def __init__(self, servers, opendkim_verify):
        super().__init__(servers, opendkim_verify)
        self.sent = {False: 0, True: 0}  # messages handed to each milter: accepting, rejecting

    def send(self, sent, client, sender="sender@outside.test", rejecting=False):
        self.sent[rejecting] += 1
        port = self.servers.rejecting_port if rejecting else self.servers.accepting_port
        return self.servers.send(sent, client, port, sender)

    def accepted(self, sent, client, what, sender="sender@outside.test", rejecting=False):
        status, report = self.send(sent, client, sender, rejecting)
        self.expect(status == 0, f"{what}: accepted", report)
        return status == 0

    def refused(self, sent, client, what, sender="sender@outside.test"):
        """Sent through the milter with on-fail reject: it must be refused with 550 5.7.1."""
        status, report = self.send(sent, client, sender, rejecting=True)
        self.expect(status != 0 and "550 5.7.1" in report,
                    f"{what}: refused with 550 5.7.1 under on-fail reject", report)

    def spamassassin_reads(self, delivered, wanted, what):
        """SpamAssassin must read the dkim result wanted from our field in the delivered mail."""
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
        read = sorted(set(re.findall(rb"\bCVDK_AR_DKIM_([A-Z]+)\b", report.stdout)))
        self.expect(read == [wanted.upper().encode()],
                    f"{what}: SpamAssassin's AuthRes reads dkim={wanted} from our field "
                    f"(got {read})", report.stderr[-2000:])

    def internal_mail_is_signed(self):
        import dkim
        sent = message(b"internal-1", b"alice@example.org", subject="no space, signed")
        self.accepted(sent, INTERNAL_CLIENT, "internal message")
        got = self.servers.sink.find(b"internal-1")
        fields = header_fields(got)
        names = [name.lower() for name, _ in fields]
        self.expect(b"dkim-signature" in names, "internal message carries a DKIM-Signature")
        self.expect(names.index(b"dkim-signature") < names.index(b"from"),
                    "the signature stands above the signed fields")
        self.expect(b"d=example.org;" in dict(fields)[b"DKIM-Signature"].replace(b" ", b""),
                    "signed for the From domain")
        self.expect(dkim.verify(got, dnsfunc=self.servers.txt_lookup),
                    "dkimpy verifies the signature against NSD")
        self.opendkim_verifies(got, {("example.org", "mail")}, "internal message")
        # Apart from the fields put on top, the message is what was sent, byte for byte.
        self.expect(unchanged_below_top(got, sent), "the signed message is otherwise unchanged",
                    got)
        self.expect(b"authentication-results" not in names, "signed mail is not marked")

    def forged_results_go_on_the_signing_path(self):
        import dkim
        sent = message(b"internal-forged", b"alice@example.org",
                       extra_headers=FORGED_RESULTS + ELSEWHERE_RESULT)
        self.accepted(sent, INTERNAL_CLIENT, "internal message with forged results")
        got = self.servers.sink.find(b"internal-forged")
        self.expect(results_of(got) == [ELSEWHERE_RESULT.split(b": ", 1)[1].strip()],
                    f"internal mail: every forged field in our name is gone, the other kept "
                    f"(got {results_of(got)})")
        self.expect(dkim.verify(got, dnsfunc=self.servers.txt_lookup),
                    "internal mail with forged results: signed all the same")

    def outside_mail_is_verified(self):
        import dkim
        key = (self.servers.keys_dir / "test1024.pem").read_bytes()
        ids = "header.d=outside.test header.s=out header.i=@outside.test header.a=rsa-sha256"
        cases = [
            # marker, how the message is changed after signing, the result wanted
            (b"outside-pass", lambda m: m, "dkim=pass (1024-bit rsa key) {ids} header.b={b}"),
            (b"outside-tampered", lambda m: m.replace(b"Figures attached", b"Figures replaced"),
             'dkim=fail (author policy none) reason="body hash did not verify" {ids} '
             "header.b={b}"),
        ]
        for marker, change, wanted in cases:
            plain = message(marker, b"bob@outside.test",
                            extra_headers=FORGED_RESULTS + ELSEWHERE_RESULT)
            signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"out", b"outside.test", key,
                                  canonicalize=(b"relaxed", b"simple"),
                                  include_headers=[b"from", b"to", b"subject", b"date",
                                                   b"message-id"])
            sent = change(signature.replace(b"\r\n", b"\n") + plain)
            wanted = wanted.format(ids=ids, b=b_start(signature))
            self.accepted(sent, OUTSIDE_CLIENT, marker.decode())
            got = self.servers.sink.find(marker)
            results = results_of(got)
            self.expect(results[:1] == [f"{AUTHSERV_ID}; {wanted}".encode()],
                        f"{marker}: the first result field reads '{wanted}' (got {results})")
            self.expect(len(results) == 2 and results[1].startswith(b"relay.outside.test;"),
                        f"{marker}: every forged field in our name is gone, the other kept "
                        f"(got {results})")
            self.spamassassin_reads(got, wanted.split("=", 1)[1].split(" ", 1)[0],
                                    marker.decode())
        unsigned = message(b"outside-unsigned", b"carol@outside.test")
        self.accepted(unsigned, OUTSIDE_CLIENT, "unsigned mail")
        got = self.servers.sink.find(b"outside-unsigned")
        self.expect(results_of(got) ==
                    [f"{AUTHSERV_ID}; dkim=none (author policy none)".encode()],
                    f"unsigned mail is marked dkim=none, with the policy's none "
                    f"(got {results_of(got)})")
        self.spamassassin_reads(got, "none", "unsigned mail")
        # Loopback is not internal unless listed: mail of our own domain from 127.0.0.1 is
        # verified, not signed.
        own = message(b"outside-own-domain", b"mallory@example.org")
        self.send(own, OUTSIDE_CLIENT)
        got = self.servers.sink.find(b"outside-own-domain")
        self.expect(b"DKIM-Signature:" not in got and len(results_of(got)) == 1,
                    "our domain's mail from an unlisted client is verified, not signed")

    def every_signature_is_verified(self):
        """One result per signature, top to bottom, and the message passes when any does."""
        import dkim
        rsa = self.servers.keys_dir / "test1024.pem"  # out._domainkey.outside.test
        short = self.servers.keys_dir / "test768.pem"  # short._domainkey.outside.test
        ids = "header.d=outside.test header.s={s} header.i=@outside.test header.a={a}"
        pass_rsa = "dkim=pass (1024-bit rsa key) " + ids.format(s="out", a="rsa-sha256")

        def by_dkimpy(plain, **options):
            return dkim.sign(plain, b"out", b"outside.test", rsa.read_bytes(),
                             include_headers=[b"from", b"to", b"subject"], **options)

        def dual(plain):
            under = by_dkimpy(plain)
            over = dkim.sign(under + plain, b"ed", b"outside.test",
                             ed25519_seed(self.servers.outside_ed25519),
                             signature_algorithm=b"ed25519-sha256",
                             include_headers=[b"from", b"to", b"subject"])
            return [over, under], plain

        def broken_over_good(plain):
            good = by_dkimpy(plain)
            # Signed by a key that is not the one published under out: it cannot verify.
            bad = sign_by_hand(plain, b"v=1; d=outside.test; s=out",
                               self.servers.keys_dir / "test2048.pem")
            return [bad, good], plain

        def expired(plain):
            return [sign_by_hand(plain, b"v=1; d=outside.test; s=out; t=1000000000; "
                                        b"x=1000086400", rsa)], plain

        def short_key(plain):
            return [sign_by_hand(plain, b"v=1; d=outside.test; s=short", short)], plain

        def beyond_limit(plain):
            return [by_dkimpy(plain, length=True)], plain + b"Appended by someone else.\r\n"

        def list_footer(plain):
            return [by_dkimpy(plain)], plain + b"--\r\nlist@lists.outside.test\r\n"

        rows = [
            # marker, how the message is signed, the results wanted ({b0}, {b1}: each b= start);
            # the rejecting milter lets each in: a signature that fails is no policy failure,
            # and outside.test publishes no policy
            (b"dual-ed25519-rsa", dual,
             ["dkim=pass (256-bit ed25519 key) " + ids.format(s="ed", a="ed25519-sha256") +
              " header.b={b0}", pass_rsa + " header.b={b1}"]),
            (b"broken-over-good", broken_over_good,
             ['dkim=fail (1024-bit rsa key) reason="signature did not verify" ' +
              ids.format(s="out", a="rsa-sha256") + " header.b={b0}",
              pass_rsa + " header.b={b1}"]),
            (b"expired", expired,
             ['dkim=permerror (author policy none) reason="signature expired" ' +
              ids.format(s="out", a="rsa-sha256") + " header.b={b0}"]),
            (b"short-key", short_key,
             ['dkim=policy (768-bit rsa key, author policy none) '
              'reason="key too short (768 bits)" ' + ids.format(s="short", a="rsa-sha256") +
              " header.b={b0}"]),
            (b"beyond-limit", beyond_limit,
             ['dkim=policy (1024-bit rsa key, author policy none) '
              'reason="content past l= is not signed" ' + ids.format(s="out", a="rsa-sha256") +
              " header.b={b0}"]),
            (b"list-footer", list_footer,
             ['dkim=fail (author policy none) reason="body hash did not verify" ' +
              ids.format(s="out", a="rsa-sha256") + " header.b={b0}"]),
        ]
        # What python3-authres, a reader we did not write, finds in each field: per dkim result
        # its result, header.d, header.b (by b= start), and no property of ours.
        read = {
            b"dual-ed25519-rsa": ["pass", "pass"],
            b"broken-over-good": ["fail", "pass"],
            b"expired": ["permerror"],
            b"short-key": ["policy"],
            b"beyond-limit": ["policy"],
            b"list-footer": ["fail"],
        }
        for marker, sign, wanted in rows:
            plain = message(marker, b"bob@outside.test").replace(b"\n", b"\r\n")
            fields, body = sign(plain)
            starts = {f"b{index}": b_start(field) for index, field in enumerate(fields)}
            sent = (b"".join(fields) + body).replace(b"\r\n", b"\n")
            self.accepted(sent, OUTSIDE_CLIENT, marker.decode())
            results = results_of(self.servers.sink.find(marker))
            want = "; ".join([AUTHSERV_ID] + [part.format(**starts) for part in wanted])
            self.expect(results == [want.encode()],
                        f"{marker}: marked '{want}' (got {results})")
            got = [reading(result) for result in results[:1]]
            expected = [(AUTHSERV_ID, [("dkim", result, "outside.test",
                                        starts[f"b{index}"].strip('"'), [])
                                       for index, result in enumerate(read[marker])])]
            self.expect(got == expected, f"{marker}: authres reads {expected} (got {got})")
            if len(read[marker]) == 1:  # SpamAssassin keeps one dkim result a message
                self.spamassassin_reads(self.servers.sink.find(marker), read[marker][0],
                                        marker.decode())
            self.accepted(sent, OUTSIDE_CLIENT, marker.decode() + " (on-fail reject)",
                          rejecting=True)

    def reported_domain_is_the_verified_one(self):
        """The attacker holds the key of attacker.example and signs by hand; the result field may
        name only what the engine verified, never bank.example."""
        import dkim
        key = self.servers.keys_dir / "test1024.pem"  # published at evil._domainkey.attacker
        rows = [
            # marker, the signature's first tags, the result wanted under on-fail accept
            (b"forged-d-twice", b"v=1; D=attacker.example; d=bank.example; s=evil",
             f'dkim=permerror ({POLICY_FAILS}) reason="tag named twice: d"'),
            (b"forged-d-folded", b"v=1; d=attacker.example; s=evil;\r\n d\r\n =bank.example",
             f'dkim=permerror ({POLICY_FAILS}) reason="tag named twice: d"'),
            # A selector no query can be made of is a permanent error, so the author's policy
            # still decides (a temporary one would have taken the policy out of play).
            (b"forged-empty-label", b"v=1; d=bank.example; s=a..b",
             f'dkim=permerror ({POLICY_FAILS}) reason="s= is no domain name"'),
            (b"forged-selector-tag", b"v=1; d=attacker.example; s=xheader.d=bank.example",
             f'dkim=permerror ({POLICY_FAILS}) reason="s= is no domain name"'),
            # A pass is a pass, whoever signed (third-party signatures are DKIM's point), but
            # only the author domain's own signature meets its policy.
            (b"honest-attacker", b"v=1; d=attacker.example; s=evil",
             f"dkim=pass (1024-bit rsa key, {POLICY_FAILS}) header.d=attacker.example "
             "header.s=evil header.i=@attacker.example header.a=rsa-sha256 header.b={b}"),
        ]
        for marker, tags, wanted in rows:
            plain = message(marker, b"ceo@bank.example").replace(b"\n", b"\r\n")
            field = sign_by_hand(plain, tags, key)
            wanted = wanted.format(b=b_start(field))
            sent = (field + plain).replace(b"\r\n", b"\n")
            self.accepted(sent, OUTSIDE_CLIENT, marker.decode())
            got = self.servers.sink.find(marker)
            results = results_of(got)
            self.expect(results == [f"{AUTHSERV_ID}; {wanted}".encode()],
                        f"{marker}: marked '{wanted}' (got {results})")
            self.expect(not any(b"header.d=bank.example" in result for result in results),
                        f"{marker}: bank.example, which was not verified, is not named")
            if marker == b"honest-attacker":
                self.expect(dkim.verify(got, dnsfunc=self.servers.txt_lookup),
                            "dkimpy verifies the hand-made signature: the hand signer is sound")
                self.spamassassin_reads(got, "pass", marker.decode())
                expected = (AUTHSERV_ID, [("dkim", "pass", "attacker.example",
                                           b_start(field).strip('"'), [])])
                self.expect([reading(result) for result in results] == [expected],
                            f"honest-attacker: authres reads the pass of attacker.example "
                            f"({[reading(r) for r in results]})")
            self.refused(sent, OUTSIDE_CLIENT, marker.decode())

    def sender_policy_holds(self):
        """bank.example signs all its mail (o=-): a junk signature, a message the milter will not
        read, or a From it cannot read must not get its mail past on-fail reject; with on-fail
        accept each is marked for what it is."""
        ceo = b"From: Ceo <ceo@bank.example>\n"
        unreadable = 'dkim=permerror reason="not checked: From field not readable"'
        policy_fails = POLICY_FAILS
        rows = [
            # marker, From lines, envelope sender, body, extra fields, the mark under accept
            (b"policy-junk", ceo, None, None, b"DKIM-Signature: x\n",
             f'dkim=permerror ({policy_fails}) reason="no tag list: a tag without \'=\'"'),
            (b"policy-unsigned", ceo, None, None, b"", f"dkim=none ({policy_fails})"),
            (b"policy-nul", ceo, None, b"Figures\0attached\n", b"",
             'dkim=permerror reason="not checked: message holds a NUL byte"'),
            (b"from-unclosed", b"From: Ceo <ceo@bank.example\n", None, None, b"", unreadable),
            (b"from-trailing-dot", b"From: ceo@bank.example.\n", None, None, b"", unreadable),
            (b"from-two-mailboxes", b"From: ceo@bank.example, Other <x@outside.test>\n", None,
             None, b"", unreadable),
            (b"from-twice", b"From: x@outside.test\nFrom: ceo@bank.example\n", None, None, b"",
             'dkim=permerror reason="not checked: several From fields"'),
            # The envelope sender stands in only where there is no From field at all.
            (b"from-missing", b"", "ceo@bank.example", None, b"", f"dkim=none ({policy_fails})"),
        ]
        for marker, from_lines, envelope, body, extra, wanted in rows:
            sent = message(marker, None, from_lines=from_lines, body=body, extra_headers=extra)
            sender = envelope or "sender@outside.test"
            self.refused(sent, OUTSIDE_CLIENT, marker.decode(), sender)
            if self.accepted(sent, OUTSIDE_CLIENT, marker.decode() + " (on-fail accept)", sender):
                results = results_of(self.servers.sink.find(marker))
                self.expect(results == [f"{AUTHSERV_ID}; {wanted}".encode()],
                            f"{marker}: marked '{wanted}' (got {results})")
        # With a From field, the envelope's domain plays no part.
        sent = message(b"from-beats-envelope", b"x@outside.test")
        if self.accepted(sent, OUTSIDE_CLIENT, "From of outside.test, envelope of bank.example",
                         "ceo@bank.example", rejecting=True):
            results = results_of(self.servers.sink.find(b"from-beats-envelope"))
            self.expect(results ==
                        [f"{AUTHSERV_ID}; dkim=none (author policy none)".encode()],
                        f"from-beats-envelope: the From domain's (lack of) policy counts "
                        f"(got {results})")

    def many_forged_results(self):
        """Postfix pays for each removal by index; the milter removes up to its limit and refuses
        a message with more."""
        def forged(count, marker):
            fields = b"".join(f"Authentication-Results: {AUTHSERV_ID}; dkim=pass n={n}\n".encode()
                              for n in range(count))
            return message(marker, b"bob@outside.test", extra_headers=fields)
        started = time.monotonic()
        self.accepted(forged(MAX_CLAIMED_RESULTS, b"forged-many"), OUTSIDE_CLIENT,
                      f"{MAX_CLAIMED_RESULTS} forged results")
        results = results_of(self.servers.sink.find(b"forged-many"))
        elapsed = time.monotonic() - started
        self.expect(results == [f"{AUTHSERV_ID}; dkim=none (author policy none)".encode()],
                    f"{MAX_CLAIMED_RESULTS} forged results: all removed in {elapsed:.2f} s, "
                    f"ours alone left (got {len(results)} fields)")
        status, report = self.send(forged(MAX_CLAIMED_RESULTS + 1, b"forged-too-many"),
                                   OUTSIDE_CLIENT)
        self.expect(status != 0 and "550 5.7.1" in report,
                    f"{MAX_CLAIMED_RESULTS + 1} forged results: refused with 550 5.7.1, even "
                    "under on-fail accept", report)

    def internal_mail_without_a_key_passes(self):
        sent = message(b"internal-no-key-line", b"staff@nokey.example")
        if self.accepted(sent, INTERNAL_CLIENT, "internal mail of a domain without a key",
                         rejecting=True):
            got = self.servers.sink.find(b"internal-no-key-line")
            self.expect(unchanged_below_top(got, sent) and b"DKIM-Signature" not in got and
                        b"Authentication-Results" not in got,
                        "internal mail without a key: neither signed nor verified")
        lines = [line for line in self.servers.rejecting.lines()
                 if "action=pass-through" in line and "no key for nokey.example" in line]
        self.expect(len(lines) == 1, "internal mail without a key: one log line says "
                                     "'no key for nokey.example'")

    def unhandled_mail_passes_unchanged(self):
        large = message(b"internal-large", b"alice@example.org", body=b"x" * 76 + b"\n") + \
            (b"y" * 76 + b"\n") * 1500
        # (A key file that cannot be read keeps the milter from starting, and a reload from
        # taking effect: postfix_signing_e2e.py and cli_test.py show it.)
        for marker, sent, reason in [(b"internal-large", large, "over max-size")]:
            self.accepted(sent, INTERNAL_CLIENT, marker.decode())
            got = self.servers.sink.find(marker)
            self.expect(unchanged_below_top(got, sent) and
                        b"DKIM-Signature" not in got and b"Authentication-Results" not in got,
                        f"{marker}: passed through unchanged")
            lines = [line for line in self.servers.accepting.lines()
                     if "action=pass-through" in line and reason in line]
            self.expect(len(lines) == 1, f"{marker}: one log line says '{reason}'")

    def dns_outage_passes_unchanged(self):
        import dkim
        key = (self.servers.keys_dir / "test1024.pem").read_bytes()
        plain = message(b"outside-dns-down", b"bob@outside.test")
        signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"out", b"outside.test", key)
        self.servers.stop_nsd()
        sent = signature.replace(b"\r\n", b"\n") + plain
        self.accepted(sent, OUTSIDE_CLIENT, "mail with DNS down")
        got = self.servers.sink.find(b"outside-dns-down")
        self.expect(results_of(got) == [], "with DNS down no result is claimed")
        self.expect(any("action=pass-through" in line and "verdict=-1" in line
                        for line in self.servers.accepting.lines()),
                    "the log line names the temporary failure")

    def one_log_line_per_message(self):
        for rejecting, milter in ((False, self.servers.accepting),
                                  (True, self.servers.rejecting)):
            log = milter.log
            lines = [line for line in milter.lines() if "action=" in line]
            self.expect(len(lines) == self.sent[rejecting],
                        f"{log.name}: {self.sent[rejecting]} messages, as many log lines "
                        f"(got {len(lines)})")
            self.expect(all(re.search(r": [0-9A-F]+: action=", line) for line in lines),
                        f"{log.name}: each log line starts with the queue ID")
            # Every message's line names the client; a verified or signed one's the author too.
            unnamed = [line for line in lines if not re.search(r"action=\S+ client=127\.0\.0\.[12] ",
                                                               line)]
            self.expect(not unnamed, f"{log.name}: each line names the client's address "
                                     f"({unnamed[:2]})")
            judged = [line for line in lines if re.search(r"action=(marked|reject|signed) ", line)
                      and "Authentication-Results fields claim" not in line]
            named = [line for line in judged if re.search(r" author=[a-z.-]+ ", line)]
            self.expect(len(judged) > 0 and named == judged,
                        f"{log.name}: each of the {len(judged)} lines of mail signed or judged "
                        f"names the author domain ({[l for l in judged if l not in named][:2]})")

    def clean_stop(self):
        milters = (("milter", self.servers.accepting), ("rejecting", self.servers.rejecting))
        for _, milter in milters:  # both at once: each takes seconds to notice
            milter.process.send_signal(signal.SIGTERM)
        for which, milter in milters:
            status = milter.stop()
            self.expect(status == 0, f"SIGTERM stops {which} with status 0 (got {status})")
            self.expect(any(line.endswith("stopped") for line in milter.lines()),
                        f"{which} logs that it stopped")




def start(servers, checks):
    keys = servers.keys_dir
    outside_key = key_record(keys / "test1024.pem")
    checks.records = {"mail._domainkey.example.org": key_record(keys / "test2048.pem")}
    # The test data's key, not a new one: the module reads key-record tags anywhere in the
    # record, and one Ed25519 key in sixteen ends its p= in "g=", which reads as a g= tag.
    servers.outside_ed25519 = keys / "ed25519.pem"
    servers.start_nsd({
        "example.org": {"mail._domainkey": key_record(keys / "test2048.pem")},
        "outside.test": {"out._domainkey": outside_key,
                         "ed._domainkey": key_record(servers.outside_ed25519),
                         "short._domainkey": key_record(keys / "test768.pem")},
        # A domain that signs all its mail, and one whose key an attacker holds.
        "bank.example": {"_policy._domainkey": "o=-"},
        "attacker.example": {"evil._domainkey": outside_key}})
    settings = (f"authserv-id {AUTHSERV_ID}\n"
                f"key example.org mail {servers.private_key('test2048.pem')}\n"
                "canonicalization simple/simple  # the strictest check of the rebuilt message\n"
                f"internal {INTERNAL_CLIENT}/32 10.0.0.0/8 fd00::/8\n"
                "max-size 100000\n")
    accepting_port, rejecting_port = free_port(), free_port()
    servers.accepting = servers.start_milter(
        "milter", f"socket inet:{accepting_port}@127.0.0.1\n" + settings + "author-policy yes\n")
    servers.rejecting = servers.start_milter(
        "rejecting", f"socket inet:{rejecting_port}@127.0.0.1\n" + settings + "on-fail reject\n")
    servers.accepting_port, servers.rejecting_port = servers.start_postfix(
        [f"inet:127.0.0.1:{accepting_port}", f"inet:127.0.0.1:{rejecting_port}"])


def main():
    if len(sys.argv) != 4:
        print("usage: postfix_e2e.py CVDK_MILTER KEYS_DIR OPENDKIM_VERIFY|-", file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = VerifyChecks(servers, None if sys.argv[3] == "-" else sys.argv[3])
    return run(servers, checks, [
        lambda: start(servers, checks),
        checks.internal_mail_is_signed,
        checks.forged_results_go_on_the_signing_path,
        checks.outside_mail_is_verified,
        checks.every_signature_is_verified,
        checks.reported_domain_is_the_verified_one,
        checks.sender_policy_holds,
        checks.many_forged_results,
        checks.internal_mail_without_a_key_passes,
        checks.unhandled_mail_passes_unchanged,
        checks.dns_outage_passes_unchanged,  # stops NSD: the last that needs it
        checks.one_log_line_per_message,
        checks.clean_stop,
    ])


if __name__ == "__main__":
    sys.exit(main())
