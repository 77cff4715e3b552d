#!/usr/bin/python3
"""postfix_signing_e2e.py -- cvdk-milter signing as sites configure it, behind a real Postfix.

The milter starts as root, listens on a unix socket made for the postfix group alone, and then
runs as nobody. Its keys come from a key table and a signing table: two RSA selectors of
example.org during a rotation, RSA and Ed25519 for the subdomains, and a key line of the old
form. Every signature it makes must verify with dkimpy, the RSA ones with libopendkim as well;
oversigning From must defeat a From added on the way; a reload on SIGHUP or SIGUSR1 must pick up
a new key line without a restart, and one that does not load must leave the old configuration
in force. Exits 77 (skipped) when the machine cannot run Postfix here.
"""
import grp
import os
import pathlib
import pwd
import signal
import sys

from postfix_harness import (AUTHSERV_ID, INTERNAL_CLIENT, Checks, Servers, key_record, message,
                             run, signatures_of, skip_unless_postfix_runs, tag,
                             unchanged_below_top)

RUN_USER = "nobody"
LIFETIME = 86400  # signature-lifetime: x= lies this long after t=
RSA_2025 = "test1024.pem"
RSA_2026 = "test2048.pem"


class SigningChecks(Checks):

    def send(self, sent, what):
        status, report = self.servers.send(sent, INTERNAL_CLIENT, self.servers.smtp_port)
        self.expect(status == 0, f"{what}: accepted", report)

    def signed(self, marker, author, what):
        """Sends internal mail of author; returns the message delivered and its signatures."""
        sent = message(marker, author)
        self.send(sent, what)
        got = self.servers.sink.find(marker)
        self.expect(unchanged_below_top(got, sent), f"{what}: otherwise unchanged", got)
        return got, signatures_of(got)

    def dkimpy_verifies(self, got, count, what):
        import dkim
        checker = dkim.DKIM(got)
        results = [checker.verify(idx=index, dnsfunc=self.servers.txt_lookup)
                   for index in range(count)]
        self.expect(results == [True] * count, f"{what}: dkimpy verifies all {count} "
                                               f"signatures (got {results})")

    def runs_as_the_run_user(self):
        milter = self.servers.milter
        status = pathlib.Path(f"/proc/{milter.process.pid}/status").read_text()
        uid_line = next(line for line in status.splitlines() if line.startswith("Uid:"))
        nobody = pwd.getpwnam(RUN_USER)
        self.expect(uid_line.split()[1:] == [str(nobody.pw_uid)] * 4,
                    f"after binding it runs as {RUN_USER}, real, effective and saved "
                    f"({uid_line})")
        pid = (self.servers.root / "milter.pid").read_text()
        self.expect(pid == f"{milter.process.pid}\n", f"the pid file names it ({pid!r})")
        socket_status = os.stat(self.servers.socket_path)
        self.expect(oct(socket_status.st_mode & 0o777) == oct(0o660) and
                    socket_status.st_uid == nobody.pw_uid and
                    socket_status.st_gid == grp.getgrnam("postfix").gr_gid,
                    f"the socket is {RUN_USER}'s, group postfix, mode 0660 "
                    f"(got {oct(socket_status.st_mode)}, {socket_status.st_uid}:"
                    f"{socket_status.st_gid})")

    def rotation_signs_with_both_selectors(self):
        got, signatures = self.signed(b"rotation", b"alice@example.org",
                                      "mail of example.org during a rotation")
        selectors = [(tag(s, b"d"), tag(s, b"s"), tag(s, b"a")) for s in signatures]
        self.expect(selectors == [(b"example.org", b"mail2025", b"rsa-sha256"),
                                  (b"example.org", b"mail2026", b"rsa-sha256")],
                    f"rotation: one signature per selector, in table order (got {selectors})")
        for signature in signatures:
            names = [name.lower() for name in tag(signature, b"h").split(b":")]
            stamp, expiry = tag(signature, b"t"), tag(signature, b"x")
            self.expect(names.count(b"from") == 2,
                        f"rotation {tag(signature, b's').decode()}: From signed once more than "
                        f"it stands (h={tag(signature, b'h').decode()})")
            self.expect(stamp is not None and expiry is not None and
                        int(expiry) - int(stamp) == LIFETIME,
                        f"rotation {tag(signature, b's').decode()}: t= and x= {LIFETIME} s "
                        f"later (t={stamp}, x={expiry})")
        self.dkimpy_verifies(got, 2, "rotation")
        self.opendkim_verifies(got, {("example.org", "mail2025"), ("example.org", "mail2026")},
                               "rotation")
        self.rotated = got

    def subdomain_gets_rsa_and_ed25519(self):
        got, signatures = self.signed(b"subdomain", b"bob@lists.example.org",
                                      "mail of a subdomain")
        selectors = [(tag(s, b"d"), tag(s, b"s"), tag(s, b"a")) for s in signatures]
        self.expect(selectors == [(b"example.org", b"mail2026", b"rsa-sha256"),
                                  (b"example.org", b"ed2026", b"ed25519-sha256")],
                    f"subdomain: signed through *@.example.org, RSA and Ed25519 "
                    f"(got {selectors})")
        self.dkimpy_verifies(got, 2, "subdomain")
        self.opendkim_verifies(got, {("example.org", "mail2026")}, "subdomain")

    def key_line_still_signs(self):
        got, signatures = self.signed(b"legacy", b"carol@legacy.example",
                                      "mail of a domain with a key line")
        self.expect([(tag(s, b"d"), tag(s, b"s")) for s in signatures] ==
                    [(b"legacy.example", b"mail")], "key line: signed for its domain")
        self.dkimpy_verifies(got, 1, "key line")
        self.opendkim_verifies(got, {("legacy.example", "mail")}, "key line")

    def oversigned_from_defeats_an_added_from(self):
        import dkim
        forged = b"From: Alice <alice@example.org>\r\n"
        checker = dkim.DKIM(forged + self.rotated)
        results = [checker.verify(idx=index, dnsfunc=self.servers.txt_lookup)
                   for index in (0, 1)]
        self.expect(results == [False, False],
                    f"a From added on top: dkimpy fails both signatures (got {results})")
        rotation = {("example.org", "mail2025"), ("example.org", "mail2026")}
        self.opendkim_says(forged + self.rotated, rotation, "fail",
                           "a From added on top of the oversigned signatures")
        # libopendkim trusts h= as it stands: a signature that lists From once survives the
        # same addition. That is the forgery oversigning defeats.
        plain = message(b"control", b"mallory@example.org").replace(b"\n", b"\r\n")
        key = (self.servers.keys_dir / RSA_2026).read_bytes()
        signature = dkim.sign(plain, b"mail2026", b"example.org", key,
                              include_headers=[b"from", b"to", b"subject"])
        self.opendkim_says(forged + signature + plain, {("example.org", "mail2026")}, "pass",
                           "control: a From added on top of a signature that lists From once")

    def reload_picks_up_a_new_key_line(self):
        milter = self.servers.milter
        config = milter.config
        before = config.read_text()
        _, signatures = self.signed(b"new-before", b"dave@new.example", "new.example at first")
        self.expect(signatures == [], "new.example is not signed before the reload")
        # A key the run user cannot read: the reload fails and says why.
        root_only = self.servers.private_key(RSA_2026)
        root_only = root_only.rename(root_only.with_name("root-only.pem"))
        config.write_text(before + f"key new.example mail {root_only}\n")
        milter.process.send_signal(signal.SIGHUP)
        milter.wait_for_line("the configuration in force stays")
        self.expect(any(f"key file {root_only}" in line and f"not readable by {RUN_USER}" in line
                        for line in milter.lines()),
                    "a reload with a key the run user cannot read fails, naming the key")
        got, signatures = self.signed(b"new-refused", b"dave@new.example",
                                      "new.example after the failed reload")
        self.expect(signatures == [], "after a failed reload new.example is still not signed")
        _, signatures = self.signed(b"old-kept", b"alice@example.org",
                                    "example.org after the failed reload")
        self.expect(len(signatures) == 2, "after a failed reload the old configuration signs")
        # The key line fixed; SIGUSR1 reloads as SIGHUP does.
        config.write_text(before + f"key new.example mail {self.servers.new_key}\n")
        pid = milter.process.pid
        milter.process.send_signal(signal.SIGUSR1)
        milter.wait_for_line("reloaded ")
        got, signatures = self.signed(b"new-after", b"dave@new.example",
                                      "new.example after the reload")
        self.expect([(tag(s, b"d"), tag(s, b"s")) for s in signatures] ==
                    [(b"new.example", b"mail")], "after the reload new.example is signed")
        self.dkimpy_verifies(got, 1, "new key line")
        self.expect(milter.process.poll() is None and milter.process.pid == pid,
                    "the same process, never restarted")

    def clean_stop(self):
        status = self.servers.milter.stop()
        self.expect(status == 0, f"SIGTERM stops it with status 0 (got {status})")


