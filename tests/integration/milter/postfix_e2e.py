#!/usr/bin/python3
"""postfix_e2e.py -- cvdk-milter behind a real Postfix, with keys served by NSD, all on loopback.

Postfix takes mail from swaks and relays it to an SMTP sink in this process; the test reads what
arrives there. Internal mail (sent from 127.0.0.2, a listed network) must carry a signature that
dkimpy verifies; outside mail (from 127.0.0.1) must carry an Authentication-Results field with
the verdict. Exits 77 (skipped) when the machine cannot run Postfix here.
"""
import base64
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
POSTFIX = "/usr/sbin/postfix"
NSD = "/usr/sbin/nsd"
SWAKS = "/usr/bin/swaks"
OPENSSL = "/usr/bin/openssl"
AUTHSERV_ID = "mx.test.internal"
INTERNAL_CLIENT = "127.0.0.2"
OUTSIDE_CLIENT = "127.0.0.1"
WAIT = 15  # seconds for any one step: a server to listen, a message to arrive


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def free_port():
    """A loopback port free for both UDP and TCP (NSD listens on both)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    raise RuntimeError("no free loopback port")


def wait_for_listener(port, what, log=None):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    detail = pathlib.Path(log).read_text(errors="replace") if log and os.path.exists(log) else ""
    raise RuntimeError(f"{what} does not listen on port {port}\n{detail}")


class Sink(socketserver.ThreadingTCPServer):
    """An SMTP server that keeps every message it is given, as bytes with CR LF line ends."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SinkHandler)
        self.messages = []
        self.arrived = threading.Condition()

    def keep(self, message):
        with self.arrived:
            self.messages.append(message)
            self.arrived.notify_all()

    def find(self, marker):
        """The message whose headers hold marker, waiting for it to arrive."""
        deadline = time.monotonic() + WAIT
        with self.arrived:
            while True:
                for message in self.messages:
                    if marker in message.split(b"\r\n\r\n", 1)[0]:
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no message with {marker!r} arrived")
                self.arrived.wait(left)


