"""packaged_milter.py -- the installed cvdk-milter package run as its unit and its init script
say, behind a Postfix with Debian's own master.cf.

Run by scripts/install-check as root once the packages are installed. Without systemd as the
init system here, the unit file is read and followed by hand: its environment file read, its
runtime directory made as systemd makes it, ExecStartPre and ExecStart run as written with the
packaged /etc/cvdk-milter.conf, ExecReload reloads it, KillSignal stops it. Then the package's
/etc/init.d/cvdk-milter runs the milter: start, status, reload, stop, status again. Both times a
private Postfix reaches the packaged socket in /var/spool/postfix/cvdk-milter: its master.cf is
Debian's (smtpd, cleanup and the others chrooted in the queue directory), its chroot is made by
Debian's own configure-instance.sh, and the package's socket folder is mounted into that queue
directory where /var/spool/postfix/cvdk-milter lies for Debian's Postfix, so that smtpd reaches
it as unix:cvdk-milter/milter.sock from inside its chroot. The mail that arrives carries the
milter's verdict, or its signature, which dkimpy verifies.

  packaged_milter.py SOURCE_TREE
Exits 0 when every check holds, 1 otherwise (77: skipped, Postfix cannot run here).
"""
import grp
import os
import pathlib
import pwd
import re
import shlex
import signal
import socket
import stat
import subprocess
import sys
import time

SOURCE = pathlib.Path(sys.argv[1]).resolve()
sys.path.insert(0, str(SOURCE / "tests" / "integration" / "milter"))
import postfix_harness as harness  # noqa: E402  (the path above first)

UNIT = pathlib.Path("/lib/systemd/system/cvdk-milter.service")
INIT = "/etc/init.d/cvdk-milter"
CONFIG = pathlib.Path("/etc/cvdk-milter.conf")
DEFAULTS = pathlib.Path("/etc/default/cvdk-milter")
SPOOL = pathlib.Path("/var/spool/postfix/cvdk-milter")
RUNTIME = pathlib.Path("/run/cvdk-milter")
# What a chrooted smtpd and cleanup name in smtpd_milters, from inside the queue directory.
POSTFIX_MILTER = "unix:cvdk-milter/milter.sock"
# Debian's master.cf as the postfix package installs it; /etc/postfix/master.cf may be edited.
MASTER_CF = [pathlib.Path("/usr/share/postfix/master.cf.dist"),
             pathlib.Path("/etc/postfix/master.cf")]
CONFIGURE_INSTANCE = "/usr/lib/postfix/configure-instance.sh"
OUTSIDE = "127.0.0.2"  # not "internal" in the packaged configuration: its mail is verified
INSIDE = "127.0.0.1"  # internal: its mail is signed once a key is listed
WAIT = harness.WAIT


def unit_settings(path):
    """The [Service] settings of a unit file as {name: value}, the last one given counting."""
    settings = {}
    section = ""
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            name, _, value = line.partition("=")
            settings[name.strip()] = value.strip()
    return settings


def environment_file(path):
    """NAME=VALUE lines of an environment file, as systemd's EnvironmentFile reads them."""
    values = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            name, _, value = line.partition("=")
            values[name.strip()] = value.strip().strip('"')
    return values


def config_value(name):
    for line in CONFIG.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) == 2 and words[0] == name:
            return words[1]
    return None


def process_user(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("Uid:"):
                return pwd.getpwuid(int(line.split()[1])).pw_name
    except FileNotFoundError:
        pass
    return None


def mount_point(path):
    """Whether a mount lies at path, by /proc/self/mountinfo (octal escapes for blanks)."""
    with open("/proc/self/mountinfo") as mounts:
        points = [re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)),
                         line.split()[4]) for line in mounts]
    return str(path) in points


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def connects_as(user, path):
    """Whether user may connect to the unix socket at path (a child that takes the user asks)."""
    entry = pwd.getpwnam(user)
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(path)
            os._exit(0)
        except OSError:
            os._exit(1)
    return os.waitpid(child, 0)[1] == 0


