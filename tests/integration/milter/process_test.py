#!/usr/bin/python3
"""process_test.py -- cvdk-milter's process as an administrator meets it: the start in the
background reports how it ended, a second milter leaves a running one alone, a stop removes only
its own socket and pid file and comes at once, and the restart window is measured.

As root the milters run as nobody (libmilter itself then removes the socket file at the stop);
otherwise as the user running the test.
"""
import os
import pathlib
import pwd
import signal
import socket
import subprocess
import sys
import time

from milter_session import RunFolder, free_port

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
WAIT = 15
ROOT = os.geteuid() == 0
IDLE_STOP_LIMIT = 1.0  # seconds from SIGTERM to the exit of a milter with no connection


def answers(address):
    """Whether something accepts a connection at a unix path or a (host, port)."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.settimeout(2)
        try:
            probe.connect(address)
            return True
        except OSError:
            return False


def processes_of(config):
    """The PIDs of the processes whose command line names config."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                arguments = (entry / "cmdline").read_bytes().split(b"\0")
                state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if config.encode() in arguments and state != "Z":
                found.append(int(entry.name))
    return found


def gone(pid):
    """Whether pid has ended (a zombie that init has yet to reap counts as ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state == "Z"


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


class Files:
    """The run folder and the configurations written in it."""

    def __init__(self, root):
        self.root = root
        self.milters = root / "milters"  # the socket and pid files; the run user may write here
        self.milters.mkdir()
        if ROOT:
            entry = pwd.getpwnam("nobody")
            os.chown(self.milters, entry.pw_uid, entry.pw_gid)
        self.count = 0

    def config(self, socket_setting, pidfile=None, extra=""):
        self.count += 1
        path = self.root / f"milter-{self.count}.conf"
        text = f"socket {socket_setting}\nauthserv-id mx.test.internal\n"
        text += f"pidfile {pidfile}\n" if pidfile else ""
        text += "user nobody\n" if ROOT else ""
        path.write_text(text + extra)
        return str(path)


def start(config, *options):
    """Runs the start; returns (exit status, standard error, seconds it took)."""
    began = time.monotonic()
    ran = subprocess.run([MILTER, "-c", config, *options], capture_output=True, text=True,
                         timeout=WAIT, env=ENVIRONMENT)
    return ran.returncode, ran.stderr, time.monotonic() - began


def stop(pid):
    os.kill(pid, signal.SIGTERM)
    return wait_until(lambda: gone(pid))


def main():
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with RunFolder("cvdk-process-", mode=0o755) as run:
        global ENVIRONMENT
        ENVIRONMENT = dict(os.environ, CVDK_DNS="127.0.0.1:9",
                           CVDK_REGISTRY_FILE=str(run.path / "none.reg"))
        files = Files(run.path)
        sock = str(files.milters / "first.sock")
        pid_file = files.milters / "first.pid"
        first_config = files.config(f"unix:{sock}", pid_file)

        # The start in the background: its exit means the milter listens and the pid file
        # names the process that serves.
        status, errors, _ = start(first_config)
        listening = answers(sock)
        first = int(pid_file.read_text()) if pid_file.exists() else 0
        expect(status == 0 and errors == "", f"a start in the background exits 0, silent "
                                             f"(exit {status}, {errors!r})")
        expect(listening, "its socket answers as soon as the start has exited")
        expect(first in processes_of(first_config), "its pid file names the serving process")
        socket_inode = os.lstat(sock).st_ino

        # Starts that fail: exit 1, the reason on standard error, no process and no file left.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        busy_port = held.getsockname()[1]
        refused = [
            ("the pid file's folder is missing",
             files.config(f"unix:{files.milters}/a.sock", files.milters / "none" / "a.pid"),
             f"pidfile {files.milters}/none/a.pid: folder {files.milters}/none: No such file "
             "or directory"),
            ("the socket's folder is missing",
             files.config(f"unix:{files.milters}/none/b.sock"),
             f"socket unix:{files.milters}/none/b.sock: folder {files.milters}/none: No such "
             "file or directory"),
            ("a unix socket in use by the running milter",
             files.config(f"unix:{sock}", files.milters / "second.pid"),
             f"cannot listen on unix:{sock}: {sock} is in use: a process accepts connections "
             "on it (another cvdk-milter?)"),
            ("the pid file held by the running milter",
             files.config(f"unix:{files.milters}/c.sock", pid_file),
             f"the pid file {pid_file} is held by running process {first} (another "
             "cvdk-milter?)"),
            ("a TCP socket in use",
             files.config(f"inet:{busy_port}@127.0.0.1"),
             f"cannot listen on inet:{busy_port}@127.0.0.1: in use: a process accepts "
             "connections there (another cvdk-milter?)"),
            ("a key the start refuses",
             files.config(f"unix:{files.milters}/d.sock", extra="key example.org mail "
                                                                "/nonexistent/k.pem\n"),
             "key file /nonexistent/k.pem for example.org selector mail: No such file or "
             "directory"),
        ]
        for name, config, wanted in refused:
            status, errors, took = start(config)
            left = processes_of(config)
            expect(status == 1 and f"cvdk-milter: {wanted}\n" in errors and not left,
                   f"refused: {name}: exit 1, the reason on standard error, no process left "
                   f"(exit {status}, {errors!r}, left {left}, {took:.2f} s)")
        held.close()
        # A failure in the background process itself, after the fork: started as nobody, it
        # cannot become the user its file names. Its reason must still reach the shell.
        if ROOT:
            # TCP, as nobody may not give a unix socket to root; a port that another test takes
            # between free_port and the start is tried again with another.
            for _ in range(3):
                late = files.config(f"inet:{free_port()}@127.0.0.1", files.milters / "late.pid")
                late_path = pathlib.Path(late)
                late_path.write_text(late_path.read_text().replace("user nobody", "user root"))
                began = time.monotonic()
                ran = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", MILTER, "-c", late], capture_output=True,
                                     text=True, timeout=WAIT, env=ENVIRONMENT)
                if "in use" not in ran.stderr:
                    break
            left = processes_of(late)
            expect(ran.returncode == 1 and ran.stderr == "cvdk-milter: cannot become user root: "
                   "Operation not permitted\n" and not left,
                   f"refused in the background process: its reason on the shell's standard "
                   f"error, exit 1, no process left (exit {ran.returncode}, {ran.stderr!r}, "
                   f"left {left}, {time.monotonic() - began:.2f} s)")
        leftovers = sorted(p.name for p in files.milters.iterdir())
        expect(leftovers == ["first.pid", "first.sock"],
               f"the refused starts made no file and removed none ({leftovers})")
        expect(answers(sock) and os.lstat(sock).st_ino == socket_inode and
               pid_file.read_text() == f"{first}\n",
               "the running milter keeps its socket and its pid file")

        # A socket left by a milter that was killed is stale: the next start replaces it.
        stale = str(files.milters / "stale.sock")
        with socket.socket(socket.AF_UNIX) as left_behind:
            left_behind.bind(stale)
        stale_config = files.config(f"unix:{stale}", files.milters / "stale.pid")
        status, errors, _ = start(stale_config)
        expect(status == 0 and answers(stale), f"a stale socket is replaced ({errors!r})")
        stale_pid = int((files.milters / "stale.pid").read_text())
        expect(stop(stale_pid), "and that milter stops")

        # Someone removes the first milter's socket by hand and starts a second milter there.
        # The first one's stop must leave the second one's socket alone.
        os.unlink(sock)
        second_pid_file = files.milters / "second.pid"
        second_config = files.config(f"unix:{sock}", second_pid_file)
        status, errors, _ = start(second_config)
        second = int(second_pid_file.read_text()) if second_pid_file.exists() else 0
        expect(status == 0 and answers(sock), f"a second milter takes the freed path "
                                              f"({errors!r})")
        expect(stop(first), "the first milter stops")
        expect(answers(sock) and second in processes_of(second_config),
               "the second milter's socket outlives the first one's stop")
        expect(not pid_file.exists() and second_pid_file.read_text() == f"{second}\n",
               "the first removed its own pid file and not the second's")
        began = time.monotonic()
        expect(stop(second), "the second milter stops")
        took = time.monotonic() - began
        expect(wait_until(lambda: not os.path.exists(sock) and not second_pid_file.exists()),
               "and removes its socket and its pid file")
        expect(took < IDLE_STOP_LIMIT, f"an idle milter in the background stops within "
                                       f"{IDLE_STOP_LIMIT} s ({took:.3f} s)")

        # In the foreground, as under systemd: SIGTERM to exit, idle, as soon as it listens.
        port = free_port()
        foreground_config = files.config(f"inet:{port}@127.0.0.1")
        stops = []
        for _ in range(3):
            process = subprocess.Popen([MILTER, "-f", "-c", foreground_config],
                                       stderr=subprocess.PIPE, env=ENVIRONMENT)
            if not wait_until(lambda: answers(("127.0.0.1", port)) or process.poll() is not None):
                process.kill()
            # At once: a SIGTERM as the milter begins to serve must stop it as fast as later.
            began = time.monotonic()
            process.terminate()
            status = process.wait(timeout=WAIT)
            stops.append((time.monotonic() - began, status))
            process.stderr.close()
        slowest = max(took for took, _ in stops)
        expect(all(status == 0 for _, status in stops) and slowest < IDLE_STOP_LIMIT,
               f"an idle milter in the foreground stops within {IDLE_STOP_LIMIT} s, exit 0 "
               f"(slowest {slowest * 1000:.0f} ms; {stops})")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


ENVIRONMENT = None

if __name__ == "__main__":
    sys.exit(main())
