"""postfix_harness.py -- NSD, cvdk-milter and a real Postfix on loopback under a run folder.

Shared by postfix_e2e.py (verifying, and the attacks on it), postfix_signing_e2e.py (signing
tables, keys of both kinds, reload, the unix socket) and the others. Postfix takes mail from swaks
and relays it to an SMTP sink in this process; the tests read what arrives there. The run folder
(tests/support/run_folder.py) is one that Postfix's daemons and the milter's run user can reach,
wherever the checkout lies. A test may start a second Postfix instance beside the first, with its
own configuration folder, queue and master, for a hop that must be a separate server.
"""
import base64
import hashlib
import os
import pathlib
import pwd
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "support"))
from run_folder import RunFolder  # noqa: E402  (the path above first)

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


def skip_unless_postfix_runs():
    if os.geteuid() != 0:
        skip("Postfix must be started as root")
    for program in (POSTFIX, NSD, SWAKS, OPENSSL):
        if not os.access(program, os.X_OK):
            skip(f"{program} is not installed")
    if not os.path.exists("/etc/postfix/postfix-files"):
        skip("/etc/postfix/postfix-files is missing (postfix is not fully installed)")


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


def wait_until(ready, what, log=None):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    detail = pathlib.Path(log).read_text(errors="replace") if log and os.path.exists(log) else ""
    raise RuntimeError(f"{what}\n{detail}")


def listens(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wait_for_listener(port, what, log=None):
    wait_until(lambda: listens(port), f"{what} does not listen on port {port}", log)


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


def key_der(key_file, public):
    command = [OPENSSL, "pkey", "-in", str(key_file), "-outform", "DER"]
    return subprocess.run(command + (["-pubout"] if public else []), capture_output=True,
                          check=True, timeout=WAIT).stdout


def key_record(key_file):
    """The TXT record of a PEM private key: RSA as a SubjectPublicKeyInfo, Ed25519 as its 32 raw
    bytes (RFC 8463), which end the DER either way."""
    der = key_der(key_file, public=True)
    if len(der) == 44:  # an Ed25519 SubjectPublicKeyInfo; no RSA one is that short
        return "v=DKIM1; k=ed25519; p=" + base64.b64encode(der[-32:]).decode()
    return "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def ed25519_seed(key_file):
    """The 32-byte seed of an Ed25519 PEM key, base64-encoded, as dkimpy takes it."""
    return base64.b64encode(key_der(key_file, public=False)[-32:])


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
    """The Authentication-Results values, unfolded (RFC 5322: every CR LF taken out)."""
    return [value.replace(b"\r\n", b"").strip() for name, value in header_fields(delivered)
            if name.lower() == b"authentication-results"]


def signatures_of(delivered):
    """The DKIM-Signature values, unfolded, top to bottom."""
    return [value.replace(b"\r\n", b"").strip() for name, value in header_fields(delivered)
            if name.lower() == b"dkim-signature"]


def tag(signature, name):
    """A tag's value in an unfolded DKIM-Signature value, folding white space taken out."""
    for part in signature.split(b";"):
        key, _, value = part.partition(b"=")
        if key.strip() == name:
            return b"".join(value.split())
    return None


def opendkim_verdicts(opendkim_verify, records, delivered):
    """libopendkim's verdict on each signature of a delivered message, as {(d, s): "pass" or
    "fail"}, with the key records given as {name: text}; None without the verifier (libopendkim
    was not found at the build)."""
    if not opendkim_verify:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".records") as listed:
        listed.write("".join(f"{name} {text}\n" for name, text in records.items()))
        listed.flush()
        ran = subprocess.run([opendkim_verify, listed.name], input=delivered,
                             capture_output=True, timeout=WAIT, check=False)
    if ran.returncode != 0:
        raise RuntimeError(f"opendkim_verify failed: {ran.stderr!r}")
    return {tuple(line.split()[:2]): line.split()[3]
            for line in ran.stdout.decode(errors="replace").splitlines()}