def init_script(action):
    """Runs the init script as an administrator would; returns (status, output)."""
    ran = subprocess.run([INIT, action], capture_output=True, timeout=WAIT * 4, check=False,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    return ran.returncode, (ran.stdout + ran.stderr).decode(errors="replace").strip()


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what, detail=""):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            if detail:
                print(detail)
            self.failures.append(what)


def example_message(marker):
    """The example message with marker in its Message-ID, CR LF line ends."""
    return (SOURCE / "examples" / "message.eml").read_bytes().replace(
        b"Message-ID: <", b"Message-ID: <" + marker)


def signed_message(work, marker):
    """The example message, signed by the packaged cvdk with the example key; bare LF line
    ends, as swaks takes it."""
    message = work / "message.eml"
    message.write_bytes(example_message(marker))
    subprocess.run(["/usr/bin/cvdk", "sign", str(message), "--domain", "example.com",
                    "--selector", "demo", "--key", str(SOURCE / "examples/keys/demo.private"),
                    "--header-canon", "relaxed", "--body-canon", "relaxed"],
                   check=True, capture_output=True, timeout=WAIT)
    return message.read_bytes().replace(b"\r\n", b"\n")


def example_record():
    """The TXT record of demo._domainkey.example.com in the example zone, its strings joined."""
    zone = (SOURCE / "examples" / "example.zone").read_text()
    entry = re.search(r"^demo\._domainkey\s+IN\s+TXT\s+\(([^)]*)\)", zone, re.M)
    return "".join(re.findall(r'"([^"]*)"', entry.group(1))).encode()


def dkimpy_verifies(delivered):
    """dkimpy's verdict on the delivered message, with the example zone's record as DNS."""
    import dkim
    record = example_record()

    def lookup(name, timeout=5):
        return record if name in (b"demo._domainkey.example.com.", "demo._domainkey.example.com.") \
            else None
    return dkim.verify(delivered, dnsfunc=lookup)