class SinkHandler(socketserver.StreamRequestHandler):
    timeout = WAIT

    def handle(self):
        self.wfile.write(b"220 sink.test ESMTP\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line[:4].upper()
            if verb == b"DATA":
                self.wfile.write(b"354 go ahead\r\n")
                self.server.keep(self.read_data())
                self.wfile.write(b"250 kept\r\n")
            elif verb == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 ok\r\n")

    def read_data(self):
        lines = []
        while True:
            line = self.rfile.readline()
            if line in (b".\r\n", b""):
                return b"".join(lines)
            lines.append(line[1:] if line.startswith(b".") else line)


def public_key_record(key_file):
    der = subprocess.run([OPENSSL, "pkey", "-in", str(key_file), "-pubout", "-outform", "DER"],
                         capture_output=True, check=True, timeout=WAIT).stdout
    return "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def zone_text(origin, selector, record):
    # TXT character strings hold at most 255 bytes; a resolver joins them again.
    pieces = " ".join(f'"{record[at:at + 200]}"' for at in range(0, len(record), 200))
    return (f"$ORIGIN {origin}.\n$TTL 300\n"
            f"@ IN SOA ns.{origin}. admin.{origin}. 1 3600 600 86400 300\n"
            f"@ IN NS ns.{origin}.\nns IN A 127.0.0.1\n"
            f"{selector}._domainkey IN TXT {pieces}\n")


class Servers:
    """NSD, cvdk-milter and Postfix under one temporary folder; stop() ends each by its PID."""

    def __init__(self, milter_bin, keys_dir):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="cvdk-milter-"))
        os.chmod(self.root, 0o755)  # Postfix's daemons run as the postfix user
        self.keys_dir = keys_dir
        self.milter_bin = milter_bin
        self.nsd = None
        self.milter = None
        self.milter_log = self.root / "milter.log"
        self.postfix_dir = self.root / "postfix"
        self.postfix_started = False
        self.sink = Sink()
        threading.Thread(target=self.sink.serve_forever, daemon=True).start()
        self.records = {}

    def start_nsd(self):
        self.dns_port = free_port()
        zones = {"example.org": ("mail", self.keys_dir / "test2048.pem"),
                 "outside.test": ("out", self.keys_dir / "test1024.pem")}
        config = [
            "server:", "  ip-address: 127.0.0.1", f"  port: {self.dns_port}", "  do-ip6: no",
            '  username: ""', '  chroot: ""', "  server-count: 1", "  verbosity: 1",
            f'  zonesdir: "{self.root}"', f'  pidfile: "{self.root}/nsd.pid"', '  database: ""',
            f'  zonelistfile: "{self.root}/zone.list"', f'  xfrdfile: "{self.root}/xfrd.state"',
            f'  xfrdir: "{self.root}"', f'  logfile: "{self.root}/nsd.log"',
            "remote-control:", "  control-enable: no"]
        for origin, (selector, key_file) in zones.items():
            record = public_key_record(key_file)
            self.records[f"{selector}._domainkey.{origin}."] = record.encode()
            (self.root / f"{origin}.zone").write_text(zone_text(origin, selector, record))
            config += ["zone:", f'  name: "{origin}"', f'  zonefile: "{origin}.zone"']
        (self.root / "nsd.conf").write_text("\n".join(config) + "\n")
        self.nsd = subprocess.Popen([NSD, "-d", "-c", str(self.root / "nsd.conf")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_listener(self.dns_port, "nsd", self.root / "nsd.log")

    def txt_lookup(self, name, timeout=5):
        """dkimpy's dnsfunc: asks NSD itself, so the published record is what counts."""
        import dns.resolver
        resolver = dns.resolver.Resolver(configure=False)
        resolver.nameservers = ["127.0.0.1"]
        resolver.port = self.dns_port
        resolver.lifetime = timeout
        name = name.decode() if isinstance(name, bytes) else name
        try:
            answer = resolver.resolve(name, "TXT")
        except Exception:  # no such name, no answer: dkimpy wants None
            return None
        return b"".join(b"".join(rdata.strings) for rdata in answer)

    def stop_nsd(self):
        if self.nsd:
            self.nsd.terminate()
            self.nsd.wait(timeout=WAIT)
            self.nsd = None

    def start_milter(self):
        self.milter_port = free_port()
        config = self.root / "cvdk-milter.conf"
        config.write_text(
            f"socket inet:{self.milter_port}@127.0.0.1\n"
            f"authserv-id {AUTHSERV_ID}\n"
            f"key example.org mail {self.keys_dir / 'test2048.pem'}\n"
            f"key broken.test mail {self.root / 'missing.pem'}\n"
            "canonicalization simple/simple  # the strictest check of the rebuilt message\n"
            f"internal {INTERNAL_CLIENT}/32 10.0.0.0/8 fd00::/8\n"
            "max-size 100000\n")
        env = dict(os.environ, CVDK_DNS=f"127.0.0.1:{self.dns_port}",
                   CVDK_REGISTRY_FILE=str(self.root / "no-registry.reg"))
        self.milter_output = open(self.milter_log, "wb")
        self.milter = subprocess.Popen([self.milter_bin, "-f", "-e", "-c", str(config)], env=env,
                                       stdout=self.milter_output, stderr=subprocess.STDOUT)
        wait_for_listener(self.milter_port, "cvdk-milter", self.milter_log)

    def stop_milter(self):
        """SIGTERM; returns the exit status."""
        if not self.milter:
            return None
        self.milter.send_signal(signal.SIGTERM)
        try:
            status = self.milter.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.milter.kill()
            status = self.milter.wait()
        self.milter = None
        self.milter_output.close()
        return status

    def milter_lines(self):
        return self.milter_log.read_text(errors="replace").splitlines()

    def start_postfix(self):
        self.smtp_port = free_port()
        self.postfix_dir.mkdir()
        # The queue belongs to root (Postfix makes its subfolders), the data folder to postfix.
        (self.root / "queue").mkdir(mode=0o755)
        (self.root / "data").mkdir(mode=0o700)
        owner = pwd.getpwnam("postfix")
        os.chown(self.root / "data", owner.pw_uid, owner.pw_gid)
        main_cf = {
            "compatibility_level": "3.6",
            "queue_directory": self.root / "queue",
            "data_directory": self.root / "data",
            "maillog_file": self.root / "postfix.log",
            "maillog_file_prefixes": self.root,
            "myhostname": AUTHSERV_ID,
            "mydomain": "test.internal",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "relayhost": f"[127.0.0.1]:{self.sink.server_address[1]}",
            "smtp_dns_support_level": "disabled",
            "smtpd_milters": f"inet:127.0.0.1:{self.milter_port}",
            "non_smtpd_milters": "",
            "milter_default_action": "tempfail",
            "local_header_rewrite_clients": "",
            "alias_maps": "", "alias_database": "", "local_recipient_maps": "",
            "smtputf8_enable": "no", "biff": "no", "append_dot_mydomain": "no",
            "message_size_limit": "10240000",
        }
        (self.postfix_dir / "main.cf").write_text(
            "".join(f"{name} = {value}\n" for name, value in main_cf.items()))
        services = [
            f"127.0.0.1:{self.smtp_port} inet n - n - - smtpd",
            "pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup",
            "qmgr unix n - n 300 1 qmgr", "rewrite unix - - n - - trivial-rewrite",
            "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
            "trace unix - - n - 0 bounce", "verify unix - - n - 1 verify",
            "flush unix n - n 1000? 0 flush", "proxymap unix - - n - - proxymap",
            "smtp unix - - n - - smtp", "relay unix - - n - - smtp",
            "showq unix n - n - - showq", "error unix - - n - - error",
            "retry unix - - n - - error", "discard unix - - n - - discard",
            "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
            "postlog unix-dgram n - n - 1 postlogd",
        ]
        (self.postfix_dir / "master.cf").write_text("\n".join(services) + "\n")
        started = subprocess.run([POSTFIX, "-c", str(self.postfix_dir), "start"],
                                 capture_output=True, timeout=60, check=False)
        if started.returncode != 0:
            raise RuntimeError("postfix start failed:\n" + started.stdout.decode(errors="replace") +
                               started.stderr.decode(errors="replace"))
        self.postfix_started = True
        wait_for_listener(self.smtp_port, "postfix", self.root / "postfix.log")

    def stop_postfix(self):
        if not self.postfix_started:
            return
        pid_file = self.root / "queue" / "pid" / "master.pid"
        pid = int(pid_file.read_text().split()[0]) if pid_file.exists() else None
        subprocess.run([POSTFIX, "-c", str(self.postfix_dir), "stop"], capture_output=True,
                       timeout=60, check=False)
        self.postfix_started = False
        deadline = time.monotonic() + WAIT
        while pid and time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def stop(self):
        for step in (self.stop_postfix, self.stop_milter, self.stop_nsd, self.sink.shutdown):
            try:
                step()
            except Exception as error:  # keep stopping the others
                print(f"while stopping: {error}")
        self.sink.server_close()
        if not os.environ.get("CVDK_KEEP_TEMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def send(self, message, client, sender="sender@outside.test"):
        """Hands message (bytes, LF line ends) to Postfix over SMTP from the client address."""
        sent = subprocess.run(
            [SWAKS, "--server", f"127.0.0.1:{self.smtp_port}", "--local-interface", client,
             "--from", sender, "--to", "rcpt@remote.test", "--data", "-", "--hide-all"],
            input=message, capture_output=True, timeout=WAIT * 2, check=False)
        return sent.returncode


def message(marker, from_address, subject="Quarterly figures", extra_headers=b"", body=None):
    # Header fields a careless rebuild would change: no space after the colon, a folded value
    # with a tab, trailing blanks; a body line that SMTP must dot-stuff.
    body = body if body is not None else (
        b"Figures attached.  \n"
        b".a line that starts with a dot\n"
        b"\n"
        b"Regards\n")
    return (b"From: Sender <" + from_address + b">\n"
            b"To: Recipient <rcpt@remote.test>,\n\tOther <other@remote.test>\n"
            b"Subject:" + subject.encode() + b"\n"
            b"Date: Tue, 22 Dec 2026 10:00:00 +0000\n"
            b"Message-ID: <" + marker + b"@outside.test>\n" + extra_headers +
            b"X-Trailing: kept as is   \n"
            b"\n" + body)


def header_fields(delivered):
    """The delivered message's header fields, unfolded, as (name, value) in order."""
    block = delivered.split(b"\r\n\r\n", 1)[0]
    fields = []
    for line in block.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + b"\r\n" + line)
        else:
            name, _, value = line.partition(b":")
            fields.append((name, value))
    return fields


def unchanged_below_top(delivered, sent):
    """Whether delivered is sent with fields put on top; swaks ends the data with one more line
    end of its own."""
    return delivered.rstrip(b"\r\n").endswith(sent.replace(b"\n", b"\r\n").rstrip(b"\r\n"))


def results_of(delivered):
    return [value.strip() for name, value in header_fields(delivered)
            if name.lower() == b"authentication-results"]


class Checks:
    def __init__(self, servers):
        self.servers = servers
        self.failures = []

    def expect(self, condition, what, detail=b""):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            if detail:
                print(detail.decode(errors="replace"))
            self.failures.append(what)

    def internal_mail_is_signed(self):
        import dkim
        sent = message(b"internal-1", b"alice@example.org", subject="no space, signed")
        self.expect(self.servers.send(sent, INTERNAL_CLIENT) == 0, "internal message accepted")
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
        # Apart from the fields put on top, the message is what was sent, byte for byte.
        self.expect(unchanged_below_top(got, sent), "the signed message is otherwise unchanged",
                    got)
        self.expect(b"authentication-results" not in names, "signed mail is not marked")

    def outside_mail_is_verified(self):
        import dkim
        key = (self.servers.keys_dir / "test1024.pem").read_bytes()
        forged = ("Authentication-Results: " + AUTHSERV_ID.upper() +
                  "; dkim=pass header.d=outside.test\n").encode()
        elsewhere = b"Authentication-Results: relay.outside.test; dkim=pass\n"
        cases = [
            # marker, how the message is changed after signing, the result wanted
            (b"outside-pass", lambda m: m, "dkim=pass (verdict 1) header.d=outside.test "
                                           "header.s=out"),
            (b"outside-tampered", lambda m: m.replace(b"Figures attached", b"Figures replaced"),
             "dkim=fail (verdict -5) header.d=outside.test header.s=out"),
        ]
        for marker, change, wanted in cases:
            plain = message(marker, b"bob@outside.test", extra_headers=forged + elsewhere)
            signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"out", b"outside.test", key,
                                  canonicalize=(b"relaxed", b"simple"),
                                  include_headers=[b"from", b"to", b"subject", b"date",
                                                   b"message-id"])
            sent = change(signature.replace(b"\r\n", b"\n") + plain)
            self.expect(self.servers.send(sent, OUTSIDE_CLIENT) == 0, f"{marker} accepted")
            got = self.servers.sink.find(marker)
            results = results_of(got)
            self.expect(results[:1] == [f"{AUTHSERV_ID}; {wanted}".encode()],
                        f"{marker}: the first result field reads '{wanted}' (got {results})")
            self.expect(len(results) == 2 and results[1].startswith(b"relay.outside.test;"),
                        f"{marker}: the forged field in our name is gone, the other kept")
        unsigned = message(b"outside-unsigned", b"carol@outside.test")
        self.expect(self.servers.send(unsigned, OUTSIDE_CLIENT) == 0, "unsigned mail accepted")
        got = self.servers.sink.find(b"outside-unsigned")
        self.expect(results_of(got) == [f"{AUTHSERV_ID}; dkim=none (verdict 2)".encode()],
                    f"unsigned mail is marked dkim=none (got {results_of(got)})")
        # Loopback is not internal unless listed: mail of our own domain from 127.0.0.1 is
        # verified, not signed.
        own = message(b"outside-own-domain", b"mallory@example.org")
        self.servers.send(own, OUTSIDE_CLIENT)
        got = self.servers.sink.find(b"outside-own-domain")
        self.expect(b"DKIM-Signature:" not in got and len(results_of(got)) == 1,
                    "our domain's mail from an unlisted client is verified, not signed")

    def unhandled_mail_passes_unchanged(self):
        large = message(b"internal-large", b"alice@example.org", body=b"x" * 76 + b"\n") + \
            (b"y" * 76 + b"\n") * 1500
        broken = message(b"internal-nokey", b"dave@broken.test")
        for marker, sent, reason in [(b"internal-large", large, "over max-size"),
                                     (b"internal-nokey", broken, "cannot read key file")]:
            self.expect(self.servers.send(sent, INTERNAL_CLIENT) == 0, f"{marker} accepted")
            got = self.servers.sink.find(marker)
            self.expect(unchanged_below_top(got, sent) and
                        b"DKIM-Signature" not in got and b"Authentication-Results" not in got,
                        f"{marker}: passed through unchanged")
            lines = [line for line in self.servers.milter_lines()
                     if "action=pass-through" in line and reason in line]
            self.expect(len(lines) == 1, f"{marker}: one log line says '{reason}'")

    def dns_outage_passes_unchanged(self):
        import dkim
        key = (self.servers.keys_dir / "test1024.pem").read_bytes()
        plain = message(b"outside-dns-down", b"bob@outside.test")
        signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"out", b"outside.test", key)
        self.servers.stop_nsd()
        sent = signature.replace(b"\r\n", b"\n") + plain
        self.expect(self.servers.send(sent, OUTSIDE_CLIENT) == 0, "mail accepted with DNS down")
        got = self.servers.sink.find(b"outside-dns-down")
        self.expect(results_of(got) == [], "with DNS down no result is claimed")
        self.expect(any("action=pass-through" in line and "verdict -1" in line
                        for line in self.servers.milter_lines()),
                    "the log line names the temporary failure")

    def one_log_line_per_message(self):
        lines = [line for line in self.servers.milter_lines() if "action=" in line]
        self.expect(len(lines) == 8, f"eight messages, eight log lines (got {len(lines)})")
        self.expect(all(re.search(r": [0-9A-F]+: action=", line) for line in lines),
                    "each log line starts with the queue ID")

    def clean_stop(self):
        status = self.servers.stop_milter()
        self.expect(status == 0, f"SIGTERM stops the milter with status 0 (got {status})")
        self.expect(any(line.endswith("stopped") for line in self.servers.milter_lines()),
                    "the milter logs that it stopped")


