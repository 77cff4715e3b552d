#!/usr/bin/python3
"""postfix_e2e.py -- cvdk-milter behind a real Postfix, with keys served by NSD, all on loopback.

Postfix takes mail from swaks and relays it to an SMTP sink in this process; the test reads what
arrives there. Internal mail (sent from 127.0.0.2, a listed network) must carry a signature that
dkimpy verifies; outside mail (from 127.0.0.1) must carry an Authentication-Results field with
the verdict. A second Postfix listener goes through a second milter with on-fail reject, for the
attacks that try to get mail of a domain that signs everything (bank.example, o=-) past it.
Exits 77 (skipped) when the machine cannot run Postfix here.
"""
import base64
import hashlib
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
# The milter removes at most this many fields in our name and refuses a message with more.
MAX_CLAIMED_RESULTS = 1000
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


def txt_strings(record):
    # TXT character strings hold at most 255 bytes; a resolver joins them again.
    return " ".join(f'"{record[at:at + 200]}"' for at in range(0, len(record), 200))


def zone_text(origin, records):
    """A zone for origin holding the TXT records given as {owner: text}."""
    return (f"$ORIGIN {origin}.\n$TTL 300\n"
            f"@ IN SOA ns.{origin}. admin.{origin}. 1 3600 600 86400 300\n"
            f"@ IN NS ns.{origin}.\nns IN A 127.0.0.1\n" +
            "".join(f"{owner} IN TXT {txt_strings(text)}\n" for owner, text in records.items()))


def header_block_fields(message):
    """The header fields of a CR LF message as whole texts, each with its final CR LF."""
    block = message.split(b"\r\n\r\n", 1)[0] + b"\r\n"
    fields = []
    for line in block.split(b"\r\n")[:-1]:
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += line + b"\r\n"
        else:
            fields.append(line + b"\r\n")
    return fields