class DebianPostfix:
    """A private Postfix with Debian's master.cf (its smtpd listener on a loopback port), whose
    chroot Debian's configure-instance.sh prepares, with the package's socket folder mounted at
    cvdk-milter in its queue directory as it lies in /var/spool/postfix."""

    def __init__(self, servers):
        self.servers = servers
        self.queue = servers.root / "queue"
        self.mounted = None
        self.port = None

    def master_cf(self, port):
        source = next((path for path in MASTER_CF if path.exists()), None)
        if source is None:
            raise RuntimeError("no master.cf of the postfix package")
        lines = source.read_text().splitlines()
        smtpd = [at for at, line in enumerate(lines) if re.match(r"smtp\s+inet\s", line)]
        if len(smtpd) != 1:
            raise RuntimeError(f"{source} has no single 'smtp inet' service")
        columns = lines[smtpd[0]].split()
        # The listener moves to a loopback port; the chroot column stays as Debian ships it.
        lines[smtpd[0]] = " ".join([f"127.0.0.1:{port}"] + columns[1:])
        return source, columns[4], "\n".join(lines) + "\n"

    def start(self):
        servers = self.servers
        servers.postfix_dir.mkdir()
        self.queue.mkdir(mode=0o755)
        (servers.root / "data").mkdir(mode=0o700)
        owner = pwd.getpwnam("postfix")
        os.chown(servers.root / "data", owner.pw_uid, owner.pw_gid)
        main_cf = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": servers.root / "data",
            "maillog_file": servers.root / "postfix.log",
            "maillog_file_prefixes": servers.root,
            "myhostname": harness.AUTHSERV_ID,
            "mydomain": "test.internal",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "relayhost": f"[127.0.0.1]:{servers.sink.server_address[1]}",
            "smtp_dns_support_level": "disabled",
            # As the README tells the administrator to set them.
            "smtpd_milters": POSTFIX_MILTER,
            "non_smtpd_milters": "$smtpd_milters",
            "milter_default_action": "tempfail",
            "alias_maps": "", "alias_database": "", "local_recipient_maps": "",
            "smtputf8_enable": "no", "biff": "no", "append_dot_mydomain": "no",
        }
        (servers.postfix_dir / "main.cf").write_text(
            "".join(f"{name} = {value}\n" for name, value in main_cf.items()))
        self.port = harness.free_port()
        source, chroot, master_cf = self.master_cf(self.port)
        (servers.postfix_dir / "master.cf").write_text(master_cf)
        environment = dict(os.environ, MAIL_CONFIG=str(servers.postfix_dir))
        prepared = subprocess.run([CONFIGURE_INSTANCE, "-"], env=environment, cwd="/",
                                  capture_output=True, timeout=60, check=False)
        if prepared.returncode != 0:
            raise RuntimeError("configure-instance.sh failed: " +
                               (prepared.stdout + prepared.stderr).decode(errors="replace"))
        (self.queue / "cvdk-milter").mkdir()
        mounted = subprocess.run(["mount", "--bind", str(SPOOL), str(self.queue / "cvdk-milter")],
                                 capture_output=True, timeout=WAIT, check=False)
        if mounted.returncode != 0:
            harness.skip("cannot mount the socket folder into the private queue: " +
                         mounted.stderr.decode(errors="replace").strip())
        self.mounted = self.queue / "cvdk-milter"
        if not mount_point(self.mounted):
            raise RuntimeError(f"mount --bind left no mount at {self.mounted}")
        started = subprocess.run(["/usr/sbin/postfix", "-c", str(servers.postfix_dir), "start"],
                                 capture_output=True, timeout=60, check=False)
        if started.returncode != 0:
            raise RuntimeError("postfix start failed:\n" +
                               (started.stdout + started.stderr).decode(errors="replace") +
                               servers.postfix_log()[-4000:])
        servers.postfix_started = True
        harness.wait_for_listener(self.port, "postfix", servers.root / "postfix.log")
        return source, chroot

    def submit(self, message, sender):
        """Hands message (LF line ends) to Postfix's sendmail: pickup and cleanup, whose
        milters are non_smtpd_milters."""
        ran = subprocess.run(["/usr/sbin/sendmail", "-C", str(self.servers.postfix_dir), "-f",
                              sender, "rcpt@remote.test"], input=message, capture_output=True,
                             timeout=WAIT, check=False)
        return ran.returncode, (ran.stdout + ran.stderr).decode(errors="replace")

    def stop(self):
        """Stops Postfix and takes the mount away; raises while the folder is still mounted, so
        that the run folder's removal never reaches into the package's folder."""
        self.servers.stop_postfix()
        if self.mounted:
            # os.path.ismount cannot tell a bind mount from the same file system: the kernel's
            # list of mounts says it.
            for command in (["umount", str(self.mounted)], ["umount", "-l", str(self.mounted)]):
                if not mount_point(self.mounted):
                    break
                subprocess.run(command, capture_output=True, timeout=WAIT, check=False)
            if mount_point(self.mounted):
                raise RuntimeError(f"{self.mounted} stays mounted; the run folder is left")
            self.mounted = None


def expect_verified(checks, servers, port, round_):
    """Mail from outside, signed by cvdk with the example key, arrives marked dkim=pass."""
    marker = f"verified-{round_.replace(' ', '-')}".encode()
    status, report = servers.send(signed_message(servers.root, marker), OUTSIDE, port)
    checks.expect(status == 0, f"Postfix takes mail from outside ({round_})", report)
    results = harness.results_of(servers.sink.find(marker))
    checks.expect(len(results) == 1 and b"dkim=pass" in results[0] and
                  b"header.d=example.com header.s=demo" in results[0],
                  f"the packaged milter marks it dkim=pass ({round_}): {results}")


def expect_internal(checks, servers, port, round_, signed):
    """Mail from an internal client arrives signed by the milter (which dkimpy verifies) or,
    without a key for its domain, unsigned."""
    marker = f"internal-{round_.replace(' ', '-')}".encode()
    sent = example_message(marker).replace(b"\r\n", b"\n")
    status, report = servers.send(sent, INSIDE, port, sender="alice@example.com")
    checks.expect(status == 0, f"Postfix takes internal mail ({round_})", report)
    got = servers.sink.find(marker)
    signatures = harness.signatures_of(got)
    if not signed:
        checks.expect(signatures == [], f"without a key it arrives unsigned ({round_})",
                      got.decode(errors="replace"))
        return
    checks.expect(len(signatures) == 1 and harness.tag(signatures[0], b"d") == b"example.com" and
                  harness.tag(signatures[0], b"s") == b"demo",
                  f"it arrives signed d=example.com s=demo ({round_}): {signatures}")
    checks.expect(dkimpy_verifies(got), f"dkimpy verifies the milter's signature ({round_})",
                  got.decode(errors="replace")[:3000])


