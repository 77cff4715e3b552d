#!/usr/bin/python3
"""postfix_migration_e2e.py -- cvdk-milter configured as a site coming from another milter has it.

Behind a real Postfix, with NSD on loopback: the key table, a refile: signing table of
wildcards and a plain signing table are that site's own files, as its old milter read them;
sign-headers names the fields to sign; min-key-bits 2048 makes a 1024-bit signature no pass and
refuses a 1024-bit key for signing; the name servers come from the configuration file while
CVDK_DNS points at a dead port; the log goes to syslog-facility local3, caught on a /dev/log of
the milter's own mount namespace; and mail of an internationalized address (a UTF-8 local part
at a U-label domain) is signed and verified under the domain's A-label. Every signature the
milter makes must verify with dkimpy and with libopendkim. Exits 77 (skipped) when the machine
cannot run Postfix here.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading

from postfix_harness import (AUTHSERV_ID, INTERNAL_CLIENT, OUTSIDE_CLIENT, WAIT, Checks, Milter,
                             Servers, free_port, key_record, message, results_of, run,
                             sign_by_hand, signatures_of, skip, skip_unless_postfix_runs, tag,
                             unchanged_below_top, wait_until)

UNSHARE = "/usr/bin/unshare"
IDN_DOMAIN = "b\u00fccher.example".encode()  # bücher.example, as UTF-8
IDN_ALABEL = b"xn--bcher-kva.example"  # its A-label form, from Python's own idna codec
IDN_AUTHOR = "j\u00f6rg@".encode() + IDN_DOMAIN
LOCAL3_INFO = 19 * 8 + 6  # the <PRI> of a LOG_LOCAL3 | LOG_INFO line (RFC 5424 6.2.1)

# Run in the milter's own mount namespace: /dev replaced by a copy holding the few device nodes a
# process needs and a /dev/log that leads to the test's socket, so that nothing of the machine's
# own /dev (nor any syslog daemon) is touched. The milter is exec'd: it keeps this PID.
PRIVATE_DEV_LOG = r"""
set -e
mount --rbind /dev "$SAVED_DEV"
mount -t tmpfs -o mode=0755 tmpfs /dev
for node in null zero full random urandom; do
    touch "/dev/$node"
    mount --bind "$SAVED_DEV/$node" "/dev/$node"
done
ln -s "$LOG_SOCKET" /dev/log
exec "$@"
"""


class LogCatcher:
    """A unix datagram socket that keeps every syslog line sent to it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        os.chmod(path, 0o666)
        self.lines = []
        threading.Thread(target=self.collect, daemon=True).start()

    def collect(self):
        while True:
            try:
                self.lines.append(self.sock.recv(65536))
            except OSError:
                return

    def close(self):
        self.sock.close()


