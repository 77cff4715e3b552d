#!/usr/bin/python3
"""cli_test.py -- cvdk-milter's command line: help, version, usage errors, --check."""
import subprocess
import sys
import tempfile

MILTER, VERSION = sys.argv[1], sys.argv[2]
GOOD = "socket unix:/nonexistent/milter.sock\nauthserv-id mx.example.org\ninternal 10.0.0.0/8\n"
BAD = "socket unix:/nonexistent/milter.sock\non-fail bounce\n"
NO_SOCKET = "authserv-id mx.example.org\n"

# name, arguments ({good}, {bad}, {nosocket} name config files), exit status, text wanted in
# standard output or standard error
CASES = [
    ("help", ["--help"], 0, "Usage: cvdk-milter [OPTION]..."),
    ("short help", ["-h"], 0, "-c, --config FILE"),
    ("version", ["--version"], 0, f"cvdk-milter {VERSION}\n"),
    ("unknown option", ["-x"], 2, "cvdk-milter: unknown option '-x'"),
    ("unknown long option", ["--colour"], 2, "cvdk-milter: unknown option '--colour'"),
    ("option without its value", ["-c"], 2, "cvdk-milter: option '-c' needs a value"),
    ("stray argument", ["-f", "extra"], 2, "cvdk-milter: unexpected argument 'extra'"),
    ("good file", ["--check", "-c", "{good}"], 0,
     "{good}: fine; signing keys: 0, internal networks: 1"),
    ("bad line", ["--check", "--config={bad}"], 1,
     "cvdk-milter: {bad}: line 2: bad on-fail 'bounce' (accept, reject or tempfail)"),
    ("missing file", ["--check", "-c", "/nonexistent/cvdk-milter.conf"], 1,
     "cvdk-milter: /nonexistent/cvdk-milter.conf: No such file or directory"),
    ("no socket anywhere", ["--check", "-c", "{nosocket}"], 1,
     "cvdk-milter: no socket: give -s SOCKET or a socket setting"),
    ("socket from the command line", ["--check", "-c", "{nosocket}", "-s", "inet:1@127.0.0.1"],
     0, "fine"),
    ("socket that cannot be opened", ["-f", "-c", "{good}"], 1,
     "cvdk-milter: cannot listen on unix:/nonexistent/milter.sock"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        files = {}
        for name, text in (("good", GOOD), ("bad", BAD), ("nosocket", NO_SOCKET)):
            files[name] = f"{directory}/{name}.conf"
            with open(files[name], "w") as config:
                config.write(text)
        for name, arguments, status, wanted in CASES:
            arguments = [a.format(**files) for a in arguments]
            wanted = wanted.format(**files)
            ran = subprocess.run([MILTER, *arguments], capture_output=True, text=True,
                                 timeout=30, check=False)
            output = ran.stdout + ran.stderr
            ok = ran.returncode == status and wanted in output
            print(("ok      " if ok else "FAILED  ") + name)
            if not ok:
                failures += 1
                print(f"  exit {ran.returncode} (want {status}); output:\n{output}")
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
