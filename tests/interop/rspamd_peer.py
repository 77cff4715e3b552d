"""rspamd_peer.py -- rspamd's ARC module as a black-box judge and sealer: one rspamd in the
foreground on loopback, asking an NSD of its own for the test key, each message scanned over its
HTTP protocol.

rspamd reads the packaged configuration with its local part moved into a run folder: the scanner
listens on a free loopback port, the controller, proxy and fuzzy workers stay off, DNS goes to the
NSD beside it and nowhere else, and no redis is named (the modules that need it switch themselves
off). Its ARC module seals mail from a local address with the test key for the header From's
domain; the authserv-id of its ARC-Authentication-Results is the MTA name the request gives.
Both processes are ended by their PIDs.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from run_folder import RunFolder  # noqa: E402  (the path above first)

RSPAMD = shutil.which("rspamd") or "/usr/bin/rspamd"
NSD = "/usr/sbin/nsd"
PACKAGED_CONFIG = pathlib.Path("/etc/rspamd/rspamd.conf")
WAIT = 30

# rspamd's ARC symbols and the verdict each stands for. rspamd names a chain whose structure is
# broken (a set missing or twice, a gap in the instances, the oldest seal saying cv=pass)
# ARC_INVALID and one whose seal or message signature fails ARC_REJECT: both are cv=fail.
VERDICTS = {"ARC_ALLOW": "pass", "ARC_REJECT": "fail", "ARC_INVALID": "fail", "ARC_NA": "none"}


def why_not_runnable():
    """None when rspamd and NSD can be started here, else the reason."""
    for program in (RSPAMD, NSD):
        if not os.access(program, os.X_OK):
            return "%s is not installed (scripts/install-deps test)" % program
    if not PACKAGED_CONFIG.is_file():
        return "rspamd's packaged configuration %s is missing" % PACKAGED_CONFIG
    return None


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


def listens(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


class Rspamd:
    """NSD serving zone_file as the root zone, and rspamd asking it."""

    def __init__(self, zone_file, domain, selector, rsa_private_key_pem):
        self.run = RunFolder("cvdk-rspamd-", mode=0o755)
        self.root = self.run.path
        self.processes = []
        try:
            self._start_nsd(zone_file)
            key = self.root / "key-rsa.pem"
            key.write_bytes(rsa_private_key_pem)
            os.chmod(key, 0o600)
            self._start_rspamd(domain, selector, key)
        except BaseException:
            self.stop()
            raise

    def _wait(self, ready, what, log):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if ready():
                return
            if any(process.poll() is not None for process in self.processes):
                break
            time.sleep(0.1)
        detail = log.read_text(errors="replace")[-4000:] if log.exists() else ""
        raise RuntimeError("%s\n%s" % (what, detail))

    def _start_nsd(self, zone_file):
        self.dns_port = free_port()
        shutil.copy(zone_file, self.root / "root.zone")
        root = self.root
        (root / "nsd.conf").write_text("\n".join([
            "server:", "  ip-address: 127.0.0.1", "  port: %d" % self.dns_port, "  do-ip6: no",
            '  username: ""', '  chroot: ""', "  server-count: 1", "  verbosity: 1",
            '  zonesdir: "%s"' % root, '  pidfile: "%s/nsd.pid"' % root, '  database: ""',
            '  zonelistfile: "%s/zone.list"' % root, '  xfrdfile: "%s/xfrd.state"' % root,
            '  xfrdir: "%s"' % root, '  logfile: "%s/nsd.log"' % root,
            "remote-control:", "  control-enable: no",
            "zone:", '  name: "."', '  zonefile: "root.zone"']) + "\n")
        log = root / "nsd.log"
        with open(log, "ab") as output:
            self.processes.append(subprocess.Popen(
                [NSD, "-d", "-c", str(root / "nsd.conf")], stdout=output,
                stderr=subprocess.STDOUT))
        self._wait(lambda: listens(self.dns_port), "nsd does not listen", log)

    def _start_rspamd(self, domain, selector, key):
        self.port = free_port()
        root = self.root
        for folder in ("local.d", "override.d"):
            (root / folder).mkdir()
        (root / "local.d" / "options.inc").write_text(
            'dns { nameserver = ["127.0.0.1:%d"]; timeout = 2s; retransmits = 1; }\n'
            % self.dns_port)
        (root / "override.d" / "worker-normal.inc").write_text(
            'bind_socket = "127.0.0.1:%d";\ncount = 1;\n' % self.port)
        for worker in ("controller", "proxy", "fuzzy"):
            (root / "override.d" / ("worker-%s.inc" % worker)).write_text("enabled = false;\n")
        # sign_inbound: the requests come with no authenticated user, only a local address.
        (root / "local.d" / "arc.conf").write_text(
            "sign_local = true;\nsign_inbound = true;\nuse_domain = \"header\";\n"
            "use_esld = false;\ntry_fallback = false;\nuse_redis = false;\n"
            "allow_hdrfrom_mismatch = true;\nallow_username_mismatch = true;\n"
            'domain {\n  %s { path = "%s"; selector = "%s"; }\n}\n' % (domain, key, selector))
        (root / "override.d" / "logging.inc").write_text(
            'type = "file";\nfilename = "%s/rspamd.log";\nlevel = "info";\n' % root)
        log = root / "rspamd.log"
        user = ["-u", "root", "-g", "root"] if os.geteuid() == 0 else []
        variables = []
        for name in ("LOCAL_CONFDIR", "DBDIR", "RUNDIR", "LOGDIR"):
            variables += ["--var", "%s=%s" % (name, root)]
        with open(root / "rspamd.out", "ab") as output:
            self.processes.append(subprocess.Popen(
                [RSPAMD, "-f", *user, "-c", str(PACKAGED_CONFIG), *variables],
                stdout=output, stderr=subprocess.STDOUT))
        self._wait(self._answers, "rspamd does not answer on port %d" % self.port, log)

    def _answers(self):
        if not listens(self.port):
            return False
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ping" % self.port, timeout=2):
                return True
        except OSError:
            return False

    def scan(self, message, headers=None):
        request = urllib.request.Request("http://127.0.0.1:%d/checkv2" % self.port,
                                         data=message, headers=headers or {}, method="POST")
        with urllib.request.urlopen(request, timeout=WAIT) as reply:
            return json.load(reply)

    def symbols(self, message):
        return self.scan(message)["symbols"]

    def seal(self, message, authserv_id, sender, recipient):
        """The message with the ARC set rspamd adds, as a hop at authserv_id would pass it on."""
        reply = self.scan(message, {"IP": "127.0.0.1", "From": sender, "Rcpt": recipient,
                                    "MTA-Name": authserv_id})
        added = reply.get("milter", {}).get("add_headers", {})
        names = ("ARC-Seal", "ARC-Message-Signature", "ARC-Authentication-Results")
        assert all(name in added for name in names), (sorted(reply["symbols"]), added)
        fields = b""
        for name in names:
            value = added[name]["value"] if isinstance(added[name], dict) else added[name]
            fields += b"%s: %s\r\n" % (name.encode(), value.encode())
        return fields + message

    def validate(self, message):
        """"pass", "fail" or "none" from rspamd's ARC symbol; any other symbol (a DNS failure,
        a chain it calls invalid) comes back by name, so that a test shows it."""
        # ARC_SIGNED says only that rspamd would seal the message on.
        found = [name for name in self.symbols(message)
                 if name.startswith("ARC_") and name != "ARC_SIGNED"]
        assert len(found) == 1, found
        return VERDICTS.get(found[0], found[0])

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        self.run.remove()
