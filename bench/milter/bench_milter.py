#!/usr/bin/python3
"""bench_milter.py -- cvdk-milter under load beside OpenDKIM's milter, dkimpy-milter and a
do-nothing milter, on the same messages and key, in one run; then Postfix end to end.

Everything runs in a private network and mount namespace (the script enters one itself): its
loopback is the only network, NSD serves the key's zone there, Unbound caches in front of it on
port 53, and /etc/resolv.conf is bound over with one naming Unbound, for this process tree only.
Every server is started and stopped by its PID. The work folder keeps the messages, the logs and
what a run reports; the milters' settings, key, sockets and Postfix's folders lie in a run folder
(tests/support/run_folder.py) that Postfix's daemons can reach and OpenDKIM accepts, wherever the
checkout lies, removed at the end.

  bench_milter.py --build BUILD --work DIR            the full table
  bench_milter.py ... --quick                         shorter cells, 1 and 32 sessions
  bench_milter.py ... --smoke                         a few messages per milter, sealed and
                                                      validated too; exit 77 where a peer,
                                                      python3-dkim or the driver is missing
  bench_milter.py ... --soak N                        N messages through one cvdk-milter, its
                                                      RSS after every 5 % of them
  bench_milter.py ... --profile                       perf profiles of cvdk-milter under load
"""
import argparse
import importlib.util
import json
import os
import pathlib
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))
from run_folder import RunFolder  # noqa: E402  (the path above first)