class MigrationChecks(Checks):

    def send(self, sent, client, what):
        status, report = self.servers.send(sent, client, self.servers.smtp_port)
        self.expect(status == 0, f"{what}: accepted", report)

    def signed(self, marker, author, what):
        sent = message(marker, author)
        self.send(sent, INTERNAL_CLIENT, what)
        got = self.servers.sink.find(marker)
        self.expect(unchanged_below_top(got, sent), f"{what}: otherwise unchanged", got)
        return got, signatures_of(got)

    def dkimpy_verifies(self, got, what):
        import dkim
        self.expect(dkim.verify(got, dnsfunc=self.servers.txt_lookup),
                    f"{what}: dkimpy verifies the signature against NSD")

    def refile_table_signs_a_subdomain(self):
        got, signatures = self.signed(b"refile", b"alice@mail.example.org",
                                      "mail of a subdomain, by the refile: row *@*.example.org")
        self.expect([(tag(s, b"d"), tag(s, b"s")) for s in signatures] ==
                    [(b"example.org", b"mail2026")],
                    f"signed with the key the wildcard row names (got {signatures})")
        if signatures:
            h = tag(signatures[0], b"h")
            # sign-headers From,To,Subject, with From oversigned as by default: Date and
            # Message-ID, which the default list would sign, are left out.
            self.expect(h is not None and h.lower() == b"from:to:subject:from",
                        f"h= is the sign-headers list and the oversigned From (got {h})")
        self.dkimpy_verifies(got, "refile row")
        self.opendkim_verifies(got, {("example.org", "mail2026")}, "refile row")

    def plain_table_rows_are_exact(self):
        got, signatures = self.signed(b"plain", b"bob@example.net",
                                      "mail of the domain a plain row names")
        self.expect([(tag(s, b"d"), tag(s, b"s")) for s in signatures] ==
                    [(b"example.net", b"s1")], f"plain row example.net signs (got {signatures})")
        self.dkimpy_verifies(got, "plain row")
        self.opendkim_verifies(got, {("example.net", "s1")}, "plain row")
        _, signatures = self.signed(b"plain-sub", b"carol@lists.example.net",
                                    "mail of a subdomain no plain row names")
        self.expect(signatures == [], "a plain row names its domain alone, not those below it")

    def internationalized_author_is_signed(self):
        got, signatures = self.signed(b"idn-signed", IDN_AUTHOR,
                                      "mail of a UTF-8 address at a U-label domain")
        self.expect([(tag(s, b"d"), tag(s, b"s")) for s in signatures] == [(IDN_ALABEL, b"idn")],
                    f"signed under the A-label the plain row names (got {signatures})")
        self.dkimpy_verifies(got, "internationalized author")
        self.opendkim_verifies(got, {(IDN_ALABEL.decode(), "idn")}, "internationalized author")

    def outside(self, marker, author, tags, key, what):
        plain = message(marker, author).replace(b"\n", b"\r\n")
        signature = sign_by_hand(plain, tags, self.servers.keys_dir / key)
        self.send((signature + plain).replace(b"\r\n", b"\n"), OUTSIDE_CLIENT, what)
        results = results_of(self.servers.sink.find(marker))
        return results[0].decode(errors="replace") if results else ""

    def verifying_under_the_key_floor(self):
        ids = "header.d=outside.test header.s={s} header.i=@outside.test header.a=rsa-sha256"
        small = self.outside(b"floor-1024", b"ann@outside.test", b"v=1; d=outside.test; s=small",
                             "test1024.pem", "a signature under a 1024-bit key")
        wanted = ('dkim=policy (1024-bit rsa key, author policy none) '
                  'reason="key too short (1024 bits)" ' +
                  ids.format(s="small"))
        self.expect(small.startswith(f"{AUTHSERV_ID}; {wanted}"),
                    f"under min-key-bits 2048 a 1024-bit key is no pass: '{wanted}' (got {small})")
        big = self.outside(b"floor-2048", b"ann@outside.test", b"v=1; d=outside.test; s=big",
                           "test2048.pem", "a signature under a 2048-bit key")
        wanted = "dkim=pass (2048-bit rsa key) " + ids.format(s="big")
        self.expect(big.startswith(f"{AUTHSERV_ID}; {wanted}"),
                    f"a 2048-bit key passes, the name servers of the file answering: '{wanted}' "
                    f"(got {big})")

    def internationalized_author_is_aligned(self):
        ids = "header.d={d} header.s=u header.i=@{d} header.a=rsa-sha256"
        aligned = self.outside(b"idn-aligned", IDN_AUTHOR,
                               b"v=1; d=" + IDN_ALABEL + b"; s=u", "test2048.pem",
                               "outside mail of a U-label domain signed under its A-label")
        # The author's own signature passed: its policy is met and not asked, so no "author
        # policy" comment; a domain not aligned would have it asked (author-policy yes below).
        wanted = "dkim=pass (2048-bit rsa key) " + ids.format(d=IDN_ALABEL.decode())
        self.expect(aligned.startswith(f"{AUTHSERV_ID}; {wanted}") and
                    "author policy" not in aligned,
                    f"the From domain read and aligned with d= in A-label form: '{wanted}', "
                    f"no policy asked (got {aligned})")
        unsigned = message(b"idn-unsigned", IDN_AUTHOR)
        self.send(unsigned, OUTSIDE_CLIENT, "unsigned outside mail of a U-label domain")
        results = results_of(self.servers.sink.find(b"idn-unsigned"))
        wanted = (f"{AUTHSERV_ID}; dkim=none (author policy fail: the domain signs all its "
                  "mail)").encode()
        self.expect(results == [wanted],
                    f"the author domain's policy (o=-), looked up under the A-label, applies: "
                    f"'{wanted.decode()}' (got {results})")

    def logs_to_the_facility(self):
        lines = self.servers.log_catcher.lines
        listening = [line for line in lines if b"listening on" in line]
        self.expect(bool(listening) and listening[0].startswith(f"<{LOCAL3_INFO}>".encode()),
                    f"syslog-facility local3: the start is logged as local3.info "
                    f"(got {listening[:1]})")
        self.expect(any(b"CVDK_DNS in the environment is not used" in line for line in lines),
                    "the log says CVDK_DNS gives way to the file's name servers")

    def small_key_refused_for_signing(self):
        config = self.servers.root / "floor.conf"
        small = self.servers.private_key("test1024.pem")
        config.write_text("socket inet:1@127.0.0.1\n"
                          "min-key-bits 2048\n"
                          f"key example.com old {small}\n")
        checked = subprocess.run([self.servers.milter_bin, "-t", "-c", str(config)],
                                 capture_output=True, timeout=WAIT, check=False)
        report = checked.stderr.decode(errors="replace")
        wanted = (f"key file {small} for example.com selector old: an RSA key of 1024 bits, "
                  "under min-key-bits 2048")
        self.expect(checked.returncode == 1 and wanted in report,
                    f"--check refuses a 1024-bit key under min-key-bits 2048 ('{wanted}')",
                    report)