def run_unit(checks, servers, postfix, service):
    """The unit's command lines as systemd would run them; returns None when it ran, or the
    process that still runs."""
    for name in ("ExecStartPre", "ExecStart", "ExecReload", "RuntimeDirectory", "EnvironmentFile"):
        checks.expect(bool(service.get(name)), f"the unit sets {name}: {service.get(name)}")
    if checks.failures:
        return None
    runtime = pathlib.Path("/run") / service["RuntimeDirectory"]
    checks.expect(runtime == RUNTIME and
                  pathlib.Path(config_value("pidfile")).parent == runtime,
                  f"the packaged pid file {config_value('pidfile')} lies in the unit's runtime "
                  f"directory {runtime}")
    # As systemd does before ExecStartPre: the environment file (optional with its "-"), the
    # runtime directory owned by the unit's user (root, as it names none), with its mode.
    environment = dict(os.environ)
    environment.update(environment_file(pathlib.Path(service["EnvironmentFile"].lstrip("-"))))
    runtime.mkdir(mode=int(service.get("RuntimeDirectoryMode", "0755"), 8), exist_ok=True)
    os.chmod(runtime, int(service.get("RuntimeDirectoryMode", "0755"), 8))
    check = subprocess.run(shlex.split(service["ExecStartPre"]), env=environment,
                           capture_output=True, timeout=WAIT, check=False)
    checks.expect(check.returncode == 0, f"ExecStartPre passes: {service['ExecStartPre']}",
                  (check.stdout + check.stderr).decode(errors="replace"))
    socket_path = config_value("socket").removeprefix("unix:")
    log = servers.root / "unit-milter.log"
    with open(log, "wb") as output:
        milter = subprocess.Popen(shlex.split(service["ExecStart"]), env=environment,
                                  stdout=output, stderr=subprocess.STDOUT)
    try:
        harness.wait_until(lambda: process_user(milter.pid) == "cvdk-milter" or
                           milter.poll() is not None, "the milter did not become cvdk-milter", log)
        checks.expect(milter.poll() is None, f"ExecStart runs: {service['ExecStart']}",
                      log.read_text(errors="replace"))
        checks.expect(os.path.exists(socket_path), f"the unit's milter listens on {socket_path}")
        for round_ in ("unit", "unit after ExecReload"):
            expect_verified(checks, servers, postfix.port, round_)
            if round_ == "unit":
                reload = service["ExecReload"].replace("$MAINPID", str(milter.pid))
                subprocess.run(shlex.split(reload), check=True, timeout=WAIT)
                time.sleep(0.5)  # the reload runs on a thread of its own
                checks.expect(milter.poll() is None, f"ExecReload keeps it running: {reload}")
    finally:
        if milter.poll() is None:
            milter.send_signal(getattr(signal, service.get("KillSignal", "SIGTERM")))
            try:
                stopped = milter.wait(timeout=WAIT * 2)
                checks.expect(stopped == 0,
                              f"{service.get('KillSignal')} stops it: status {stopped}")
            except subprocess.TimeoutExpired:
                milter.kill()
                milter.wait()
                checks.expect(False, "the milter stops on its KillSignal")
        # systemd removes the runtime directory when the service stops.
        if runtime.exists():
            for entry in runtime.iterdir():
                entry.unlink()
            runtime.rmdir()
        if checks.failures:
            print("--- the unit's milter ---\n" + log.read_text(errors="replace")[-3000:])


# The milters the init script started, so that none outlives the check when a step fails.
STARTED = set()


def end_started():
    """Ends, by PID, each milter of STARTED that still runs the packaged program."""
    for pid in STARTED:
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith("/usr/sbin/cvdk-milter"):
                os.kill(pid, signal.SIGTERM)
        except (FileNotFoundError, ProcessLookupError):
            continue
        deadline = time.monotonic() + WAIT * 2
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)