def sign_by_hand(message, tags, key_file, signed=(b"from", b"to", b"subject")):
    """A DKIM-Signature field for a CR LF message under simple/simple, built tag by tag as given
    (so it may hold what no signer writes, such as two spellings of d=), hashed with hashlib and
    signed with the openssl command line: a signer independent of the module and of dkimpy."""
    body = message.split(b"\r\n\r\n", 1)[1]
    body = body.rstrip(b"\r\n") + b"\r\n" if body.strip(b"\r\n") else b"\r\n"
    tags = (tags + b"; a=rsa-sha256; c=simple/simple; h=" + b":".join(signed) +
            b";\r\n bh=" + base64.b64encode(hashlib.sha256(body).digest()) + b";\r\n b=")
    field = b"DKIM-Signature: " + tags
    # h= fields from the bottom of the header block up, each instance used once.
    fields = header_block_fields(message)
    hashed = b""
    for name in signed:
        for index in range(len(fields) - 1, -1, -1):
            if fields[index] and fields[index].split(b":", 1)[0].strip().lower() == name:
                hashed += fields[index]
                fields[index] = b""
                break
    signature = subprocess.run([OPENSSL, "dgst", "-sha256", "-sign", str(key_file)],
                               input=hashed + field, capture_output=True, check=True,
                               timeout=WAIT).stdout
    return field + base64.b64encode(signature) + b"\r\n"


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
        self.rejecting_log = self.root / "rejecting.log"
        self.postfix_dir = self.root / "postfix"
        self.postfix_started = False
        self.sink = Sink()
        threading.Thread(target=self.sink.serve_forever, daemon=True).start()
        self.rejecting = None

    def start_nsd(self):
        self.dns_port = free_port()
        outside_key = public_key_record(self.keys_dir / "test1024.pem")
        zones = {"example.org": {"mail._domainkey": public_key_record(
                                     self.keys_dir / "test2048.pem")},
                 "outside.test": {"out._domainkey": outside_key},
                 # A domain that signs all its mail, and one whose key an attacker holds.
                 "bank.example": {"_policy._domainkey": "o=-"},
                 "attacker.example": {"evil._domainkey": outside_key}}
        config = [
            "server:", "  ip-address: 127.0.0.1", f"  port: {self.dns_port}", "  do-ip6: no",
            '  username: ""', '  chroot: ""', "  server-count: 1", "  verbosity: 1",
            f'  zonesdir: "{self.root}"', f'  pidfile: "{self.root}/nsd.pid"', '  database: ""',
            f'  zonelistfile: "{self.root}/zone.list"', f'  xfrdfile: "{self.root}/xfrd.state"',
            f'  xfrdir: "{self.root}"', f'  logfile: "{self.root}/nsd.log"',
            "remote-control:", "  control-enable: no"]
        for origin, records in zones.items():
            (self.root / f"{origin}.zone").write_text(zone_text(origin, records))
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

    def start_milter(self, name="milter", settings=""):
        """A cvdk-milter under its own log; returns (process, port, log path)."""
        port = free_port()
        config = self.root / f"{name}.conf"
        config.write_text(
            f"socket inet:{port}@127.0.0.1\n"
            f"authserv-id {AUTHSERV_ID}\n"
            f"key example.org mail {self.keys_dir / 'test2048.pem'}\n"
            f"key broken.test mail {self.root / 'missing.pem'}\n"
            "canonicalization simple/simple  # the strictest check of the rebuilt message\n"
            f"internal {INTERNAL_CLIENT}/32 10.0.0.0/8 fd00::/8\n"
            "max-size 100000\n" + settings)
        env = dict(os.environ, CVDK_DNS=f"127.0.0.1:{self.dns_port}",
                   CVDK_REGISTRY_FILE=str(self.root / "no-registry.reg"))
        log = self.root / f"{name}.log"
        with open(log, "wb") as output:
            process = subprocess.Popen([self.milter_bin, "-f", "-e", "-c", str(config)], env=env,
                                       stdout=output, stderr=subprocess.STDOUT)
        wait_for_listener(port, f"cvdk-milter ({name})", log)
        return process, port, log

    def start_milters(self):
        self.milter, self.milter_port, self.milter_log = self.start_milter()
        self.rejecting, self.rejecting_port, self.rejecting_log = self.start_milter(
            "rejecting", "on-fail reject\n")

    def stop_milter(self, which="milter"):
        """SIGTERM, unless sent already; returns the exit status."""
        process = getattr(self, which)
        if not process:
            return None
        if process.returncode is None:
            process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        setattr(self, which, None)
        return status

    def milter_lines(self, log=None):
        return (log or self.milter_log).read_text(errors="replace").splitlines()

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
        self.rejecting_smtp_port = free_port()
        services = [
            f"127.0.0.1:{self.smtp_port} inet n - n - - smtpd",
            f"127.0.0.1:{self.rejecting_smtp_port} inet n - n - - smtpd"
            f" -o smtpd_milters=inet:127.0.0.1:{self.rejecting_port}",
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
        for step in (self.stop_postfix, self.stop_milter, lambda: self.stop_milter("rejecting"),
                     self.stop_nsd, self.sink.shutdown):
            try:
                step()
            except Exception as error:  # keep stopping the others
                print(f"while stopping: {error}")
        self.sink.server_close()
        if not os.environ.get("CVDK_KEEP_TEMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def send(self, message, client, sender="sender@outside.test", rejecting=False):
        """Hands message (bytes, LF line ends) to Postfix over SMTP from the client address, to
        the listener of the rejecting milter when asked. Returns swaks's exit status and its
        report of what failed."""
        port = self.rejecting_smtp_port if rejecting else self.smtp_port
        sent = subprocess.run(
            [SWAKS, "--server", f"127.0.0.1:{port}", "--local-interface", client,
             "--from", sender, "--to", "rcpt@remote.test", "--data", "-", "--silent", "2"],
            input=message, capture_output=True, timeout=WAIT * 2, check=False)
        return sent.returncode, (sent.stdout + sent.stderr).decode(errors="replace")


def message(marker, from_address, subject="Quarterly figures", extra_headers=b"", body=None,
            from_lines=None):
    """A message with LF line ends; from_lines, when given, stands for the From field (b"": none).
    """
    # Header fields a careless rebuild would change: no space after the colon, a folded value
    # with a tab, trailing blanks; a body line that SMTP must dot-stuff.
    body = body if body is not None else (
        b"Figures attached.  \n"
        b".a line that starts with a dot\n"
        b"\n"
        b"Regards\n")
    if from_lines is None:
        from_lines = b"From: Sender <" + from_address + b">\n"
    return (from_lines +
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


class Checks:
    def __init__(self, servers):
        self.servers = servers
        self.failures = []
        self.sent = {False: 0, True: 0}  # messages handed to each milter: accepting, rejecting

    def expect(self, condition, what, detail=b""):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            if detail:
                print(detail.decode(errors="replace") if isinstance(detail, bytes) else detail)
            self.failures.append(what)

    def send(self, sent, client, sender="sender@outside.test", rejecting=False):
        self.sent[rejecting] += 1
        return self.servers.send(sent, client, sender, rejecting)

    def accepted(self, sent, client, what, sender="sender@outside.test", rejecting=False):
        status, report = self.send(sent, client, sender, rejecting)
        self.expect(status == 0, f"{what}: accepted", report)
        return status == 0

    def refused(self, sent, client, what, sender="sender@outside.test"):
        """Sent through the milter with on-fail reject: it must be refused with 550 5.7.1."""
        status, report = self.send(sent, client, sender, rejecting=True)
        self.expect(status != 0 and "550 5.7.1" in report,
                    f"{what}: refused with 550 5.7.1 under on-fail reject", report)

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
            (b"outside-pass", lambda m: m, f"dkim=pass (verdict 1) {ids}"),
            (b"outside-tampered", lambda m: m.replace(b"Figures attached", b"Figures replaced"),
             f"dkim=fail (verdict -5) {ids}"),
        ]
        for marker, change, wanted in cases:
            plain = message(marker, b"bob@outside.test",
                            extra_headers=FORGED_RESULTS + ELSEWHERE_RESULT)
            signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"out", b"outside.test", key,
                                  canonicalize=(b"relaxed", b"simple"),
                                  include_headers=[b"from", b"to", b"subject", b"date",
                                                   b"message-id"])
            sent = change(signature.replace(b"\r\n", b"\n") + plain)
            self.accepted(sent, OUTSIDE_CLIENT, marker.decode())
            got = self.servers.sink.find(marker)
            results = results_of(got)
            self.expect(results[:1] == [f"{AUTHSERV_ID}; {wanted}".encode()],
                        f"{marker}: the first result field reads '{wanted}' (got {results})")
            self.expect(len(results) == 2 and results[1].startswith(b"relay.outside.test;"),
                        f"{marker}: every forged field in our name is gone, the other kept "
                        f"(got {results})")
        unsigned = message(b"outside-unsigned", b"carol@outside.test")
        self.accepted(unsigned, OUTSIDE_CLIENT, "unsigned mail")
        got = self.servers.sink.find(b"outside-unsigned")
        self.expect(results_of(got) == [f"{AUTHSERV_ID}; dkim=none (verdict 2)".encode()],
                    f"unsigned mail is marked dkim=none (got {results_of(got)})")
        # Loopback is not internal unless listed: mail of our own domain from 127.0.0.1 is
        # verified, not signed.
        own = message(b"outside-own-domain", b"mallory@example.org")
        self.send(own, OUTSIDE_CLIENT)
        got = self.servers.sink.find(b"outside-own-domain")
        self.expect(b"DKIM-Signature:" not in got and len(results_of(got)) == 1,
                    "our domain's mail from an unlisted client is verified, not signed")

    def reported_domain_is_the_verified_one(self):
        """The attacker holds the key of attacker.example and signs by hand; the result field may
        name only what the engine verified, never bank.example."""
        import dkim
        key = self.servers.keys_dir / "test1024.pem"  # published at evil._domainkey.attacker
        rows = [
            # marker, the signature's first tags, the result wanted under on-fail accept
            (b"forged-d-twice", b"v=1; D=attacker.example; d=bank.example; s=evil",
             "dkim=policy (verdict 0; policy -9)"),
            (b"forged-d-folded", b"v=1; d=attacker.example; s=evil;\r\n d\r\n =bank.example",
             "dkim=policy (verdict 0; policy -9)"),
            (b"honest-attacker", b"v=1; d=attacker.example; s=evil",
             "dkim=pass (verdict 1) header.d=attacker.example header.s=evil "
             "header.i=@attacker.example header.a=rsa-sha256"),
        ]
        for marker, tags, wanted in rows:
            plain = message(marker, b"ceo@bank.example").replace(b"\n", b"\r\n")
            sent = (sign_by_hand(plain, tags, key) + plain).replace(b"\r\n", b"\n")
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
            else:
                self.refused(sent, OUTSIDE_CLIENT, marker.decode())

    def sender_policy_holds(self):
        """bank.example signs all its mail (o=-): a junk signature, a message the milter will not
        read, or a From it cannot read must not get its mail past on-fail reject; with on-fail
        accept each is marked for what it is."""
        ceo = b"From: Ceo <ceo@bank.example>\n"
        unreadable = "dkim=permerror (not checked: From field not readable)"
        rows = [
            # marker, From lines, envelope sender, body, extra fields, the mark under accept
            (b"policy-junk", ceo, None, None, b"DKIM-Signature: x\n",
             "dkim=policy (verdict 0; policy -9)"),
            (b"policy-unsigned", ceo, None, None, b"", "dkim=policy (verdict -9)"),
            (b"policy-nul", ceo, None, b"Figures\0attached\n", b"",
             "dkim=permerror (not checked: message holds a NUL byte)"),
            (b"from-unclosed", b"From: Ceo <ceo@bank.example\n", None, None, b"", unreadable),
            (b"from-trailing-dot", b"From: ceo@bank.example.\n", None, None, b"", unreadable),
            (b"from-two-mailboxes", b"From: ceo@bank.example, Other <x@outside.test>\n", None,
             None, b"", unreadable),
            (b"from-twice", b"From: x@outside.test\nFrom: ceo@bank.example\n", None, None, b"",
             "dkim=permerror (not checked: several From fields)"),
            # The envelope sender stands in only where there is no From field at all.
            (b"from-missing", b"", "ceo@bank.example", None, b"", "dkim=policy (verdict -9)"),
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
            self.expect(results == [f"{AUTHSERV_ID}; dkim=none (verdict 2)".encode()],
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
        self.expect(results == [f"{AUTHSERV_ID}; dkim=none (verdict 2)".encode()],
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
        lines = [line for line in self.servers.milter_lines(self.servers.rejecting_log)
                 if "action=pass-through" in line and "no key for nokey.example" in line]
        self.expect(len(lines) == 1, "internal mail without a key: one log line says "
                                     "'no key for nokey.example'")

    def unhandled_mail_passes_unchanged(self):
        large = message(b"internal-large", b"alice@example.org", body=b"x" * 76 + b"\n") + \
            (b"y" * 76 + b"\n") * 1500
        broken = message(b"internal-nokey", b"dave@broken.test")
        for marker, sent, reason in [(b"internal-large", large, "over max-size"),
                                     (b"internal-nokey", broken, "cannot read key file")]:
            self.accepted(sent, INTERNAL_CLIENT, marker.decode())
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
        self.accepted(sent, OUTSIDE_CLIENT, "mail with DNS down")
        got = self.servers.sink.find(b"outside-dns-down")
        self.expect(results_of(got) == [], "with DNS down no result is claimed")
        self.expect(any("action=pass-through" in line and "verdict -1" in line
                        for line in self.servers.milter_lines()),
                    "the log line names the temporary failure")

    def one_log_line_per_message(self):
        for rejecting, log in ((False, self.servers.milter_log),
                               (True, self.servers.rejecting_log)):
            lines = [line for line in self.servers.milter_lines(log) if "action=" in line]
            self.expect(len(lines) == self.sent[rejecting],
                        f"{log.name}: {self.sent[rejecting]} messages, as many log lines "
                        f"(got {len(lines)})")
            self.expect(all(re.search(r": [0-9A-F]+: action=", line) for line in lines),
                        f"{log.name}: each log line starts with the queue ID")

    def clean_stop(self):
        milters = (("milter", self.servers.milter_log), ("rejecting", self.servers.rejecting_log))
        for which, _ in milters:  # both at once: each takes seconds to notice
            getattr(self.servers, which).send_signal(signal.SIGTERM)
        for which, log in milters:
            status = self.servers.stop_milter(which)
            self.expect(status == 0, f"SIGTERM stops {which} with status 0 (got {status})")
            self.expect(any(line.endswith("stopped") for line in self.servers.milter_lines(log)),
                        f"{which} logs that it stopped")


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
        servers.start_milters()
        servers.start_postfix()
        checks.internal_mail_is_signed()
        checks.forged_results_go_on_the_signing_path()
        checks.outside_mail_is_verified()
        checks.reported_domain_is_the_verified_one()
        checks.sender_policy_holds()
        checks.many_forged_results()
        checks.internal_mail_without_a_key_passes()
        checks.unhandled_mail_passes_unchanged()
        checks.dns_outage_passes_unchanged()  # stops NSD: the last that needs it
        checks.one_log_line_per_message()
        checks.clean_stop()
    except Exception as error:
        checks.failures.append(repr(error))
        print(f"FAILED  {error!r}")
    finally:
        if checks.failures:
            for log in (servers.milter_log, servers.rejecting_log):
                print(f"--- {log.name} ---")
                print("\n".join(servers.milter_lines(log)[-200:]) if log.exists() else "")
            postfix_log = servers.root / "postfix.log"
            if postfix_log.exists():
                print("--- postfix log ---\n" + postfix_log.read_text(errors="replace")[-4000:])
        servers.stop()
    print(f"{len(checks.failures)} failed" if checks.failures else "all passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
