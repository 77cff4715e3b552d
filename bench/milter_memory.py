#!/usr/bin/python3
"""milter_memory.py -- the milter's memory while many sessions hold large bodies at once.

Opens SESSIONS connections to a cvdk-milter on loopback, one after the other, and sends each a
message of BODY_MIB MiB from an outside client without its end, so that every body is held at
once; then reads the milter's resident memory, and counts the sessions it deferred (451 4.3.1,
max-held-bytes). Each carries a relaxed signature whose key is found and whose body hash is wrong,
so that its verification canonicalizes and hashes the whole body. With --finish the messages are
then ended all together, and the peak over their verification is read as well.

    bench/milter_memory.py build/cvdk-milter tests/data/keys 40 20 [--finish] ["max-held-bytes N"]

Figures from it are in docs/reliability.md.
"""
import pathlib
import sys
import threading

import dkim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/integration/milter"))
from milter_session import (Milter, MilterSession, RunFolder, public_key_record,  # noqa: E402
                            txt_strings)

CHUNK = 65535  # the largest body chunk the milter protocol carries


def memory(pid):
    """VmRSS and VmHWM of pid, in MiB."""
    values = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


def main():
    finish = "--finish" in sys.argv
    arguments = [argument for argument in sys.argv[1:] if argument != "--finish"]
    binary, keys = arguments[0], pathlib.Path(arguments[1])
    sessions, body_mib = int(arguments[2]), int(arguments[3])
    settings = arguments[4].replace("\\n", "\n") + "\n" if len(arguments) > 4 else ""
    headers = [(b"From", b" Carol <carol@outside.test>"), (b"To", b" bob@example.org"),
               (b"Subject", b" large")]
    # dkimpy signs the header over an empty body: the body hash is then wrong for every body.
    field = dkim.sign(b"".join(n + b":" + v + b"\r\n" for n, v in headers) + b"\r\n", b"out",
                      b"outside.test", (keys / "test1024.pem").read_bytes(),
                      canonicalize=(b"relaxed", b"relaxed"))
    name, value = field.rstrip(b"\r\n").split(b":", 1)
    headers.insert(0, (name, value.replace(b"\r\n", b"\n")))
    line = b"z" * 1021 + b"\r\n"
    chunk = line * (CHUNK // len(line))  # whole lines: no chunk ends inside a line end
    with RunFolder("cvdk-memory-") as run:
        record = txt_strings(public_key_record(keys / "test1024.pem"))
        (run.path / "keys.zone").write_text(
            f"$TTL 300\nout._domainkey.outside.test. IN TXT {record}\n")
        milter = Milter(binary, run.path, settings, "zone:" + str(run.path / "keys.zone"),
                        keys / "test2048.pem")
        held, deferred = [], 0
        try:
            for number in range(sessions):
                session = MilterSession(milter.port)
                session.connect(f"192.0.2.{number % 250 + 1}")
                session.send(b"D", b"M" + b"i\0MEMORY\0")
                session.ask(b"M", b"<carol@outside.test>\0")
                for name, value in headers:
                    session.ask(b"L", name + b"\0" + value + b"\0")
                session.ask(b"N")
                sent = 0
                while sent < body_mib << 20:
                    session.send(b"B", chunk)
                    command, _ = session.receive()
                    if command != b"c":
                        deferred += 1
                        break
                    sent += len(chunk)
                else:
                    held.append(session)
                    continue
                session.sock.close()
            resident, _ = memory(milter.process.pid)
            print(f"sessions {sessions} x {body_mib} MiB ({settings.strip() or 'defaults'}): "
                  f"held {len(held)}, deferred {deferred}, resident {resident:.0f} MiB")
            if finish:
                outcomes = []
                ends = [threading.Thread(
                    target=lambda s=s: (s.send(b"E"), outcomes.append(s.outcome()))) for s in held]
                for end in ends:
                    end.start()
                for end in ends:
                    end.join()
                _, peak = memory(milter.process.pid)
                print(f"  peak while all {len(held)} are verified at once: {peak:.0f} MiB")
                results = {change[3].split(b" (")[0].decode() for changes, _, _ in outcomes
                           for change in changes}
                print(f"  their results: {', '.join(sorted(results))}")
        finally:
            for session in held:
                session.sock.close()
            milter.stop()
            milter.wait()


if __name__ == "__main__":
    main()