class Milter:
    """One cvdk-milter process under its own log."""

    def __init__(self, binary, config, log, environment):
        self.config = config
        self.log = log
        with open(log, "wb") as output:
            self.process = subprocess.Popen([binary, "-f", "-e", "-c", str(config)],
                                            env=environment, stdout=output,
                                            stderr=subprocess.STDOUT)
        # Logged once the socket is set up and the run user taken: ready to serve.
        wait_until(lambda: any("listening on" in line for line in self.lines()) or
                   self.process.poll() is not None,
                   f"cvdk-milter ({config.name}) does not listen", log)
        if self.process.poll() is not None:
            raise RuntimeError(f"cvdk-milter ({config.name}) ended with {self.process.returncode}"
                               f"\n{log.read_text(errors='replace')}")

    def lines(self):
        return self.log.read_text(errors="replace").splitlines()

    def wait_for_line(self, text, count=1):
        """Waits until the log holds count lines with text (a reload is asynchronous)."""
        wait_until(lambda: sum(text in line for line in self.lines()) >= count,
                   f"no log line with {text!r}", self.log)

    def stop(self):
        """SIGTERM, unless sent already; returns the exit status."""
        if self.process.returncode is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


class Instance:
    """One Postfix instance: its configuration folder, queue, data folder, log and master."""

    def __init__(self, config_dir, queue_dir, data_dir, log):
        self.config_dir = config_dir
        self.queue_dir = queue_dir
        self.data_dir = data_dir
        self.log = log
        self.master_pid = None
        self.running = True

    def read_log(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def read_master_pid(self):
        pid_file = self.queue_dir / "pid" / "master.pid"
        return int(pid_file.read_text().split()[0]) if pid_file.exists() else None

    def stop(self):
        """postfix stop, then a wait for this instance's master (by its PID) to be gone; SIGKILL
        to that PID alone if it outlives the wait."""
        if not self.running:
            return
        self.running = False
        pid = self.master_pid or self.read_master_pid()
        subprocess.run([POSTFIX, "-c", str(self.config_dir), "stop"], capture_output=True,
                       timeout=60, check=False)
        deadline = time.monotonic() + WAIT
        while pid:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                return
            time.sleep(0.05)


class Servers:
    """NSD, the milters and Postfix under one run folder; stop() ends each by its PID."""

    def __init__(self, milter_bin, keys_dir):
        # Postfix's daemons run as the postfix user, the milter perhaps as its run user.
        self.run = RunFolder("cvdk-milter-", mode=0o755)
        self.root = self.run.path
        self.keys_dir = keys_dir
        self.milter_bin = milter_bin
        self.nsd = None
        self.milters = []
        self.postfix_dir = self.root / "postfix"
        self.postfix_started = False
        self.instances = []  # the Postfix instances started, as Instance, in that order
        self.sink = Sink()
        threading.Thread(target=self.sink.serve_forever, daemon=True).start()

    def private_key(self, name, owner=None, source=None):
        """A copy of a key of the test data (or of source) that only its owner may read, as the
        milter requires of a key file."""
        (self.root / "keys").mkdir(mode=0o755, exist_ok=True)
        path = self.root / "keys" / name
        shutil.copyfile(source or self.keys_dir / name, path)
        os.chmod(path, 0o600)
        if owner:
            entry = pwd.getpwnam(owner)
            os.chown(path, entry.pw_uid, entry.pw_gid)
        return path

    def start_nsd(self, zones, port=None):
        """NSD serving {origin: {owner: TXT text}}, on port (a free one unless given: 53 for a
        resolver that reads resolv.conf, which names no port)."""
        self.dns_port = port or free_port()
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
        # What NSD says before it opens its log file (a configuration it refuses) goes there too.
        with open(self.root / "nsd.log", "ab") as output:
            self.nsd = subprocess.Popen([NSD, "-d", "-c", str(self.root / "nsd.conf")],
                                        stdout=output, stderr=subprocess.STDOUT)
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

    def start_milter(self, name, settings):
        """A cvdk-milter with settings (the socket among them) asking NSD, once it serves."""
        config = self.root / f"{name}.conf"
        config.write_text(settings)
        env = dict(os.environ, CVDK_DNS=f"127.0.0.1:{self.dns_port}",
                   CVDK_REGISTRY_FILE=str(self.root / "no-registry.reg"))
        milter = Milter(self.milter_bin, config, self.root / f"{name}.log", env)
        self.milters.append(milter)
        return milter

    @staticmethod
    def _write_master_cf(instance, ports, milters):
        """master.cf: one SMTP listener per port, with its milters, and Postfix's own services."""
        services = [f"127.0.0.1:{port} inet n - n - - smtpd -o smtpd_milters={milter}"
                    for port, milter in zip(ports, milters)] + [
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
        (instance.config_dir / "master.cf").write_text("\n".join(services) + "\n")

    def start_postfix(self, milters, name=None, myhostname=AUTHSERV_ID):
        """Postfix with one SMTP listener per entry of milters (its smtpd_milters value); returns
        their ports in that order. The first instance keeps the folders postfix, queue and data
        and the log postfix.log; a further one, given a name, gets its own configuration folder,
        queue, data folder, log and master process, under name in the run folder."""
        if name is None:
            instance = Instance(self.root / "postfix", self.root / "queue", self.root / "data",
                                self.root / "postfix.log")
        else:
            instance = Instance(self.root / name / "config", self.root / name / "queue",
                                self.root / name / "data", self.root / f"{name}.log")
            (self.root / name).mkdir(mode=0o755)
        if any(started.config_dir == instance.config_dir for started in self.instances):
            raise RuntimeError(f"a Postfix instance in {instance.config_dir} runs already")
        instance.config_dir.mkdir()
        # The queue belongs to root (Postfix makes its subfolders), the data folder to postfix.
        instance.queue_dir.mkdir(mode=0o755)
        instance.data_dir.mkdir(mode=0o700)
        owner = pwd.getpwnam("postfix")
        os.chown(instance.data_dir, owner.pw_uid, owner.pw_gid)
        main_cf = {
            "compatibility_level": "3.6",
            "queue_directory": instance.queue_dir,
            "data_directory": instance.data_dir,
            "maillog_file": instance.log,
            "maillog_file_prefixes": self.root,
            "syslog_name": f"postfix-{name}" if name else "postfix",
            "myhostname": myhostname,
            "mydomain": "test.internal",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "relayhost": f"[127.0.0.1]:{self.sink.server_address[1]}",
            "smtp_dns_support_level": "disabled",
            "smtpd_milters": milters[0],
            "non_smtpd_milters": "",
            "milter_default_action": "tempfail",
            "local_header_rewrite_clients": "",
            "alias_maps": "", "alias_database": "", "local_recipient_maps": "",
            "smtputf8_enable": "no", "biff": "no", "append_dot_mydomain": "no",
            "message_size_limit": "10240000",
        }
        (instance.config_dir / "main.cf").write_text(
            "".join(f"{key} = {value}\n" for key, value in main_cf.items()))
        # A port found free may be taken before master binds it (by another test, or as the
        # local end of some connection): then the start is tried again on other ports.
        for attempt in range(5):
            ports = [free_port() for _ in milters]
            self._write_master_cf(instance, ports, milters)
            log_before = len(instance.read_log())
            started = subprocess.run([POSTFIX, "-c", str(instance.config_dir), "start"],
                                     capture_output=True, timeout=60, check=False)
            if started.returncode == 0:
                break
            if "Address already in use" in instance.read_log()[log_before:] and attempt < 4:
                continue
            # postfix start tells a terminal only; its reasons are in the log.
            raise RuntimeError("postfix start failed:\n" + started.stdout.decode(errors="replace") +
                               started.stderr.decode(errors="replace") +
                               instance.read_log()[-4000:])
        self.instances.append(instance)
        self.postfix_started = True
        for port in ports:
            wait_for_listener(port, "postfix", instance.log)
        instance.master_pid = instance.read_master_pid()
        return ports

    def stop_postfix(self):
        """Stops every running Postfix instance, newest first, each waited for by its master's
        PID."""
        for instance in reversed(self.instances):
            instance.stop()
        self.postfix_started = False

    def postfix_log(self):
        """The first instance's log; a further instance's follows under its name."""
        logs = [instance.read_log() if index == 0 else
                f"--- {instance.log.name} ---\n{instance.read_log()}"
                for index, instance in enumerate(self.instances)]
        if not logs and (self.root / "postfix.log").exists():  # one that failed to start
            logs = [(self.root / "postfix.log").read_text(errors="replace")]
        return "\n".join(logs)

    def stop(self):
        steps = [self.stop_postfix] + [milter.stop for milter in self.milters] + [
            self.stop_nsd, self.sink.shutdown]
        for step in steps:
            try:
                step()
            except Exception as error:  # keep stopping the others
                print(f"while stopping: {error}")
        self.sink.server_close()
        self.run.remove()

    def send(self, message, client, port, sender="sender@outside.test"):
        """Hands message (bytes, LF line ends) to Postfix over SMTP from the client address, at
        the listener on port. Returns swaks's exit status and its report of what failed."""
        sent = subprocess.run(
            [SWAKS, "--server", f"127.0.0.1:{port}", "--local-interface", client,
             "--from", sender, "--to", "rcpt@remote.test", "--data", "-", "--silent", "2"],
            input=message, capture_output=True, timeout=WAIT * 2, check=False)
        return sent.returncode, (sent.stdout + sent.stderr).decode(errors="replace")


class Checks:
    """The named expectations of one run, printed as they are met or not."""

    def __init__(self, servers, opendkim_verify=None):
        self.servers = servers
        self.failures = []
        self.opendkim_verify = opendkim_verify
        self.records = {}  # the key records libopendkim is to know: {name: text}

    def expect(self, condition, what, detail=b""):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            if detail:
                print(detail.decode(errors="replace") if isinstance(detail, bytes) else detail)
            self.failures.append(what)


    def opendkim_says(self, got, signers, verdict, what):
        """libopendkim's verdict on each of signers ((d, s) pairs) must be verdict."""
        verdicts = opendkim_verdicts(self.opendkim_verify, self.records, got)
        if verdicts is None:
            print(f"skipped {what}: libopendkim (libopendkim-dev) was not found at the build")
            return
        got_verdicts = {signer: verdicts.get(signer) for signer in signers}
        self.expect(got_verdicts == {signer: verdict for signer in signers},
                    f"{what}: libopendkim says {verdict} for {sorted(signers)} "
                    f"(got {verdicts})")

    def opendkim_verifies(self, got, signers, what):
        self.opendkim_says(got, signers, "pass", what)


def run(servers, checks, steps):
    """Runs steps (callables) in order, then reports, shows the logs when something failed, and
    stops every server. Returns the exit status."""
    try:
        for step in steps:
            step()
    except Exception as error:
        checks.failures.append(repr(error))
        print(f"FAILED  {error!r}")
    finally:
        if checks.failures:
            for milter in servers.milters:
                print(f"--- {milter.log.name} ---")
                print("\n".join(milter.lines()[-200:]) if milter.log.exists() else "")
            print("--- postfix log ---\n" + servers.postfix_log()[-4000:])
        servers.stop()
    print(f"{len(checks.failures)} failed" if checks.failures else "all passed")
    return 1 if checks.failures else 0
