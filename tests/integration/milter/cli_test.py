#!/usr/bin/python3
"""cli_test.py -- cvdk-milter's command line: help, version, usage errors, --check."""
import os
import pathlib
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "support"))
from run_folder import RunFolder  # noqa: E402  (the path above first)

MILTER, VERSION, KEYS = sys.argv[1], sys.argv[2], sys.argv[3]
SOCKET = "socket unix:{dir}/milter.sock\n"
# name: configuration text ({dir} is the folder of the files)
CONFIGS = {
    "good": SOCKET + "authserv-id mx.example.org\ninternal 10.0.0.0/8\n",
    "bad": SOCKET + "on-fail bounce\n",
    "nosocket": "authserv-id mx.example.org\n",
    "keys": SOCKET + "key example.org mail {dir}/rsa.pem\n"
                     "signing-key ed example.org ed {dir}/ed.pem\n"
                     "sign *@.example.org ed\n",
    "missing": SOCKET + "key example.org mail {dir}/none.pem\n",
    "open": SOCKET + "key example.org mail {dir}/open.pem\n",
    "open-allowed": SOCKET + "key example.org mail {dir}/open.pem\nrequire-safe-keys no\n",
    "short": SOCKET + "key example.org mail {dir}/short.pem\n",
    "not-a-key": SOCKET + "key example.org mail {dir}/not-a-key.pem\n",
    "run-user": SOCKET + "user nobody\nkey example.org mail {dir}/rsa.pem\n",
    "no-user": SOCKET + "user no-such-user-here\n",
    "no-group": SOCKET + "socket-group no-such-group-here\n",
    "several": SOCKET + "key example.org mail {dir}/none.pem\n"
                        "key example.net mail {dir}/short.pem\n",
    "no-socket-folder": "socket unix:/nonexistent/milter.sock\n",
    "open-folder": SOCKET + "key example.org mail {dir}/shared/rsa.pem\n",
    "open-folder-allowed": SOCKET + "key example.org mail {dir}/shared/rsa.pem\n"
                                    "require-safe-keys no\n",
    "all-at-once": "socket unix:{dir}/gone/milter.sock\npidfile {dir}/gone-too/milter.pid\n"
                   "key example.org mail {dir}/shared/rsa.pem\n",
    "lines-wrong": SOCKET + "on-fail bounce\nmax-size lots\nkey example.org mail {dir}/none.pem\n"
                            "frobnicate yes\n",
}
# name, key file in the test data, mode; shared/ is a folder anyone may write in (mode 0777)
KEY_FILES = [("rsa.pem", "test2048.pem", 0o600), ("ed.pem", "ed25519.pem", 0o640),
             ("open.pem", "test2048.pem", 0o644), ("short.pem", "test768.pem", 0o600),
             ("not-a-key.pem", "encrypted.pem", 0o600), ("shared/rsa.pem", "test2048.pem", 0o600)]