class NamespacedMilter(Milter):
    """A Milter started through command (the program and what it runs first) instead of alone."""

    def __init__(self, command, config, log, environment):
        self.config = config
        self.log = log
        with open(log, "wb") as output:
            self.process = subprocess.Popen(command + ["-f", "-e", "-c", str(config)],
                                            env=environment, stdout=output,
                                            stderr=subprocess.STDOUT)
        wait_until(lambda: any("listening on" in line for line in self.lines()) or
                   self.process.poll() is not None, "cvdk-milter does not listen", log)
        if self.process.poll() is not None:
            raise RuntimeError(f"cvdk-milter ended with {self.process.returncode}\n"
                               f"{log.read_text(errors='replace')}")


def start_milter(servers, settings):
    """The milter in a mount namespace of its own with a private /dev/log; CVDK_DNS points at a
    port where nothing answers, so that only the file's name servers can."""
    root = servers.root
    servers.log_catcher = LogCatcher(root / "log.sock")
    (root / "saved-dev").mkdir()
    config = root / "migration.conf"
    config.write_text(settings)
    env = dict(os.environ, CVDK_DNS="127.0.0.1:1", SAVED_DEV=str(root / "saved-dev"),
               LOG_SOCKET=str(root / "log.sock"),
               CVDK_REGISTRY_FILE=str(root / "no-registry.reg"))
    command = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_DEV_LOG,
               "sh", servers.milter_bin]
    milter = NamespacedMilter(command, config, root / "migration.log", env)
    servers.milters.append(milter)
    return milter


def start(servers, checks):
    keys = servers.keys_dir
    root = servers.root
    records = {
        "mail2026._domainkey.example.org": key_record(keys / "test2048.pem"),
        "s1._domainkey.example.net": key_record(keys / "test2048.pem"),
        f"idn._domainkey.{IDN_ALABEL.decode()}": key_record(keys / "test2048.pem"),
        f"u._domainkey.{IDN_ALABEL.decode()}": key_record(keys / "test2048.pem"),
        "small._domainkey.outside.test": key_record(keys / "test1024.pem"),
        "big._domainkey.outside.test": key_record(keys / "test2048.pem"),
    }
    checks.records = dict(records)
    records[f"_policy._domainkey.{IDN_ALABEL.decode()}"] = "o=-"  # signs all its mail
    zones = {}
    for name, text in records.items():
        owner, origin = name.split("._domainkey.")
        zones.setdefault(origin, {})[owner + "._domainkey"] = text
    servers.start_nsd(zones)
    key_file = servers.private_key("test2048.pem")
    # The site's own tables, as its old milter read them.
    (root / "KeyTable").write_text(
        f"orgkey  example.org:mail2026:{key_file}\n"
        f"netkey  example.net:s1:{key_file}\n"
        f"idnkey  {IDN_ALABEL.decode()}:idn:{key_file}\n")
    (root / "SigningTable").write_text("*@*.example.org  orgkey\n"
                                       "*@example.org    orgkey\n")
    (root / "PlainSigningTable").write_text("example.net            netkey\n"
                                            f"{IDN_ALABEL.decode()}  idnkey\n")
    port = free_port()
    start_milter(servers, (
        f"socket inet:{port}@127.0.0.1\n"
        f"authserv-id {AUTHSERV_ID}\n"
        f"internal {INTERNAL_CLIENT}/32\n"
        f"key-table file:{root / 'KeyTable'}\n"
        f"signing-table refile:{root / 'SigningTable'}\n"
        f"signing-table {root / 'PlainSigningTable'}\n"
        "sign-headers From,To,Subject\n"
        "min-key-bits 2048\n"
        "author-policy yes\n"
        f"nameservers 127.0.0.1:{servers.dns_port}\n"
        "syslog-facility local3\n"))
    servers.smtp_port, = servers.start_postfix([f"inet:127.0.0.1:{port}"])


def main():
    if len(sys.argv) != 4:
        print("usage: postfix_migration_e2e.py CVDK_MILTER KEYS_DIR OPENDKIM_VERIFY|-",
              file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    if not os.access(UNSHARE, os.X_OK) or shutil.which("mount") is None:
        skip("unshare and mount are needed for the milter's own /dev/log")
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = MigrationChecks(servers, None if sys.argv[3] == "-" else sys.argv[3])
    return run(servers, checks, [
        lambda: start(servers, checks),
        checks.refile_table_signs_a_subdomain,
        checks.plain_table_rows_are_exact,
        checks.internationalized_author_is_signed,
        checks.verifying_under_the_key_floor,
        checks.internationalized_author_is_aligned,
        checks.logs_to_the_facility,
        checks.small_key_refused_for_signing,
    ])


if __name__ == "__main__":
    sys.exit(main())
