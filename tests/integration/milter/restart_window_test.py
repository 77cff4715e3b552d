#!/usr/bin/python3
"""restart_window_test.py -- a restart of cvdk-milter under load, as the mail server sees it:
how long no milter answers, and what became of each message sent meanwhile.

Threads play the MTA's part, one connection per message (as Postfix opens one per SMTP
session), each message from an internal client and so signed. Mid-run the milter gets SIGTERM
and, once it has exited, is started again on the same socket, as a service manager's restart
does. Each message ends one of these ways: signed; refused for now by the stopping milter
("try again later", at any step); no milter (the connection refused, or cut before the message
began: the MTA applies its default action, Postfix's milter_default_action); cut off once the
milter had taken the message on, before any change, which gets that default action as well; or
cut off after the milter had sent changes but before its final reply, passed on half-done. The
last two must not happen. The figures
are printed for docs/operation.md.
"""
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from milter_session import ALL_ACTIONS, SMFIP_HDR_LEADSPC, WAIT, MilterSession, RunFolder

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
THREADS = 4
BEFORE, AFTER = 1.0, 1.0  # seconds of load around the restart
WINDOW_LIMIT = 2.0  # seconds without signing: the stop, and a start that reads its key
HEADERS = [(b"From", b" Alice <alice@example.org>"), (b"To", b" bob@remote.test"),
           (b"Subject", b" figures"), (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000")]
BODY = b"Figures attached.\r\n" * 20


def unix_session(path):
    """A MilterSession on the unix socket at path, its options negotiated."""
    session = MilterSession.__new__(MilterSession)
    session.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    session.sock.settimeout(WAIT)
    try:
        session.sock.connect(path)
        session.send(b"O", struct.pack(">III", 6, ALL_ACTIONS, SMFIP_HDR_LEADSPC))
        command, _ = session.receive()
    except Exception:
        session.sock.close()
        raise
    if command != b"O":
        session.sock.close()
        raise EOFError(f"negotiation answered {command!r}")
    return session


def one_message(session, changes, begun):
    """Sends one message from an internal client, reading the milter's reply to every step;
    returns "signed" or "try again later", or what else came. changes gets each modification as
    it arrives, begun a True once the milter has taken the message on (its envelope sender)."""
    steps = [(b"C", b"client.test\0" + b"4" + (4025).to_bytes(2, "big") + b"10.0.0.9\0"),
             (b"M", b"<alice@example.org>\0")]
    steps += [(b"L", name + b"\0" + value + b"\0") for name, value in HEADERS]
    steps += [(b"N", b""), (b"B", BODY)]
    session.send(b"D", b"Mi\0TESTQUEUEID\0")
    for command, data in steps:
        session.send(command, data)
        reply, _ = session.receive()
        if reply != b"c":
            return "try again later" if reply == b"t" else f"unexpected {reply!r} to {command!r}"
        if command == b"M":
            begun.append(True)
    session.send(b"E")
    while True:
        reply, data = session.receive()
        if reply in (b"h", b"i", b"m"):
            changes.append(reply)
            continue
        if reply == b"t":
            return "try again later"
        return "signed" if reply == b"c" and len(changes) == 1 else \
            f"unexpected {reply!r} after {changes}"


def main():
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with RunFolder("cvdk-restart-") as run:
        # A unix socket, as the package's: no other test can take it between the stop and the
        # start, as one could a TCP port.
        sock = str(run.socket("milter.sock"))
        key = run.path / "key.pem"
        shutil.copyfile(KEYS / "test2048.pem", key)
        os.chmod(key, 0o600)
        config = run.path / "milter.conf"
        config.write_text(f"socket unix:{sock}\nauthserv-id mx.test.internal\n"
                          f"key example.org mail {key}\ninternal 10.0.0.0/8\n")
        # Built with ThreadSanitizer (the thread-sanitizer run does), libmilter's own teardown
        # is reported unless suppressed, as in stop_under_load_test.py; a copy in the run
        # folder, since TSAN_OPTIONS ends a value at a blank.
        suppressions = run.copy(pathlib.Path(__file__).with_name("libmilter.tsan-supp"))
        # Built with AddressSanitizer, OpenSSL's state in libmilter's threads is suppressed as
        # a leak (see the file); any other leak at the exit fails the stop's exit status.
        leaks = run.copy(pathlib.Path(__file__).with_name("libcrypto.lsan-supp"))
        environment = dict(os.environ, CVDK_DNS="127.0.0.1:9",
                           CVDK_REGISTRY_FILE=str(run.path / "none.reg"),
                           TSAN_OPTIONS=":".join([os.environ.get("TSAN_OPTIONS", "halt_on_error=1"),
                                                  "report_thread_leaks=0",
                                                  f"suppressions={suppressions}"]),
                           LSAN_OPTIONS=":".join(filter(None, [os.environ.get("LSAN_OPTIONS"),
                                                               f"suppressions={leaks}"])))
        log = open(run.path / "milter.log", "wb")

        def start():
            return subprocess.Popen([MILTER, "-f", "-e", "-c", str(config)], stdout=log,
                                    stderr=subprocess.STDOUT, env=environment)

        outcomes = []  # (time, kind)
        lock = threading.Lock()
        done = threading.Event()

        def note(kind):
            with lock:
                outcomes.append((time.monotonic(), kind))

        def load():
            while not done.is_set():
                try:
                    session = unix_session(sock)
                except OSError:
                    note("no milter")
                    time.sleep(0.002)
                    continue
                except EOFError:
                    note("no milter")  # accepted by the closing listener, never served
                    continue
                changes = []
                begun = []
                try:
                    note(one_message(session, changes, begun))
                    session.sock.close()
                except (EOFError, ConnectionError, OSError):
                    # Cut off. Before a message began the MTA meets no milter; once one has, it
                    # gives that message its default action (cut off before any change) or
                    # passes it on with part of the changes (half-done).
                    note("half-done" if changes else
                         "cut off before any change" if begun else "no milter")

        milter = start()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                unix_session(sock).sock.close()
                break
            except (OSError, EOFError):
                time.sleep(0.01)
        workers = [threading.Thread(target=load) for _ in range(THREADS)]
        for worker in workers:
            worker.start()
        time.sleep(BEFORE)
        stopped_at = time.monotonic()
        milter.send_signal(signal.SIGTERM)
        status = milter.wait(timeout=WAIT)
        exited_at = time.monotonic()
        milter = start()
        time.sleep(AFTER)
        done.set()
        for worker in workers:
            worker.join(WAIT)
        milter.terminate()
        milter.wait(timeout=WAIT)
        log.close()

        kinds = {}
        for _, kind in outcomes:
            kinds[kind] = kinds.get(kind, 0) + 1
        refused = [at for at, kind in outcomes if kind == "no milter"]
        window = (max(refused) - min(refused)) if refused else 0.0
        after = [at for at, kind in outcomes if kind == "signed" and at > exited_at]
        print(f"figures: {len(outcomes)} messages; {kinds}")
        print(f"figures: SIGTERM to exit {1000 * (exited_at - stopped_at):.0f} ms; "
              f"no milter answered for {1000 * window:.0f} ms; first signed message "
              f"{1000 * (min(after) - stopped_at) if after else float('nan'):.0f} ms after "
              "SIGTERM")
        log_text = (run.path / "milter.log").read_text(errors="replace")
        expect(status == 0, f"the stop under load exits 0 (got {status})")
        expect("ThreadSanitizer" not in log_text, "no data race reported")
        expect(kinds.get("half-done", 0) == 0, "no message passed on half-done")
        expect(kinds.get("cut off before any change", 0) == 0,
               "no message under way cut off: each signed or refused for now")
        expect(set(kinds) <= {"signed", "try again later", "no milter"},
               f"every message signed, refused for now or met no milter ({sorted(kinds)})")
        expect(kinds.get("try again later", 0) > 0, "the stop refused some work for now")
        # The window as the MTA lives it: from SIGTERM to the first message signed again. A
        # connect refused is only part of it; the closing listener may accept and not serve.
        restart = (min(after) - stopped_at) if after else float("inf")
        expect(restart < WINDOW_LIMIT, f"signing again under {WINDOW_LIMIT} s after SIGTERM "
                                       f"({1000 * restart:.0f} ms)")
        if failures:
            print((run.path / "milter.log").read_text(errors="replace")[-4000:])
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