SKIPPED = 77
NSD = "/usr/sbin/nsd"
UNBOUND = "/usr/sbin/unbound"
UNBOUND_CONTROL = "/usr/sbin/unbound-control"
OPENDKIM = "/usr/sbin/opendkim"
DKIMPY_MILTER = "/usr/bin/dkimpy-milter"
POSTFIX = "/usr/sbin/postfix"
SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"
PERF = "/usr/bin/perf"
DOMAIN = "bench.example"
SENDER = "alice@bench.example"
INTERNAL_CLIENT = "127.0.0.2"  # listed as internal in every milter's configuration: signs
OUTSIDE_CLIENT = "127.0.0.3"   # listed nowhere: verifies
SEALING_CLIENT = "127.0.0.4"   # cvdk-milter's arc-seal-clients in the ARC cells: verifies, seals
# ARC through cvdk-milter alone (no peer here seals): sealing the signed messages from a sealing
# client, as a list server or forwarder does, and validating messages sealed by three hops.
ARC_SIZES = ["1k", "100k"]
ARC_HOPS = 3
# The {daemon_name} an MTA sends, as sites tell their submission service from the public one;
# dkimpy-milter signs any mail of its domain unless the daemon name marks it as from outside.
INTERNAL_DAEMON = "ORIGINATING"
OUTSIDE_DAEMON = "smtpd"
NSD_PORT = 5353
WAIT = 20  # seconds for a server to listen or to stop
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The servers (milter, DNS, Postfix) get the first half of the CPUs and the clients (the driver,
# smtp-source, smtp-sink) the second, so that the client's own work never takes a milter's CPU.
CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = ",".join(str(c) for c in CPUS[:max(1, len(CPUS) // 2)])
CLIENT_CPUS = ",".join(str(c) for c in CPUS[len(CPUS) // 2:] or CPUS)


def on_servers(command):
    return ["taskset", "-c", SERVER_CPUS] + command


def on_clients(command):
    return ["taskset", "-c", CLIENT_CPUS] + command


SIZES = ["1k", "100k", "1m"]
SESSIONS = [1, 8, 32, 128]
# The do-nothing milter twice: answering every step as the DKIM milters have it answered, the
# protocol's floor for them; and asking for no answer before the end of the message, the least
# a milter can cost, so that its rate is the driver's ceiling.
MILTERS = ["cvdk-milter", "opendkim", "dkimpy-milter", "null", "null-noreply"]


def log(text):
    print(text, file=sys.stderr, flush=True)


def enter_namespace():
    """Re-runs this script in a new network and mount namespace, once."""
    if os.environ.get("CVDK_BENCH_NAMESPACE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, CVDK_BENCH_NAMESPACE="1")
    command = ["unshare", "--net", "--mount", "--propagation", "private",
               sys.executable] + sys.argv
    os.execvpe("unshare", command, env)


def wait_for_listener(port, what, process=None, log_file=None):
    """Waits until something listens on the loopback port, or on the unix socket at a path."""
    deadline = time.monotonic() + WAIT
    family, address = (socket.AF_INET, ("127.0.0.1", port)) if isinstance(port, int) else \
        (socket.AF_UNIX, str(port))
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            break
        with socket.socket(family) as probe:
            if probe.connect_ex(address) == 0:
                return
        time.sleep(0.02)
    detail = pathlib.Path(log_file).read_text(errors="replace")[-3000:] if log_file and \
        os.path.exists(log_file) else ""
    raise RuntimeError(f"{what} does not listen on port {port}\n{detail}")


def stop_process(process, at_once=False):
    """SIGTERM, then SIGKILL after WAIT seconds; both by the PID we started. at_once sends
    SIGKILL straight away."""
    if process is None or process.poll() is not None:
        return
    if at_once:
        process.kill()
        process.wait()
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cpu_seconds(pid):
    """User plus system CPU seconds of every thread of pid so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def server_cpu_seconds():
    """Busy CPU seconds so far of the servers' CPUs, whatever ran on them."""
    wanted = {f"cpu{c}" for c in SERVER_CPUS.split(",")}
    busy = 0
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        fields = line.split()
        if fields and fields[0] in wanted:
            user, nice, system, idle, iowait, irq, softirq, steal = map(int, fields[1:9])
            busy += user + nice + system + irq + softirq + steal
    return busy / CLOCK_TICKS


def memory_kb(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def zone_text(record):
    pieces = " ".join(f'"{record[at:at + 200]}"' for at in range(0, len(record), 200))
    return (f"$ORIGIN {DOMAIN}.\n$TTL 300\n"
            f"@ IN SOA ns.{DOMAIN}. admin.{DOMAIN}. 1 3600 600 86400 300\n"
            f"@ IN NS ns.{DOMAIN}.\nns IN A 127.0.0.1\n"
            f"perf._domainkey 300 IN TXT {pieces}\n"
            # A TTL of zero: no resolver keeps it, so each lookup reaches NSD.
            f"cold._domainkey 0 IN TXT {pieces}\n")


class Dns:
    """NSD with the key's zone on port 5353, Unbound in front of it on port 53."""

    def __init__(self, work):
        self.work = work
        self.nsd = None
        self.unbound = None

    def start(self):
        record = (self.work / "key.txt").read_text().strip()
        (self.work / "bench.zone").write_text(zone_text(record))
        w = self.work
        (w / "nsd.conf").write_text("\n".join([
            "server:", "  ip-address: 127.0.0.1", f"  port: {NSD_PORT}", "  do-ip6: no",
            '  username: ""', '  chroot: ""', "  server-count: 1", "  verbosity: 0",
            f'  zonesdir: "{w}"', f'  pidfile: "{w}/nsd.pid"', '  database: ""',
            f'  zonelistfile: "{w}/zone.list"', f'  xfrdfile: "{w}/xfrd.state"',
            f'  xfrdir: "{w}"', f'  logfile: "{w}/nsd.log"',
            # Response rate limiting (200 answers a second to one address by default) would
            # drop most of Unbound's questions in the cold-cache rows.
            "  rrl-ratelimit: 0", "  rrl-whitelist-ratelimit: 0",
            "remote-control:", "  control-enable: no",
            "zone:", f'  name: "{DOMAIN}"', '  zonefile: "bench.zone"']) + "\n")
        # What a server says before it opens its log file goes there too.
        with open(w / "nsd.log", "ab") as output:
            self.nsd = subprocess.Popen(on_servers([NSD, "-d", "-c", str(w / "nsd.conf")]),
                                        stdout=output, stderr=subprocess.STDOUT)
        wait_for_listener(NSD_PORT, "nsd", self.nsd, w / "nsd.log")
        (w / "unbound.conf").write_text("\n".join([
            "server:", "  interface: 127.0.0.1", "  port: 53", "  do-ip6: no",
            '  username: ""', '  chroot: ""', f'  directory: "{w}"',
            f'  pidfile: "{w}/unbound.pid"', "  use-syslog: no", f'  logfile: "{w}/unbound.log"',
            "  do-not-query-localhost: no", f'  domain-insecure: "{DOMAIN}"',
            '  module-config: "iterator"', "  num-threads: 2", "  so-reuseport: yes",
            "  access-control: 127.0.0.0/8 allow", "  statistics-cumulative: yes",
            "stub-zone:", f'  name: "{DOMAIN}"', f"  stub-addr: 127.0.0.1@{NSD_PORT}",
            "remote-control:", "  control-enable: yes", "  control-interface: 127.0.0.1",
            "  control-port: 8953", "  control-use-cert: no"]) + "\n")
        with open(w / "unbound.log", "ab") as output:
            self.unbound = subprocess.Popen(
                on_servers([UNBOUND, "-d", "-c", str(w / "unbound.conf")]), stdout=output,
                stderr=subprocess.STDOUT)
        wait_for_listener(53, "unbound", self.unbound, w / "unbound.log")
        # Every resolver library in this namespace (dnspython's, the module's) asks Unbound.
        resolv = w / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions attempts:2 timeout:2\n")
        subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)

    def cache_counts(self):
        """(cache hits, cache misses) of Unbound so far."""
        out = subprocess.run([UNBOUND_CONTROL, "-c", str(self.work / "unbound.conf"),
                              "stats_noreset"], capture_output=True, text=True, timeout=WAIT)
        values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
        return int(values.get("total.num.cachehits", 0)), int(values.get("total.num.cachemiss", 0))

    def stop(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=False, capture_output=True)
        stop_process(self.unbound)
        stop_process(self.nsd)


class Milter:
    """One milter process, started for one cell so that its peak RSS is that cell's. It listens
    on a unix socket, as milters beside their MTA usually do, or with inet on a loopback port.
    Its settings, key and socket lie in the bench's run folder (no blank in their paths, which
    cvdk-milter's settings would split, and none below a folder others may write, which OpenDKIM
    refuses), its log in the work folder."""

    def __init__(self, name, bench, internal=INTERNAL_CLIENT, transport="unix", seal=False):
        self.name = name
        self.seal = seal  # cvdk-milter seals the mail of SEALING_CLIENT with the bench's key
        self.build = bench.build
        self.run = bench.run.path
        self.key = bench.key
        self.internal = internal
        self.transport = transport
        if transport == "inet":
            self.port = free_port()
            self.listener = self.port
            self.socket_name = f"inet:{self.port}@127.0.0.1"
            self.driver_address = ["-network", "tcp", "-address", f"127.0.0.1:{self.port}"]
            self.postfix_address = f"inet:127.0.0.1:{self.port}"
        else:
            self.listener = bench.run.socket(f"{name}.sock")
            self.socket_name = f"unix:{self.listener}"
            self.driver_address = ["-network", "unix", "-address", str(self.listener)]
            self.postfix_address = f"unix:{self.listener}"
        self.process = None
        self.log_file = bench.work / f"{name}.log"

    def command(self):
        w = self.run
        key = self.key
        socket_name = self.socket_name
        local_name = socket_name.replace("unix:", "local:", 1)
        if self.name == "cvdk-milter":
            config = w / "cvdk-milter.conf"
            config.write_text(f"socket {socket_name}\nauthserv-id mx.bench.test\n"
                              f"key {DOMAIN} perf {key}\ncanonicalization relaxed/relaxed\n"
                              f"internal {self.internal}/32\nmax-size 20000000\n"
                              # The default (64) turns verifications past it into temporary
                              # errors, which 128 sessions would reach: the others queue them.
                              "max-lookups 512\n" +
                              (f"arc-seal {DOMAIN} perf {key}\n"
                               f"arc-seal-clients {SEALING_CLIENT}/32\n" if self.seal else ""))
            return [str(self.build / "cvdk-milter"), "-f", "-c", str(config)], {
                "CVDK_DNS": "127.0.0.1", "CVDK_REGISTRY_FILE": str(w / "no-registry.reg")}
        if self.name == "opendkim":
            config = w / "opendkim.conf"
            config.write_text("\n".join([
                "Mode sv", f"Domain {DOMAIN}", "Selector perf", f"KeyFile {key}",
                "Canonicalization relaxed/relaxed", "SignatureAlgorithm rsa-sha256",
                f"InternalHosts {self.internal}", f"Socket {local_name}", "Background no",
                "Syslog no", "AuthservID mx.bench.test", "Nameservers 127.0.0.1",
                f"PidFile {w}/opendkim.pid", "MaximumSignedBytes 20000000"]) + "\n")
            return [OPENDKIM, "-f", "-x", str(config)], {}
        if self.name == "dkimpy-milter":
            config = w / "dkimpy-milter.conf"
            config.write_text("\n".join([
                "Syslog no", "Mode sv", f"Domain {DOMAIN}", "Selector perf", f"KeyFile {key}",
                "Canonicalization relaxed/relaxed", f"InternalHosts {self.internal}",
                f"MacroListVerify daemon_name|{OUTSIDE_DAEMON}", f"Socket {local_name}", f"PidFile {w}/dkimpy-milter.pid", "UserID root",
                "AuthservID mx.bench.test", "UMask 022"]) + "\n")
            return [DKIMPY_MILTER, str(config)], {}
        null = [str(self.build / "bench" / "milter" / "null_milter")]
        if self.name == "null-noreply":
            null.append("--no-reply")
        return null + [socket_name], {}

    def start(self):
        command, env = self.command()
        # dkimpy-milter leaves its PID file behind and refuses to start over one.
        (self.run / f"{self.name}.pid").unlink(missing_ok=True)
        if self.transport == "unix":
            self.listener.unlink(missing_ok=True)
        with open(self.log_file, "wb") as output:
            self.process = subprocess.Popen(on_servers(command), env=dict(os.environ, **env),
                                            stdout=output, stderr=subprocess.STDOUT)
        wait_for_listener(self.listener, self.name, self.process, self.log_file)
        if self.transport == "unix":
            os.chmod(self.listener, 0o666)  # Postfix's smtpd connects as the postfix user
        return self

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        # Killed, not asked to stop: libmilter notices SIGTERM only when its listener's poll
        # times out, some 4.5 s later, and by now everything measured has been read.
        stop_process(self.process, at_once=True)
        if self.transport == "unix":
            self.listener.unlink(missing_ok=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def expected_field(milter_name, mode):
    """NAME:TEXT of the field every reply of the milter must add; none from the do-nothing one."""
    if milter_name.startswith("null"):
        return ""
    if mode == "sign":
        return "DKIM-Signature:d=" + DOMAIN
    if mode == "seal":  # the first set on mail that came without one
        return "ARC-Seal:cv=none"
    if mode == "arc":
        return "Authentication-Results:arc=pass"
    return "Authentication-Results:dkim=pass"


def client_of(mode):
    """The client address the driver sends as: internal for signing, the sealing client for
    sealing, one listed nowhere for verifying."""
    return {"sign": INTERNAL_CLIENT, "seal": SEALING_CLIENT}.get(mode, OUTSIDE_CLIENT)


class Cell:
    """One measurement: a milter, a mode, a message, a number of sessions, and how many
    messages each milter connection carries."""

    def __init__(self, milter, mode, size, sessions, selector="perf", transport="unix",
                 per_connection=1):
        self.milter, self.mode, self.size, self.sessions = milter, mode, size, sessions
        self.selector = selector
        self.transport = transport
        self.per_connection = per_connection
        self.samples = []
        self.result = {}

    def keep(self, result):
        """Adds one round's result; the cell's result is the round of median rate."""
        self.samples.append(result)
        ranked = sorted(self.samples, key=lambda r: r["per_second"])
        self.result = ranked[(len(ranked) - 1) // 2]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.work = pathlib.Path(args.work).resolve()
        self.driver = self.build / "bench" / "milter" / "milter_load"
        self.dns = Dns(self.work)
        self.run = None  # made by prepare(), inside the namespace
        self.key = None
        # Every cell is measured in several rounds, all milters of a row in turn in each round,
        # and the round of median rate is kept: a burst of other work on the machine then
        # falls on one round of one cell, not on one milter's whole row.
        if args.smoke:
            self.duration, self.min_messages, self.rounds = 0.2, 4, 1
        elif args.quick:
            self.duration, self.min_messages, self.rounds = 1.0, 20, 1
        else:
            self.duration, self.min_messages, self.rounds = 2.0, 50, 3

    def message_file(self, mode, size, selector="perf"):
        """The unsigned message to sign, the signed one to verify or to seal, the sealed one
        (ARC_HOPS sets) to validate."""
        if mode == "sign":
            return self.work / f"msg-{size}.eml"
        if mode == "arc":
            return self.work / f"arc{ARC_HOPS}-{size}.eml"
        return self.work / f"signed-{size}-{selector}.eml"

    def drive(self, milter, mode, files, sessions, warmup, duration, minimum, maximum=None,
              on_warm=None, per_connection=1, sample=None, expect=None):
        """Runs the driver against milter; on_warm() is called between warm-up and timed part,
        and its result is returned with the driver's report. sample names a file for one
        message of the timed part as delivered, with the milter's changes. expect overrides
        the field every reply must add; its failures are the caller's to judge."""
        judged_here = expect is None
        if judged_here:
            expect = expected_field(milter.name, mode)
        command = [str(self.driver)] + milter.driver_address + [
                   "-messages", ",".join(str(f) for f in files),
                   "-client", client_of(mode),
                   "-daemon", INTERNAL_DAEMON if mode == "sign" else OUTSIDE_DAEMON,
                   "-expect", expect, "-sessions", str(sessions), "-warmup", str(warmup),
                   "-duration", f"{duration}s", "-min", str(minimum), "-hold",
                   "-per-connection", str(per_connection)]
        if maximum:
            command += ["-max", str(maximum)]
        if sample:
            command += ["-sample", str(sample)]
        driver = subprocess.Popen(on_clients(command), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if driver.stdout.readline().strip() != "warm":
            driver.wait()
            raise RuntimeError(f"{milter.name} {mode}: the warm-up failed; see "
                               f"{milter.log_file}")
        before = on_warm() if on_warm else None
        driver.stdin.write("go\n")
        driver.stdin.flush()
        line = driver.stdout.readline()
        driver.wait()
        if not line.strip():
            raise RuntimeError(f"{milter.name} {mode}: the driver gave no report")
        report = json.loads(line)
        # A wrong answer ends a smoke run; in a measuring run it is counted and shown, so that
        # one peer failing under load does not lose the others' figures.
        if judged_here and report["failures"]:
            if self.args.smoke:
                raise RuntimeError(f"{milter.name} {mode}: {report['failures']} of "
                                   f"{report.get('messages')} messages failed: "
                                   f"{report.get('error')}")
            with open(self.work / "failures.log", "a") as failures:
                failures.write(f"{milter.name} {mode} {files[0].name} {sessions}: "
                               f"{report['failures']} of {report['messages']}: "
                               f"{report['error']}\n")
        return report, before

    def measure(self, cell):
        milter = Milter(cell.milter, self, transport=cell.transport,
                        seal=cell.mode == "seal").start()
        try:
            files = [self.message_file(cell.mode, cell.size, cell.selector)]
            state = {}

            def on_warm():
                state["cpu"] = cpu_seconds(milter.pid)
                state["dns"] = self.dns.cache_counts()
                if self.args.profile_dir:
                    state["perf"] = self.start_perf(milter, cell)

            # A signature is checked whole on one message of each signing cell: a milter that
            # got other bytes than the driver meant to send signs bytes that do not verify.
            sample = None
            if cell.mode in ("sign", "seal") and not cell.milter.startswith("null"):
                sample = self.work / f"sample-{cell.milter}.eml"
                sample.unlink(missing_ok=True)
            report, _ = self.drive(milter, cell.mode, files, cell.sessions,
                                   warmup=min(cell.sessions, 32), duration=self.duration,
                                   minimum=max(self.min_messages, cell.sessions), on_warm=on_warm,
                                   per_connection=cell.per_connection, sample=sample)
            cpu = cpu_seconds(milter.pid) - state["cpu"]
            hits, misses = self.dns.cache_counts()
            if state.get("perf"):
                self.stop_perf(state["perf"])
            count = report["messages"]
            bad_signature = sample is not None and not (
                self.seal_validates(cell, sample) if cell.mode == "seal" else
                self.signature_verifies(cell, sample))
            cell.keep(dict(report, rss_kb=memory_kb(milter.pid, "VmHWM"),
                           cpu_per_1000=1000 * cpu / count,
                           client_cpu_per_1000=1000 * report["client_cpu_seconds"] / count,
                           bad_signature=bad_signature,
                           dns_misses=(misses - state["dns"][1]) / count,
                           dns_hits=(hits - state["dns"][0]) / count))
        finally:
            milter.stop()
        return cell

    def check_catches_a_missing_field(self):
        """The replies' check can fail: the do-nothing milter, asked for a signature it never
        adds, must have every message counted wrong."""
        milter = Milter("null", self).start()
        try:
            report, _ = self.drive(milter, "sign", [self.message_file("sign", "1k")], 2,
                                   warmup=0, duration=0, minimum=6, maximum=6, per_connection=3,
                                   expect="DKIM-Signature:d=" + DOMAIN)
        finally:
            milter.stop()
        if report["messages"] != 6 or report["failures"] != 6:
            raise RuntimeError(f"the driver let unsigned messages pass: {report}")

    def signature_verifies(self, cell, sample):
        """dkimpy's verdict on the signature the milter added to the delivered sample, the key
        record given directly; a failure ends a smoke run and is listed in failures.log
        otherwise."""
        import dkim  # python3-dkim, checked for by missing_programs
        record = (self.work / "key.txt").read_text().strip().encode()
        text = sample.read_bytes() if sample.exists() else b""
        if text and dkim.verify(text, dnsfunc=lambda name, timeout=5: record):
            return True
        what = (f"{cell.milter} sign {cell.size} {cell.sessions}: the signature on {sample.name} "
                "does not verify" if text else f"{cell.milter}: the driver wrote no sample")
        if self.args.smoke:
            raise RuntimeError(what)
        with open(self.work / "failures.log", "a") as failures:
            failures.write(what + "\n")
        return False

    def seal_validates(self, cell, sample):
        """dkimpy's arc_verify of the set the milter added to the delivered sample (cv=pass for
        a chain of one set), the key record given directly; a failure is handled as a signature
        dkimpy refused."""
        import dkim
        record = (self.work / "key.txt").read_text().strip().encode()
        text = sample.read_bytes() if sample.exists() else b""
        if text:
            cv, _, comment = dkim.arc_verify(text, dnsfunc=lambda name, timeout=5: record)
            if cv == b"pass":
                return True
        else:
            comment = "the driver wrote no sample"
        what = (f"{cell.milter} seal {cell.size} {cell.sessions}: the ARC set on {sample.name} "
                f"does not validate: {comment}")
        if self.args.smoke:
            raise RuntimeError(what)
        with open(self.work / "failures.log", "a") as failures:
            failures.write(what + "\n")
        return False

    def start_perf(self, milter, cell):
        """perf over the servers' CPUs: libmilter starts a thread per connection, which a
        profile of the process alone would partly miss."""
        out = self.args.profile_dir / f"{cell.mode}-{cell.size}-{cell.sessions}.data"
        process = subprocess.Popen([PERF, "record", "-F", "999", "-g", "-a", "-C", SERVER_CPUS,
                                    "-o", str(out)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf is ready to sample only once it has opened every CPU's buffer
        return process, out, milter.name

    def stop_perf(self, perf):
        process, out, name = perf
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
        sections = []
        for sort in ("dso", "dso,symbol"):
            report = subprocess.run(
                [PERF, "report", "-i", str(out), "--comms", name, "--no-children", "--stdio",
                 "--sort", sort, "-g", "none", "--percentage", "relative", "--percent-limit",
                 "0.7"], capture_output=True, text=True, timeout=300).stdout
            sections.append("\n".join(line.rstrip(" -") for line in report.splitlines()
                                      if line.strip() and not line.startswith("#")))
        out.with_suffix(".txt").write_text("\n\n".join(sections) + "\n")

    # ---- the parts of a run ----

    def prepare(self):
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        subprocess.run([str(self.build / "bench" / "milter" / "milter_corpus"), str(self.work)],
                       check=True)
        # Postfix's daemons pass it as the postfix user; the milters read their key from it.
        self.run = RunFolder("cvdk-bench-", mode=0o755)
        self.key = self.run.copy(self.work / "key.pem", mode=0o600)
        self.dns.start()
        self.seal_beforehand()

    def seal_beforehand(self):
        """The validating cells' messages: each signed message sealed ARC_HOPS times with cvdk
        arc-sign, one hop after another (each validating the chain as it stands through
        Unbound), then checked by dkimpy's arc_verify."""
        import dkim
        record = (self.work / "key.txt").read_text().strip().encode()
        for size in ARC_SIZES:
            sealed = self.message_file("arc", size)
            shutil.copyfile(self.message_file("verify", size), sealed)
            for hop in range(1, ARC_HOPS + 1):
                subprocess.run([str(self.build / "cvdk"), "arc-sign", str(sealed), "--domain",
                                DOMAIN, "--selector", "perf", "--key", str(self.key),
                                "--authserv-id", f"hop{hop}.bench.test"],
                               env=dict(os.environ, CVDK_DNS="127.0.0.1"), check=True,
                               capture_output=True, timeout=60)
            cv, _, comment = dkim.arc_verify(sealed.read_bytes(),
                                             dnsfunc=lambda name, timeout=5: record)
            if cv != b"pass":
                raise RuntimeError(f"{sealed.name}: dkimpy's arc_verify says {cv}: {comment}")

    def engine_costs(self):
        out = subprocess.run(on_servers([str(self.build / "bench" / "milter" / "engine_cost"),
                                         str(self.work), "0.1" if self.args.quick else "1.0"]),
                             env=dict(os.environ, CVDK_DNS="127.0.0.1"), capture_output=True,
                             text=True, check=True, timeout=600).stdout
        return {(mode, size): float(us) for mode, size, us in
                (line.split() for line in out.splitlines())}

    def table_cells(self, milters):
        sessions = [1, 32] if self.args.quick else SESSIONS
        cells = []
        for mode in ("sign", "verify"):
            for size in SIZES:
                for count in sessions:
                    for name in milters:
                        cells.append(Cell(name, mode, size, count))
        return cells

    def dns_cells(self, milters):
        return [Cell(name, "verify", "1k", count, selector)
                for selector in ("cold", "perf") for count in (1, 32) for name in milters]

    def reuse_cells(self, milters):
        return [Cell(name, mode, "1k", 32, per_connection=100)
                for mode in ("sign", "verify") for name in milters]

    def arc_cells(self):
        """cvdk-milter sealing and validating, 1 and 32 sessions."""
        return [Cell("cvdk-milter", mode, size, count)
                for mode in ("seal", "arc") for size in ARC_SIZES for count in (1, 32)]

    def transport_cells(self, milters):
        return [Cell(name, mode, "1k", count, transport="inet")
                for mode in ("sign", "verify") for count in (1, 32) for name in milters]


class Postfix:
    """A private Postfix relaying to smtp-sink, with or without a milter in smtpd."""

    def __init__(self, bench, milter=None, daemon_name=OUTSIDE_DAEMON):
        name = "postfix-" + (milter.name if milter else "none")
        self.root = bench.run.path / name
        self.kept_log = bench.work / f"{name}.log"  # the log as it was at the stop
        self.milter = milter
        self.daemon_name = daemon_name
        self.started = False
        self.queue_mounted = False
        self.sink = None

    def start(self):
        root = self.root
        if root.exists():
            shutil.rmtree(root)
        (root / "etc").mkdir(parents=True)
        (root / "queue").mkdir(mode=0o755)
        # The queue in memory: otherwise the disk's fsync times, shared with whatever else the
        # machine writes, decide the rate, and the milter's share of the cost is lost in them.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g,mode=755", "tmpfs",
                        str(root / "queue")], check=True)
        self.queue_mounted = True
        (root / "data").mkdir(mode=0o700)
        owner = pwd.getpwnam("postfix")
        os.chown(root / "data", owner.pw_uid, owner.pw_gid)
        self.smtp_port, sink_port = free_port(), free_port()
        self.sink = subprocess.Popen(on_clients([SMTP_SINK, "-u", "postfix",
                                                 f"127.0.0.1:{sink_port}", "1024"]),
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_listener(sink_port, "smtp-sink", self.sink)
        main_cf = {
            "compatibility_level": "3.6", "queue_directory": root / "queue",
            "data_directory": root / "data", "maillog_file": root / "postfix.log",
            "maillog_file_prefixes": root, "myhostname": "mx.bench.test",
            "mydomain": "bench.test", "mydestination": "", "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4", "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "relayhost": f"[127.0.0.1]:{sink_port}", "smtp_dns_support_level": "disabled",
            "smtpd_milters": self.milter.postfix_address if self.milter else "",
            "milter_macro_daemon_name": self.daemon_name,
            "non_smtpd_milters": "", "milter_default_action": "tempfail",
            "alias_maps": "", "alias_database": "", "local_recipient_maps": "",
            "smtputf8_enable": "no", "biff": "no", "append_dot_mydomain": "no",
            "message_size_limit": "20480000", "smtpd_client_connection_count_limit": "0",
            "smtpd_client_connection_rate_limit": "0", "default_process_limit": "200",
            "in_flow_delay": "0", "default_destination_concurrency_limit": "64",
            "smtp_connection_cache_on_demand": "yes",
        }
        (root / "etc" / "main.cf").write_text(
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
        (root / "etc" / "master.cf").write_text("\n".join(services) + "\n")
        started = subprocess.run(on_servers([POSTFIX, "-c", str(root / "etc"), "start"]),
                                 capture_output=True, text=True, timeout=60, check=False)
        if started.returncode != 0:
            # postfix start tells a terminal only; its reasons are in the log.
            raise RuntimeError("postfix start failed:\n" + started.stdout + started.stderr +
                               self.log_tail())
        self.started = True
        wait_for_listener(self.smtp_port, "postfix", None, root / "postfix.log")

    def delivered(self):
        log_file = self.root / "postfix.log"
        if not log_file.exists():
            return 0
        return log_file.read_text(errors="replace").count("status=sent")

    def send(self, message_file, count, sessions):
        """smtp-source with count messages over sessions; seconds until all were delivered."""
        lf = self.root / "message.txt"
        lf.write_bytes(message_file.read_bytes().replace(b"\r\n", b"\n"))
        wanted = self.delivered() + count
        begin = time.monotonic()
        subprocess.run(on_clients([SMTP_SOURCE, "-m", str(count), "-s", str(sessions), "-F",
                                   str(lf), "-f", SENDER, "-t", "bob@receiver.example",
                                   f"127.0.0.1:{self.smtp_port}"]), check=True, timeout=600,
                       capture_output=True)
        deadline = time.monotonic() + 600
        while self.delivered() < wanted and time.monotonic() < deadline:
            time.sleep(0.01)
        elapsed = time.monotonic() - begin
        if self.delivered() < wanted:
            raise RuntimeError(f"only {self.delivered()} of {wanted} messages arrived; see "
                               f"{self.kept_log}")
        return elapsed

    def log_tail(self):
        log_file = self.root / "postfix.log"
        return log_file.read_text(errors="replace")[-3000:] if log_file.exists() else ""

    def stop(self):
        if self.started:
            pid_file = self.root / "queue" / "pid" / "master.pid"
            pid = int(pid_file.read_text().split()[0]) if pid_file.exists() else None
            subprocess.run([POSTFIX, "-c", str(self.root / "etc"), "stop"], capture_output=True,
                           timeout=60, check=False)
            deadline = time.monotonic() + WAIT
            while pid and time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            self.started = False
        stop_process(self.sink)
        if self.queue_mounted:
            subprocess.run(["umount", str(self.root / "queue")], check=False)
            self.queue_mounted = False
        if (self.root / "postfix.log").exists():
            shutil.copyfile(self.root / "postfix.log", self.kept_log)


def end_to_end(bench, count, sessions, rounds):
    """Messages per second through Postfix: no milter, cvdk-milter, OpenDKIM's; sign and verify,
    each the median of rounds runs taken in turns. smtp-source connects from 127.0.0.1, so each
    milter is told that 127.0.0.1 is internal for the signing rows and not for the verifying
    rows."""
    runs = {}
    for turn in range(rounds):
        for mode in ("sign", "verify"):
            message = bench.message_file(mode, "1k")
            for name in (None, "null", "null-noreply", "cvdk-milter", "opendkim"):
                milter = None
                postfix = None
                try:
                    if name:
                        internal = "127.0.0.1" if mode == "sign" else INTERNAL_CLIENT
                        milter = Milter(name, bench, internal).start()
                    postfix = Postfix(bench, milter,
                                      INTERNAL_DAEMON if mode == "sign" else OUTSIDE_DAEMON)
                    postfix.start()
                    postfix.send(message, max(20, count // 10), sessions)  # warm-up
                    cpu_before = cpu_seconds(milter.pid) if milter else 0
                    server_before = server_cpu_seconds()
                    elapsed = postfix.send(message, count, sessions)
                    server = server_cpu_seconds() - server_before
                    cpu = (cpu_seconds(milter.pid) - cpu_before) if milter else 0
                    runs.setdefault((mode, name or "none"), []).append(
                        {"mode": mode, "milter": name or "none", "per_second": count / elapsed,
                         "cpu_per_1000": 1000 * cpu / count,
                         "server_cpu_per_1000": 1000 * server / count})
                    log(f"  e2e round {turn + 1}: {mode} {name or 'none'}: "
                        f"{count / elapsed:.0f}/s")
                finally:
                    if postfix:
                        postfix.stop()
                    if milter:
                        milter.stop()
    rows = []
    for samples in runs.values():
        ranked = sorted(samples, key=lambda r: r["per_second"])
        rows.append(ranked[(len(ranked) - 1) // 2])
    return rows


def soak(bench, total):
    """total messages through one cvdk-milter at 32 sessions, signing and verifying 1 KB and
    100 KB messages in turn; its RSS after every twentieth of the run."""
    milter = Milter("cvdk-milter", bench).start()
    samples = []
    try:
        chunk = max(1, total // 20)
        sent = 0
        while sent < total:
            mode = "sign" if (sent // chunk) % 2 == 0 else "verify"
            files = [bench.message_file(mode, "1k"), bench.message_file(mode, "100k")]
            report, _ = bench.drive(milter, mode, files, 32, warmup=0, duration=0,
                                    minimum=chunk, maximum=chunk)
            sent += report["messages"]
            samples.append((sent, memory_kb(milter.pid, "VmRSS"), memory_kb(milter.pid, "VmHWM"),
                            report["per_second"]))
            log(f"  soak {sent}: RSS {samples[-1][1]} kB")
    finally:
        milter.stop()
    return samples


def wrong(result):
    """The wrong column: messages answered wrongly, "sig" where the added signature failed."""
    text = str(result["failures"] or "")
    return text + ("+sig" if text else "sig") if result.get("bad_signature") else text


def format_table(cells, engine, e2e, dns_cells, inet_cells=(), reuse_cells=(), arc_cells=()):
    lines = []
    by = {(c.milter, c.mode, c.size, c.sessions, c.selector): c.result for c in cells + dns_cells}
    rounds = max((len(c.samples) for c in cells), default=1)
    lines.append("Milters over the milter protocol, one message per connection, unix socket "
                 f"(x odk: cvdk-milter's rate / OpenDKIM's; the median of {rounds} rounds;")
    lines.append(f"CPU: the milter's, drv: the load driver's on its {len(CLIENT_CPUS.split(','))} "
                 "CPUs, seconds per 1,000 messages; wrong: messages answered without the "
                 "signature or dkim=pass wanted, sig: a signature dkimpy refused; in failures.log)")
    lines.append(f"{'op':6} {'size':5} {'sess':>4}  {'milter':14} {'msg/s':>8} {'x odk':>6} "
                 f"{'p50 ms':>8} {'p99 ms':>8} {'RSS MiB':>8} {'CPU s/1000':>10} {'drv':>6} "
                 f"{'wrong':>5}")
    for c in cells:
        r = c.result
        ratio = ""
        if c.milter == "cvdk-milter":
            peer = by.get(("opendkim", c.mode, c.size, c.sessions, c.selector))
            if peer:
                ratio = f"{r['per_second'] / peer['per_second']:.1f}"
        lines.append(f"{c.mode:6} {c.size:5} {c.sessions:>4}  {c.milter:14} "
                     f"{r['per_second']:>8.0f} {ratio:>6} {r['p50_us'] / 1000:>8.2f} "
                     f"{r['p99_us'] / 1000:>8.2f} {r['rss_kb'] / 1024:>8.1f} "
                     f"{r['cpu_per_1000']:>10.3f} {r['client_cpu_per_1000']:>6.3f} "
                     f"{wrong(r):>5}")
    if dns_cells:
        lines.append("")
        lines.append("Verify 1k through Unbound: cold (key record TTL 0, every lookup reaches NSD) "
                     "and warm (TTL 300, answered from the cache)")
        lines.append(f"{'cache':6} {'sess':>4}  {'milter':14} {'msg/s':>8} {'p50 ms':>8} "
                     f"{'p99 ms':>8} {'CPU s/1000':>10} {'misses/msg':>10} {'hits/msg':>9}")
        for c in dns_cells:
            r = c.result
            lines.append(f"{'cold' if c.selector == 'cold' else 'warm':6} {c.sessions:>4}  "
                         f"{c.milter:14} {r['per_second']:>8.0f} {r['p50_us'] / 1000:>8.2f} "
                         f"{r['p99_us'] / 1000:>8.2f} {r['cpu_per_1000']:>10.3f} "
                         f"{r['dns_misses']:>10.2f} {r['dns_hits']:>9.2f}")
    if inet_cells:
        lines.append("")
        lines.append("The same over TCP on loopback (inet: sockets) instead of a unix socket, 1k")
        lines.append(f"{'op':6} {'sess':>4}  {'milter':14} {'msg/s':>8} {'p50 ms':>8} "
                     f"{'p99 ms':>8} {'CPU s/1000':>10} {'drv':>6}")
        for c in inet_cells:
            r = c.result
            lines.append(f"{c.mode:6} {c.sessions:>4}  {c.milter:14} {r['per_second']:>8.0f} "
                         f"{r['p50_us'] / 1000:>8.2f} {r['p99_us'] / 1000:>8.2f} "
                         f"{r['cpu_per_1000']:>10.3f} {r['client_cpu_per_1000']:>6.3f}")
    if reuse_cells:
        lines.append("")
        lines.append("Many messages per connection: 100 on each milter connection of 32 sessions, "
                     "as SMTP sessions carrying many messages, 1k")
        lines.append(f"{'op':6} {'sess':>4}  {'milter':14} {'msg/s':>8} {'p50 ms':>8} "
                     f"{'p99 ms':>8} {'CPU s/1000':>10} {'drv':>6} {'wrong':>5}")
        for c in reuse_cells:
            r = c.result
            lines.append(f"{c.mode:6} {c.sessions:>4}  {c.milter:14} {r['per_second']:>8.0f} "
                         f"{r['p50_us'] / 1000:>8.2f} {r['p99_us'] / 1000:>8.2f} "
                         f"{r['cpu_per_1000']:>10.3f} {r['client_cpu_per_1000']:>6.3f} "
                         f"{wrong(r):>5}")
    if arc_cells:
        lines.append("")
        lines.append("ARC through cvdk-milter: seal, the signed message from a sealing client "
                     "(verified, then sealed: cv=none, the set checked by dkimpy on one")
        lines.append(f"message); arc, a message sealed by {ARC_HOPS} hops beforehand (each "
                     "reply must say arc=pass)")
        lines.append(f"{'op':6} {'size':5} {'sess':>4}  {'milter':14} {'msg/s':>8} "
                     f"{'p50 ms':>8} {'p99 ms':>8} {'RSS MiB':>8} {'CPU s/1000':>10} "
                     f"{'drv':>6} {'wrong':>5}")
        for c in arc_cells:
            r = c.result
            lines.append(f"{c.mode:6} {c.size:5} {c.sessions:>4}  {c.milter:14} "
                         f"{r['per_second']:>8.0f} {r['p50_us'] / 1000:>8.2f} "
                         f"{r['p99_us'] / 1000:>8.2f} {r['rss_kb'] / 1024:>8.1f} "
                         f"{r['cpu_per_1000']:>10.3f} {r['client_cpu_per_1000']:>6.3f} "
                         f"{wrong(r):>5}")
    ceiling = ceiling_lines(cells)
    if ceiling:
        lines += [""] + ceiling
    if engine:
        lines.append("")
        lines.append("The engine alone (DKIM_Sign / DKIM_Verify through the module, warm Unbound), "
                     "median ms: " + "  ".join(f"{mode} {size} {us / 1000:.3f}"
                                               for (mode, size), us in engine.items()))
    if e2e:
        lines.append("")
        lines.append("Postfix end to end: smtp-source -> smtpd (+ milter) -> smtp-sink, 1k, 32 "
                     "sessions, queue in memory, messages per second until all were delivered")
        for row in e2e:
            base = next(r for r in e2e if r["mode"] == row["mode"] and r["milter"] == "none")
            lines.append(f"  {row['mode']:6} {row['milter']:12} {row['per_second']:>8.0f}/s "
                         f"{row['per_second'] / base['per_second']:>6.2f} of no milter  "
                         f"milter CPU s/1000 {row['cpu_per_1000']:.3f}  "
                         f"all servers' CPU s/1000 {row['server_cpu_per_1000']:.3f}")
    return "\n".join(lines)


def ceiling_lines(cells):
    """Per row of the table, the do-nothing milters beside the fastest real one: how far the
    driver's ceiling lies above what the milters reach, and what the driver's own CPU per
    message would allow it."""
    client_cpus = len(CLIENT_CPUS.split(","))
    rows = {}
    for c in cells:
        rows.setdefault((c.mode, c.size, c.sessions), {})[c.milter] = c.result
    lines = ["The driver's ceiling: the do-nothing milter answering every step (null) and asking "
             "for no answer before the end of the message",
             "(null-noreply), each as a multiple (x) of the fastest real milter of its row; drv "
             f"limit: the rate the driver's CPU per message allows on its {client_cpus} CPUs",
             f"{'op':6} {'size':5} {'sess':>4}  {'fastest real':14} {'msg/s':>8}  "
             f"{'null':>8} {'x':>5} {'drv limit':>9}  {'null-noreply':>12} {'x':>5} "
             f"{'drv limit':>9}"]
    for (mode, size, sessions), by in rows.items():
        real = {name: r for name, r in by.items() if not name.startswith("null")}
        if not real or "null" not in by or "null-noreply" not in by:
            continue
        best = max(real, key=lambda name: real[name]["per_second"])
        top = real[best]["per_second"]
        parts = []
        for floor in (by["null"], by["null-noreply"]):
            limit = 1000 * client_cpus / max(floor["client_cpu_per_1000"], 1e-9)
            parts.append((floor["per_second"], floor["per_second"] / top, limit))
        (null, null_x, null_limit), (quiet, quiet_x, quiet_limit) = parts
        lines.append(f"{mode:6} {size:5} {sessions:>4}  {best:14} {top:>8.0f}  "
                     f"{null:>8.0f} {null_x:>5.1f} {null_limit:>9.0f}  "
                     f"{quiet:>12.0f} {quiet_x:>5.1f} {quiet_limit:>9.0f}")
    return lines if len(lines) > 3 else []


def format_goals(cells, engine, e2e):
    by = {(c.milter, c.mode, c.size, c.sessions): c.result for c in cells}
    lines = ["", "Goals"]
    for mode in ("sign", "verify"):
        ratios = []
        for size in SIZES:
            ours, peer = by.get(("cvdk-milter", mode, size, 32)), by.get(("opendkim", mode, size, 32))
            if ours and peer:
                ratios.append(f"{size} {ours['per_second'] / peer['per_second']:.1f}x")
        lines.append(f"  {mode} at 32 sessions, cvdk-milter / OpenDKIM msg/s (goal >= 3): "
                     + ", ".join(ratios))
    if engine:
        for mode in ("sign", "verify"):
            parts = []
            for size in SIZES:
                ours, floor = by.get(("cvdk-milter", mode, size, 1)), by.get(("null", mode, size, 1))
                if not ours or not floor:
                    continue
                budget = floor["p50_us"] + engine[(mode, size)]
                cpu_budget = floor["cpu_per_1000"] + engine[(mode, size)] / 1000
                parts.append(f"{size} {ours['p50_us'] / budget:.2f} latency, "
                             f"{ours['cpu_per_1000'] / cpu_budget:.2f} CPU")
            lines.append(f"  {mode} at 1 session, cvdk-milter / (do-nothing + engine) "
                         "(goal <= 1.3): " + "; ".join(parts))
    if e2e:
        for mode in ("sign", "verify"):
            base = next((r for r in e2e if r["mode"] == mode and r["milter"] == "none"), None)
            ours = next((r for r in e2e if r["mode"] == mode and r["milter"] == "cvdk-milter"), None)
            if base and ours:
                extra = ours["server_cpu_per_1000"] / base["server_cpu_per_1000"] - 1
                lines.append(f"  Postfix {mode}: cvdk-milter costs "
                             f"{100 * (1 - ours['per_second'] / base['per_second']):.1f} % of the "
                             f"no-milter rate (goal <= 10 %); the servers' CPU per message "
                             f"{100 * extra:+.1f} %")
    return "\n".join(lines)


def windows_table(bench, build_windows):
    """DKIM_Sign and DKIM_Verify per size through the Linux module and through the Windows DLL
    under Wine, from the same sources, in turns over three rounds (the median kept). Wine's CNG
    runs on GnuTLS and its DNS client on the host's resolver (here Unbound), so this says what
    the module costs under Wine, not on Windows."""
    linux = [str(bench.build / "bench" / "milter" / "engine_cost"), str(bench.work), "0.5"]
    wine = [str(build_windows / "wine-run"), str(build_windows / "engine_cost.exe"),
            "Z:" + str(bench.work), "0.5"]
    samples = {}
    for _ in range(3):
        for name, command in (("linux", linux), ("wine", wine)):
            out = subprocess.run(on_servers(command), env=dict(os.environ, CVDK_DNS="127.0.0.1"),
                                 capture_output=True, text=True, check=True, timeout=900).stdout
            for line in out.splitlines():
                mode, size, us = line.split()
                samples.setdefault((mode, size, name), []).append(float(us))
    lines = ["DKIM_Sign / DKIM_Verify through the module, median microseconds (of 3 rounds)",
             f"{'op':6} {'size':5} {'Linux .so':>10} {'Wine .dll':>10} {'Wine/Linux':>10}"]
    for mode in ("sign", "verify"):
        for size in SIZES:
            ours = statistics.median(samples[(mode, size, "linux")])
            theirs = statistics.median(samples[(mode, size, "wine")])
            lines.append(f"{mode:6} {size:5} {ours:>10.1f} {theirs:>10.1f} {theirs / ours:>10.2f}")
    return "\n".join(lines)


def missing_programs(bench):
    needed = {NSD: "nsd", UNBOUND: "unbound", UNBOUND_CONTROL: "unbound",
              str(bench.driver): "the load driver (built beside cvdk-milter, with libmilter-dev)",
              str(bench.build / "cvdk-milter"): "cvdk-milter (libmilter-dev)",
              str(bench.build / "cvdk"): "cvdk, which seals the validating cells' messages",
              OPENDKIM: "opendkim", DKIMPY_MILTER: "dkimpy-milter"}
    missing = [f"{path} ({what})" for path, what in needed.items() if not os.access(path, os.X_OK)]
    if importlib.util.find_spec("dkim") is None:
        missing.append("python3-dkim, which checks each signing cell's signature")
    return missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--smoke", action="store_true")
    mode.add_argument("--quick", action="store_true")
    mode.add_argument("--soak", type=int, default=0)
    mode.add_argument("--profile", action="store_true")
    mode.add_argument("--windows", metavar="BUILD_WINDOWS",
                      help="the engines through the Windows DLL under Wine beside Linux's")
    args = parser.parse_args()
    args.profile_dir = None
    bench = Bench(args)
    missing = missing_programs(bench)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        missing.insert(0, "root, for a private network namespace (unshare)")
    if missing:
        print("SKIPPED: missing " + "; ".join(missing))
        return SKIPPED if args.smoke else 1
    enter_namespace()
    try:
        bench.prepare()
        if args.soak:
            samples = soak(bench, args.soak)
            print(f"cvdk-milter, {args.soak} messages (sign and verify, 1k and 100k, 32 sessions)")
            print(f"{'messages':>9} {'RSS kB':>8} {'peak kB':>8} {'msg/s':>7}")
            for sent, rss, peak, rate in samples:
                print(f"{sent:>9} {rss:>8} {peak:>8} {rate:>7.0f}")
            settled = samples[2:]
            if len(settled) >= 2:
                # A trend, not the last sample against the first: glibc's per-thread arenas make
                # RSS wander by a few per cent from one sample to the next.
                xs = [sent for sent, _, _, _ in settled]
                ys = [rss for _, rss, _, _ in settled]
                slope = statistics.linear_regression(xs, ys).slope
                print(f"after the first tenth: RSS {min(ys)} to {max(ys)} kB, least-squares "
                      f"trend {slope * 10000:+.0f} kB per 10,000 messages")
            return 0
        if args.windows:
            print(windows_table(bench, pathlib.Path(args.windows).resolve()))
            return 0
        if args.profile:
            args.profile_dir = bench.work / "profiles"
            args.profile_dir.mkdir()
            for mode, size, sessions in [("sign", "1k", 32), ("verify", "1k", 32),
                                         ("sign", "1m", 32), ("verify", "1m", 32),
                                         ("verify", "1k", 1), ("sign", "100k", 8)]:
                bench.measure(Cell("cvdk-milter", mode, size, sessions))
            print(f"profiles in {args.profile_dir}")
            return 0
        if args.smoke:
            # Every milter signs and verifies a few messages of each size; every reply checked,
            # and one signature of each signing cell. The 1 KB messages share connections, three
            # to one, the 1 MB ones have one each; null-noreply has every step before the end of
            # the message sent without a wait for its answer.
            cells = [Cell(name, m, size, 2, per_connection=3 if size == "1k" else 1)
                     for m in ("sign", "verify") for size in ("1k", "1m")
                     for name in MILTERS]
            # And cvdk-milter sealing a few 1 KB messages (one set checked by dkimpy) and
            # validating a few sealed by three hops.
            arc_cells = [Cell("cvdk-milter", m, "1k", 2, per_connection=3)
                         for m in ("seal", "arc")]
            for cell in cells + arc_cells:
                bench.measure(cell)
            bench.check_catches_a_missing_field()
            print(format_table(cells, None, None, [], arc_cells=arc_cells))
            print("bench-milter smoke: every milter answered every message as expected")
            return 0
        engine = bench.engine_costs()
        cells = bench.table_cells(MILTERS)
        dns_cells = bench.dns_cells(MILTERS[:3])
        inet_cells = bench.transport_cells(["cvdk-milter", "opendkim", "null"])
        reuse_cells = bench.reuse_cells(["cvdk-milter", "opendkim", "null", "null-noreply"])
        arc_cells = bench.arc_cells()
        every = cells + dns_cells + inet_cells + reuse_cells + arc_cells
        for turn in range(bench.rounds):
            for at, cell in enumerate(every):
                bench.measure(cell)
                log(f"  round {turn + 1}/{bench.rounds} [{at + 1}/{len(every)}] {cell.mode} "
                    f"{cell.size} {cell.sessions} {cell.milter} {cell.selector} "
                    f"{cell.transport} x{cell.per_connection}: "
                    f"{cell.samples[-1]['per_second']:.0f}/s")
        e2e = []
        if all(os.access(p, os.X_OK) for p in (POSTFIX, SMTP_SOURCE, SMTP_SINK)):
            e2e = end_to_end(bench, 500 if args.quick else 5000, 32, bench.rounds)
        print(format_table(cells, engine, e2e, dns_cells, inet_cells, reuse_cells, arc_cells))
        print(format_goals(cells, engine, e2e))
    finally:
        bench.dns.stop()
        if bench.run:
            bench.run.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
