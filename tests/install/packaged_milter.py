"""packaged_milter.py -- the installed cvdk-milter package as systemd would run it, behind Postfix.

Run by scripts/install-check as root once the packages are installed. Without systemd as the
init system here, the unit file is read and followed by hand: its runtime directory is made as
systemd makes it, ExecStartPre and ExecStart run as written with the packaged
/etc/cvdk-milter.conf, ExecReload reloads it, KillSignal stops it. A private Postfix (the one of
the Postfix end-to-end tests) then reaches the milter over its unix socket, its smtpd running as
the postfix user, and the message that arrives carries the milter's result.

  packaged_milter.py SOURCE_TREE
Exits 0 when every check holds, 1 otherwise (77: skipped, Postfix cannot run here).
"""
import grp
import os
import pathlib
import pwd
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
CONFIG = pathlib.Path("/etc/cvdk-milter.conf")
OUTSIDE = "127.0.0.2"  # not "internal" in the packaged configuration: its mail is verified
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


def config_value(name):
    for line in CONFIG.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) == 2 and words[0] == name:
            return words[1]
    return None


def process_user(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            return pwd.getpwuid(int(line.split()[1])).pw_name
    return None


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


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what, detail=""):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            if detail:
                print(detail)
            self.failures.append(what)


def signed_message(work, marker):
    """The example message with marker in its Message-ID, signed by the packaged cvdk with the
    example key; bare LF line ends, as swaks takes it."""
    message = work / "message.eml"
    message.write_bytes((SOURCE / "examples" / "message.eml").read_bytes().replace(
        b"Message-ID: <", b"Message-ID: <" + marker))
    subprocess.run(["/usr/bin/cvdk", "sign", str(message), "--domain", "example.com",
                    "--selector", "demo", "--key", str(SOURCE / "examples/keys/demo.private"),
                    "--header-canon", "relaxed", "--body-canon", "relaxed"],
                   check=True, capture_output=True, timeout=WAIT)
    return message.read_bytes().replace(b"\r\n", b"\n")


def main():
    harness.skip_unless_postfix_runs()
    checks = Checks()
    service = unit_settings(UNIT)
    for name in ("ExecStartPre", "ExecStart", "ExecReload", "RuntimeDirectory"):
        checks.expect(bool(service.get(name)), f"the unit sets {name}: {service.get(name)}")
    if checks.failures:
        return 1
    socket_path = config_value("socket").removeprefix("unix:")
    runtime = pathlib.Path("/run") / service["RuntimeDirectory"]
    checks.expect(pathlib.Path(socket_path).parent == runtime,
                  f"the packaged socket {socket_path} lies in the unit's runtime directory")

    servers = harness.Servers(milter_bin=None, keys_dir=None)
    milter = None
    made_runtime = not runtime.exists()
    try:
        # As systemd does before ExecStartPre: the runtime directory, owned by the unit's user
        # (root, as the unit names none), with its mode.
        runtime.mkdir(mode=int(service.get("RuntimeDirectoryMode", "0755"), 8), exist_ok=True)
        os.chmod(runtime, int(service.get("RuntimeDirectoryMode", "0755"), 8))
        # The milter reads the zone as its system user, who may not reach the source tree (a
        # home folder of mode 0700): a copy in the servers' run folder, which every user may.
        zone = servers.run.copy(SOURCE / "examples" / "example.zone")
        environment = dict(os.environ, CVDK_DNS=f"zone:{zone}",
                           CVDK_REGISTRY_FILE="/nonexistent/registry.reg")
        check = subprocess.run(shlex.split(service["ExecStartPre"]), env=environment,
                               capture_output=True, timeout=WAIT, check=False)
        checks.expect(check.returncode == 0, f"ExecStartPre passes: {service['ExecStartPre']}",
                      (check.stdout + check.stderr).decode(errors="replace"))
        log = servers.root / "milter.log"
        with open(log, "wb") as output:
            milter = subprocess.Popen(shlex.split(service["ExecStart"]), env=environment,
                                      stdout=output, stderr=subprocess.STDOUT)
        harness.wait_until(lambda: os.path.exists(socket_path) or milter.poll() is not None,
                           f"the milter made no socket at {socket_path}", log)
        checks.expect(milter.poll() is None, f"ExecStart runs: {service['ExecStart']}",
                      log.read_text(errors="replace"))
        harness.wait_until(lambda: process_user(milter.pid) == "cvdk-milter",
                           "the milter did not become cvdk-milter", log)
        status = os.stat(socket_path)
        checks.expect(stat.S_ISSOCK(status.st_mode) and stat.S_IMODE(status.st_mode) == 0o660 and
                      grp.getgrgid(status.st_gid).gr_name == "postfix",
                      f"{socket_path}: a socket of mode 0660 for the group postfix")
        checks.expect(process_user(milter.pid) == "cvdk-milter",
                      "the milter runs as the system user cvdk-milter")
        checks.expect(not connects_as("nobody", socket_path),
                      "another user (nobody) cannot connect to the socket")

        port, = servers.start_postfix([f"unix:{socket_path}"])
        for round_ in ("first", "after ExecReload"):
            marker = f"packaged-{round_.replace(' ', '-')}".encode()
            status_, report = servers.send(signed_message(servers.root, marker), OUTSIDE, port)
            checks.expect(status_ == 0, f"Postfix takes the message ({round_})", report)
            got = servers.sink.find(marker)
            results = harness.results_of(got)
            checks.expect(len(results) == 1 and b"dkim=pass" in results[0] and
                          b"header.d=example.com header.s=demo" in results[0],
                          f"the packaged milter marks it dkim=pass ({round_}): {results}")
            if round_ == "first":
                reload = service["ExecReload"].replace("$MAINPID", str(milter.pid))
                subprocess.run(shlex.split(reload), check=True, timeout=WAIT)
                time.sleep(0.5)  # the reload runs on a thread of its own
                checks.expect(milter.poll() is None, f"ExecReload keeps it running: {reload}")
    except Exception as error:
        checks.failures.append(repr(error))
        print(f"FAILED  {error!r}")
    finally:
        if milter and milter.poll() is None:
            milter.send_signal(getattr(signal, service.get("KillSignal", "SIGTERM")))
            try:
                stopped = milter.wait(timeout=WAIT)
                checks.expect(stopped == 0, f"{service.get('KillSignal')} stops it: status {stopped}")
            except subprocess.TimeoutExpired:
                milter.kill()
                milter.wait()
                checks.expect(False, "the milter stops on its KillSignal")
        if checks.failures:
            print("--- milter output ---")
            print((servers.root / "milter.log").read_text(errors="replace")[-3000:]
                  if (servers.root / "milter.log").exists() else "")
            print("--- postfix log ---\n" + servers.postfix_log()[-3000:])
        servers.stop()
        # systemd removes the runtime directory when the service stops.
        if made_runtime and runtime.exists():
            for entry in runtime.iterdir():
                entry.unlink()
            runtime.rmdir()
    print(f"{len(checks.failures)} failed" if checks.failures else "all passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