def main():
    if len(sys.argv) != 3:
        print("usage: postfix_e2e.py CVDK_MILTER KEYS_DIR", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        skip("Postfix must be started as root")
    for program in (POSTFIX, NSD, SWAKS, OPENSSL):
        if not os.access(program, os.X_OK):
            skip(f"{program} is not installed")
    if not os.path.exists("/etc/postfix/postfix-files"):
        skip("/etc/postfix/postfix-files is missing (postfix is not fully installed)")
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = Checks(servers)
    try:
        servers.start_nsd()
        servers.start_milter()
        servers.start_postfix()
        checks.internal_mail_is_signed()
        checks.outside_mail_is_verified()
        checks.unhandled_mail_passes_unchanged()
        checks.dns_outage_passes_unchanged()
        checks.one_log_line_per_message()
        checks.clean_stop()
    except Exception as error:
        checks.failures.append(repr(error))
        print(f"FAILED  {error!r}")
    finally:
        if checks.failures:
            print("--- cvdk-milter log ---")
            print("\n".join(servers.milter_lines()) if servers.milter_log.exists() else "")
            postfix_log = servers.root / "postfix.log"
            if postfix_log.exists():
                print("--- postfix log ---\n" + postfix_log.read_text(errors="replace")[-4000:])
        servers.stop()
    print(f"{len(checks.failures)} failed" if checks.failures else "all passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