def run_init_script(checks, servers, postfix):
    """start, status, mail, reload with a key listed, mail, restart, stop, status."""
    status, said = init_script("start")
    checks.expect(status == 0, f"{INIT} start: {said}")
    status, said = init_script("start")
    checks.expect(status == 0, f"{INIT} start once more leaves the running one: {said}")
    status, said = init_script("status")
    checks.expect(status == 0 and "is running" in said, f"{INIT} status: {status}, {said}")
    pidfile = pathlib.Path(config_value("pidfile"))
    pid = int(pidfile.read_text().split()[0]) if pidfile.exists() else 0
    STARTED.add(pid)
    checks.expect(pid > 0 and process_user(pid) == "cvdk-milter" and
                  os.readlink(f"/proc/{pid}/exe") == "/usr/sbin/cvdk-milter",
                  f"{pidfile} names /usr/sbin/cvdk-milter running as cvdk-milter (pid {pid})")
    mode = stat.S_IMODE(os.stat(RUNTIME).st_mode) if RUNTIME.exists() else None
    checks.expect(mode == 0o755 and os.stat(RUNTIME).st_uid == 0,
                  f"{RUNTIME} made as the unit makes it: root's, mode {mode and oct(mode)}")
    socket_path = config_value("socket").removeprefix("unix:")
    status_ = os.stat(socket_path)
    checks.expect(stat.S_ISSOCK(status_.st_mode) and stat.S_IMODE(status_.st_mode) == 0o660 and
                  grp.getgrgid(status_.st_gid).gr_name == "postfix",
                  f"{socket_path}: a socket of mode 0660 for the group postfix")
    checks.expect(connects_as("postfix", socket_path), "the postfix user can connect to it")
    checks.expect(not connects_as("nobody", socket_path),
                  "another user (nobody) cannot connect to it")

    expect_verified(checks, servers, postfix.port, "init script")
    expect_internal(checks, servers, postfix.port, "before a key is listed", signed=False)

    # The administrator lists a key and reloads, as the README shows.
    key = servers.private_key("demo.pem", owner="cvdk-milter",
                              source=SOURCE / "examples" / "keys" / "demo.private")
    with open(CONFIG, "a") as config:
        config.write(f"key example.com demo {key}\n")
    status, said = init_script("reload")
    checks.expect(status == 0, f"{INIT} reload: {said}")
    time.sleep(0.5)  # the reload runs on a thread of its own
    checks.expect(alive(pid) and int(pidfile.read_text().split()[0]) == pid,
                  "the reload keeps the same process")
    expect_internal(checks, servers, postfix.port, "after the reload", signed=True)
    # Mail handed to sendmail reaches the milter through cleanup (non_smtpd_milters).
    marker = b"submitted-locally"
    status, report = postfix.submit(example_message(marker).replace(b"\r\n", b"\n"),
                                    "alice@example.com")
    checks.expect(status == 0, "sendmail takes a local message", report)
    got = servers.sink.find(marker)
    signatures = harness.signatures_of(got)
    checks.expect(len(signatures) == 1 and dkimpy_verifies(got),
                  f"mail from sendmail arrives signed, and dkimpy verifies it: {signatures}")

    # A configuration that does not load: reload says why and keeps the milter as it was.
    saved = CONFIG.read_text()
    CONFIG.write_text(saved + "no-such-setting yes\n")
    status, said = init_script("reload")
    checks.expect(status != 0 and "no-such-setting" in said and alive(pid),
                  f"{INIT} reload refuses a file that does not load, the milter runs on: "
                  f"{status}, {said}")
    CONFIG.write_text(saved)

    # A pidfile setting changed takes effect with the restart, which still finds the running
    # milter by the pid file it was started with.
    moved = RUNTIME / "moved.pid"
    CONFIG.write_text(saved.replace(f"pidfile {pidfile}", f"pidfile {moved}"))
    checks.expect(config_value("pidfile") == str(moved), f"the pidfile setting is now {moved}")
    status, said = init_script("restart")
    new_pid = int(moved.read_text().split()[0]) if moved.exists() else 0
    checks.expect(status == 0 and new_pid not in (0, pid) and not alive(pid) and alive(new_pid),
                  f"{INIT} restart after the pidfile setting changed: the milter {pid} ended, "
                  f"{new_pid} runs: {said}")
    STARTED.add(new_pid)
    pid, pidfile = new_pid, moved
    expect_internal(checks, servers, postfix.port, "after the restart", signed=True)

    status, said = init_script("stop")
    checks.expect(status == 0, f"{INIT} stop: {said}")
    checks.expect(not alive(pid), f"the milter (pid {pid}) has ended")
    status, said = init_script("status")
    checks.expect(status == 3 and "not running" in said,
                  f"{INIT} status after stop: {status}, {said}")
    checks.expect(not pidfile.exists() and not RUNTIME.exists() and not os.path.exists(socket_path),
                  f"no pid file, runtime folder or socket is left: {pidfile}, {RUNTIME}, "
                  f"{socket_path}")
    status, said = init_script("stop")
    checks.expect(status == 0, f"{INIT} stop of a stopped milter: {said}")


