#!/usr/bin/python3
"""stop_under_load_test.py -- reloads, then SIGTERM, while connections sign and verify: the
configurations replaced stay whole for the connections that hold them, the callbacks under way
finish, the milter exits with status 0, and every connection gets whole answers until it ends.

Built with ThreadSanitizer (make test builds it so), a callback that reads settings or engine
state while the stopping main thread frees them shows as a race and ends the milter
(halt_on_error). In any build, a garbled answer, a connection left hanging after the exit or a
stop that does not come shows here.
"""
import os
import pathlib
import signal
import sys
import threading
import time

import dkim

from milter_session import WAIT, Milter, MilterSession, RunFolder, public_key_record, txt_strings

MILTER, KEYS = sys.argv[1], pathlib.Path(sys.argv[2])
OUR_KEY = KEYS / "test2048.pem"
OUTSIDE_KEY = KEYS / "test1024.pem"
CONNECTIONS = 8
RELOADS = 6  # SIGUSR1 and SIGHUP in turn
HEADERS = [(b"From", b" Alice <alice@example.org>"), (b"To", b" bob@remote.test"),
           (b"Subject", b" figures"), (b"Date", b" Tue, 22 Dec 2026 10:00:00 +0000")]
BODY = b"Figures attached.\r\n\r\nRegards\r\n"


def outside_headers():
    """Headers of a message from outside.test with a signature dkimpy made."""
    headers = [(n, v.replace(b"alice@example.org", b"carol@outside.test")) for n, v in HEADERS]
    text = b"".join(n + b":" + v + b"\r\n" for n, v in headers) + b"\r\n" + BODY
    name, value = dkim.sign(text, b"out", b"outside.test", OUTSIDE_KEY.read_bytes()) \
        .rstrip(b"\r\n").split(b":", 1)
    return [(name, value.replace(b"\r\n", b"\n"))] + headers


def main():
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    with RunFolder("cvdk-stop-") as run:
        root = run.path
        (root / "keys.zone").write_text(
            "$TTL 300\n" +
            f"out._domainkey.outside.test. IN TXT {txt_strings(public_key_record(OUTSIDE_KEY))}\n")
        # libmilter's own teardown misuses its locks at the stop (see the suppressions file). A
        # copy in the run folder: TSAN_OPTIONS ends a value at a blank, which the checkout's
        # path may hold.
        suppressions = run.copy(pathlib.Path(__file__).with_name("libmilter.tsan-supp"))
        sanitizer = {"TSAN_OPTIONS": ":".join(
            [os.environ.get("TSAN_OPTIONS", "halt_on_error=1"), "report_thread_leaks=0",
             f"suppressions={suppressions}"])}
        milter = Milter(MILTER, root, "", "zone:" + str(root / "keys.zone"), OUR_KEY, sanitizer)
        verified = outside_headers()
        answered = [0] * CONNECTIONS
        ended = [None] * CONNECTIONS
        errors = []

        def load(number):
            """One connection: alternately signs (an internal client) and verifies, until the
            milter turns it away or its process ends."""
            try:
                session = MilterSession(milter.port)
                session.connect("10.0.0.9" if number % 2 else "192.0.2.9")
                deadline = time.monotonic() + WAIT * 2
                while time.monotonic() < deadline:
                    session.start(HEADERS if number % 2 else verified, BODY)
                    changes, final, _ = session.outcome()
                    if final == b"t":  # "try again later": the stop has begun
                        ended[number] = "turned away"
                        return
                    if final != b"c" or len(changes) != 1:
                        errors.append(f"connection {number}: {final!r} {changes}")
                        return
                    answered[number] += 1
                errors.append(f"connection {number}: still served after {WAIT * 2} s")
            except (EOFError, ConnectionResetError, AssertionError) as error:
                # The process ended under it (the reply to a step may be cut off, too).
                ended[number] = type(error).__name__
            except Exception as error:  # a reply that never came
                errors.append(f"connection {number}: {error!r}")

        workers = [threading.Thread(target=load, args=(number,)) for number in range(CONNECTIONS)]
        for worker in workers:
            worker.start()
        deadline = time.monotonic() + WAIT
        while min(answered) < 3 and not errors and time.monotonic() < deadline:
            time.sleep(0.02)
        # Reloads while the connections work, and new connections taking each new
        # configuration as it is put in force.
        reloading = threading.Event()
        fresh = []

        def connect_afresh():
            while not reloading.is_set():
                try:
                    session = MilterSession(milter.port)
                    changes, final, _ = session.run("10.0.0.7", HEADERS, BODY)
                    session.close()
                    fresh.append(final == b"c" and len(changes) == 1)
                except Exception as error:
                    errors.append(f"fresh connection: {error!r}")
                    return

        newcomer = threading.Thread(target=connect_afresh)
        newcomer.start()
        for reload in range(RELOADS):
            milter.process.send_signal(signal.SIGHUP if reload % 2 else signal.SIGUSR1)
            reload_deadline = time.monotonic() + WAIT
            while (sum("reloaded" in line for line in milter.lines()) <= reload and
                   time.monotonic() < reload_deadline):
                time.sleep(0.02)
        reloading.set()
        newcomer.join(WAIT)
        expect(sum("reloaded" in line for line in milter.lines()) == RELOADS,
               f"{RELOADS} reloads under load, each logged")
        expect(fresh and all(fresh), f"{len(fresh)} new connections across the reloads, each "
                                     "signed")
        milter.process.send_signal(signal.SIGTERM)
        try:
            status = milter.wait()
        except Exception as error:
            milter.process.kill()
            status = repr(error)
        for worker in workers:
            worker.join(WAIT)
        log = "\n".join(milter.lines())
        expect(min(answered) >= 3, f"{CONNECTIONS} connections under load before the stop "
                                   f"({sum(answered)} messages)")
        expect(status == 0, f"SIGTERM under load: exit status 0 (got {status})")
        expect("ThreadSanitizer" not in log, "no data race reported")
        expect(not errors and all(ended),
               f"every answer whole, every connection ended with the process ({ended}) {errors}")
        expect(log.rstrip().endswith("stopped"), "logs that it stopped")
        if failures:
            print("--- cvdk-milter log ---\n" + log[-6000:])
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