# name, arguments ({name} names a configuration file), exit status, texts wanted in standard
# output or standard error
CASES = [
    ("help", ["--help"], 0, ["Usage: cvdk-milter [OPTION]...", "SIGHUP or SIGUSR1 reloads"]),
    ("short help", ["-h"], 0, ["-c, --config FILE"]),
    ("version", ["--version"], 0, [f"cvdk-milter {VERSION}\n"]),
    ("unknown option", ["-x"], 2, ["cvdk-milter: unknown option '-x'"]),
    ("unknown long option", ["--colour"], 2, ["cvdk-milter: unknown option '--colour'"]),
    ("option without its value", ["-c"], 2, ["cvdk-milter: option '-c' needs a value"]),
    ("stray argument", ["-f", "extra"], 2, ["cvdk-milter: unexpected argument 'extra'"]),
    ("good file", ["--check", "-c", "{good}"], 0,
     ["{good}: fine; signing keys: 0, internal networks: 1"]),
    ("bad line", ["--check", "--config={bad}"], 1,
     ["cvdk-milter: {bad}: line 2: bad on-fail 'bounce' (accept, reject or tempfail)"]),
    ("missing file", ["--check", "-c", "/nonexistent/cvdk-milter.conf"], 1,
     ["cvdk-milter: /nonexistent/cvdk-milter.conf: No such file or directory"]),
    ("no socket anywhere", ["--check", "-c", "{nosocket}"], 1,
     ["cvdk-milter: no socket: give -s SOCKET or a socket setting"]),
    ("socket from the command line", ["--check", "-c", "{nosocket}", "-s", "inet:1@127.0.0.1"],
     0, ["fine"]),
    ("a socket whose folder is missing, at the start", ["-f", "-c", "{no-socket-folder}"], 1,
     ["cvdk-milter: socket unix:/nonexistent/milter.sock: folder /nonexistent: No such file or "
      "directory"]),
    ("and at --check", ["--check", "-c", "{no-socket-folder}"], 1,
     ["cvdk-milter: socket unix:/nonexistent/milter.sock: folder /nonexistent: No such file or "
      "directory"]),
    ("a key in a folder others may write in", ["--check", "-c", "{open-folder}"], 1,
     ["cvdk-milter: key file {dir}/shared/rsa.pem for example.org selector mail: folder "
      "{dir}/shared is writable by others (mode 0777): let only its owner write in it, or set "
      "require-safe-keys no"]),
    ("the start refuses it too", ["-f", "-c", "{open-folder}"], 1,
     ["folder {dir}/shared is writable by others (mode 0777)"]),
    ("a key in such a folder, accepted when told so", ["--check", "-c", "{open-folder-allowed}"],
     0, ["fine; signing keys: 1"]),
    ("every wrong line, and what the others hold", ["--check", "-c", "{lines-wrong}"], 1,
     ["cvdk-milter: {lines-wrong}: line 2: bad on-fail 'bounce' (accept, reject or tempfail)\n"
      "cvdk-milter: {lines-wrong}: line 3: bad max-size 'lots' (a number of bytes above 0)\n"
      "cvdk-milter: {lines-wrong}: line 5: unknown setting 'frobnicate'\n"
      "cvdk-milter: key file {dir}/none.pem for example.org selector mail: No such file or "
      "directory\n"]),
    ("every problem a start would meet, at once", ["--check", "-c", "{all-at-once}"], 1,
     ["cvdk-milter: socket unix:{dir}/gone/milter.sock: folder {dir}/gone: No such file or "
      "directory\n",
      "cvdk-milter: pidfile {dir}/gone-too/milter.pid: folder {dir}/gone-too: No such file or "
      "directory\n",
      "cvdk-milter: key file {dir}/shared/rsa.pem for example.org selector mail: folder "
      "{dir}/shared is writable by others"]),
    ("keys of both kinds, and whose mail they sign", ["--check", "-c", "{keys}"], 0,
     ["{keys}: fine; signing keys: 2, internal networks: 0",
      "  key example.org selector mail: rsa-sha256, 2048 bits, {dir}/rsa.pem\n",
      "  key ed for example.org selector ed: ed25519-sha256, {dir}/ed.pem\n",
      "  sign *@example.org with example.org/mail\n",
      "  sign *@.example.org with example.org/ed\n"]),
    ("a key file that is missing", ["--check", "-c", "{missing}"], 1,
     ["cvdk-milter: key file {dir}/none.pem for example.org selector mail: No such file or "
      "directory"]),
    ("a key file others may read", ["--check", "-c", "{open}"], 1,
     ["cvdk-milter: key file {dir}/open.pem for example.org selector mail: readable by others "
      "(mode 0644): make it 0600 or 0640, or set require-safe-keys no"]),
    ("one others may read, accepted when told so", ["--check", "-c", "{open-allowed}"], 0,
     ["fine; signing keys: 1"]),
    ("an RSA key under 1024 bits", ["--check", "-c", "{short}"], 1,
     ["cvdk-milter: key file {dir}/short.pem for example.org selector mail: an RSA key of 768 "
      "bits; at least 1024 are needed"]),
    ("a file that holds no usable key", ["--check", "-c", "{not-a-key}"], 1,
     ["holds no usable private key (an unencrypted RSA or Ed25519 key in PEM)"]),
    ("a key the run user cannot read", ["--check", "-c", "{run-user}"], 1,
     ["cvdk-milter: key file {dir}/rsa.pem for example.org selector mail: "
      "not readable by nobody (owner "]),
    ("a run user that does not exist", ["--check", "-c", "{no-user}"], 1,
     ["cvdk-milter: user no-such-user-here: no user 'no-such-user-here'"]),
    ("a socket group that does not exist", ["--check", "-c", "{no-group}"], 1,
     ["cvdk-milter: socket-group no-such-group-here: no group 'no-such-group-here'"]),
    ("every key that fails is named", ["--check", "-c", "{several}"], 1,
     ["key file {dir}/none.pem for example.org", "key file {dir}/short.pem for example.net"]),
    ("the start refuses what --check refuses", ["-f", "-c", "{open}"], 1,
     ["readable by others (mode 0644)"]),
]


def main():
    failures = 0
    # Every user may search the folder (the run user nobody too), so only a key's own mode
    # counts.
    with RunFolder("cvdk-cli-", mode=0o755) as run:
        directory = str(run.path)
        os.mkdir(f"{directory}/shared")
        os.chmod(f"{directory}/shared", 0o777)
        for name, fixture, mode in KEY_FILES:
            shutil.copyfile(f"{KEYS}/{fixture}", f"{directory}/{name}")
            os.chmod(f"{directory}/{name}", mode)
        files = {"dir": directory}
        for name, text in CONFIGS.items():
            files[name] = f"{directory}/{name}.conf"
            with open(files[name], "w") as config:
                config.write(text.format(dir=directory))
        for name, arguments, status, wanted in CASES:
            arguments = [a.format(**files) for a in arguments]
            wanted = [w.format(**files) for w in wanted]
            ran = subprocess.run([MILTER, *arguments], capture_output=True, text=True,
                                 timeout=30, check=False)
            output = ran.stdout + ran.stderr
            ok = ran.returncode == status and all(w in output for w in wanted)
            print(("ok      " if ok else "FAILED  ") + name)
            if not ok:
                failures += 1
                print(f"  exit {ran.returncode} (want {status}); output:\n{output}")
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