def main():
    harness.skip_unless_postfix_runs()
    checks = Checks()

    # What the package made: the socket's folder in Postfix's spool.
    folder = os.stat(SPOOL) if SPOOL.is_dir() else None
    checks.expect(folder is not None and pwd.getpwuid(folder.st_uid).pw_name == "cvdk-milter" and
                  grp.getgrgid(folder.st_gid).gr_name == "postfix" and
                  stat.S_IMODE(folder.st_mode) == 0o750,
                  f"{SPOOL}: the package's folder, owner cvdk-milter, group postfix, mode 0750")
    checks.expect(config_value("socket") == f"unix:{SPOOL}/milter.sock",
                  f"the packaged socket is in that folder: {config_value('socket')}")
    if checks.failures:
        return 1
    # The postinst started the milter only where the policy of invoke-rc.d allows it (a
    # container's policy-rc.d says no); either way it starts from here on stopped.
    policy = subprocess.run(["/usr/sbin/invoke-rc.d", "--query", "cvdk-milter", "start"],
                            capture_output=True, timeout=WAIT, check=False).returncode
    status, said = init_script("status")
    if policy == 104:  # the action is allowed
        checks.expect(status == 0, f"started on installation: {said}")
        init_script("stop")
    else:
        checks.expect(status == 3, f"not started on installation, as invoke-rc.d's policy "
                      f"says ({policy}): {said}")

    servers = harness.Servers(milter_bin=None, keys_dir=None)
    postfix = DebianPostfix(servers)
    saved_defaults = DEFAULTS.read_text()
    saved_config = CONFIG.read_text()
    try:
        # The milter reads the zone as its system user, who may not reach the source tree (a
        # home folder of mode 0700): a copy in the servers' run folder, which every user may.
        # The administrator's place for it is the environment file both starters read.
        zone = servers.run.copy(SOURCE / "examples" / "example.zone")
        DEFAULTS.write_text(saved_defaults + f"CVDK_DNS=zone:{zone}\n"
                            "CVDK_REGISTRY_FILE=/nonexistent/registry.reg\n")
        source, chroot = postfix.start()
        checks.expect(chroot == "y", f"Postfix runs {source} with smtpd chrooted (column {chroot})")
        run_unit(checks, servers, postfix, unit_settings(UNIT))
        run_init_script(checks, servers, postfix)
    except Exception as error:
        checks.failures.append(repr(error))
        print(f"FAILED  {error!r}")
    finally:
        if init_script("status")[0] == 0:
            init_script("stop")
        end_started()
        DEFAULTS.write_text(saved_defaults)
        CONFIG.write_text(saved_config)
        if checks.failures:
            print("--- postfix log ---\n" + servers.postfix_log()[-4000:])
        try:
            postfix.stop()
            servers.stop()
        except Exception as error:
            checks.failures.append(repr(error))
            print(f"FAILED  {error!r}")
    print(f"{len(checks.failures)} failed" if checks.failures else "all passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