def start(servers, checks):
    keys = servers.keys_dir
    root = servers.root
    ed25519 = keys / "ed25519.pem"  # fixed: see postfix_e2e.py on Ed25519 records
    servers.new_key = servers.private_key(RSA_2025, RUN_USER, keys / RSA_2025)
    servers.new_key = servers.new_key.rename(servers.new_key.with_name("new.pem"))
    key_files = {name: servers.private_key(name, RUN_USER, source)
                 for name, source in [("rsa2025.pem", keys / RSA_2025),
                                      ("rsa2026.pem", keys / RSA_2026),
                                      ("ed2026.pem", ed25519),
                                      ("legacy.pem", keys / RSA_2026)]}
    records = {
        "mail2025._domainkey.example.org": key_record(keys / RSA_2025),
        "mail2026._domainkey.example.org": key_record(keys / RSA_2026),
        "ed2026._domainkey.example.org": key_record(ed25519),
        "mail._domainkey.legacy.example": key_record(keys / RSA_2026),
        "mail._domainkey.new.example": key_record(keys / RSA_2025),
    }
    checks.records = records
    zones = {}
    for name, text in records.items():
        owner, origin = name.split("._domainkey.")
        zones.setdefault(origin, {})[owner + "._domainkey"] = text
    servers.start_nsd(zones)
    # One table in each key form.
    (root / "keys.table").write_text(
        "# name  domain:selector:key file, or the same in three words\n"
        f"rsa2025 example.org:mail2025:{key_files['rsa2025.pem']}\n"
        f"rsa2026 example.org mail2026 {key_files['rsa2026.pem']}\n"
        f"ed2026  example.org:ed2026:{key_files['ed2026.pem']}\n")
    (root / "signing.table").write_text("*@example.org  rsa2025 rsa2026\n"
                                        "*@.example.org rsa2026 ed2026\n")
    servers.socket_path = servers.run.socket("milter.sock")
    servers.milter = servers.start_milter("signing", (
        f"socket unix:{servers.socket_path}\n"
        "socket-mode 0660\n"
        "socket-group postfix\n"
        f"user {RUN_USER}\n"
        f"pidfile {root / 'milter.pid'}\n"
        f"authserv-id {AUTHSERV_ID}\n"
        f"internal {INTERNAL_CLIENT}/32\n"
        f"key-table {root / 'keys.table'}\n"
        f"signing-table {root / 'signing.table'}\n"
        f"signature-lifetime {LIFETIME}\n"
        f"key legacy.example mail {key_files['legacy.pem']}\n"))
    # Postfix's smtpd runs as postfix: it reaches the socket through the group alone.
    servers.smtp_port, = servers.start_postfix([f"unix:{servers.socket_path}"])


def main():
    if len(sys.argv) != 4:
        print("usage: postfix_signing_e2e.py CVDK_MILTER KEYS_DIR OPENDKIM_VERIFY|-",
              file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = SigningChecks(servers, None if sys.argv[3] == "-" else sys.argv[3])
    return run(servers, checks, [
        lambda: start(servers, checks),
        checks.runs_as_the_run_user,
        checks.rotation_signs_with_both_selectors,
        checks.subdomain_gets_rsa_and_ed25519,
        checks.key_line_still_signs,
        checks.oversigned_from_defeats_an_added_from,
        checks.reload_picks_up_a_new_key_line,
        checks.clean_stop,
    ])


if __name__ == "__main__":
    sys.exit(main())
