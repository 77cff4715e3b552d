"""milter_session.py -- the MTA's side of the milter protocol, and a cvdk-milter to talk to.

Shared by protocol_test.py and stop_under_load_test.py, with the run folder they keep their
files in (tests/support/run_folder.py).
"""
import base64
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "support"))
from run_folder import RunFolder  # noqa: E402,F401  (the path above first; for the tests)

WAIT = 15
SMFIP_HDR_LEADSPC = 0x00100000
ALL_ACTIONS = 0x1FF


def public_key_record(key_file):
    der = subprocess.run(["/usr/bin/openssl", "pkey", "-in", str(key_file), "-pubout",
                          "-outform", "DER"], capture_output=True, check=True).stdout
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def txt_strings(record):
    """A record as zone-file character strings of at most 255 bytes each."""
    text = record.decode()
    return " ".join(f'"{text[at:at + 200]}"' for at in range(0, len(text), 200))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class MilterSession:
    """One connection to the milter, playing the MTA's part."""

    def __init__(self, port, leading_space=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        steps = SMFIP_HDR_LEADSPC if leading_space else 0
        self.send(b"O", struct.pack(">III", 6, ALL_ACTIONS, steps))
        command, data = self.receive()
        assert command == b"O", command
        _, self.actions, self.steps = struct.unpack(">III", data[:12])

    def send(self, command, data=b""):
        self.sock.sendall(struct.pack(">I", len(data) + 1) + command + data)

    def receive(self):
        header = self.read_exactly(5)
        length = struct.unpack(">I", header[:4])[0]
        return header[4:5], self.read_exactly(length - 1)

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("the milter closed the connection")
            data += chunk
        return data

    def ask(self, command, data=b""):
        self.send(command, data)
        reply, _ = self.receive()
        assert reply == b"c", (command, reply)

    def connect(self, client):
        family = b"6" if ":" in client else b"4"
        self.ask(b"C", b"client.test\0" + family + struct.pack(">H", 4025) +
                 client.encode() + b"\0")

    def start(self, headers, body, auth_user=None, sender=b"<sender@outside.test>"):
        """Sends one message up to its end, without reading the milter's answer to the end."""
        macros = b"i\0" + b"TESTQUEUEID\0"
        if auth_user:
            macros += b"{auth_authen}\0" + auth_user.encode() + b"\0"
        self.send(b"D", b"M" + macros)
        self.ask(b"M", sender + b"\0")
        for name, value in headers:
            self.ask(b"L", name + b"\0" + value + b"\0")
        self.ask(b"N")
        self.ask(b"B", body)
        self.send(b"E")

    def outcome(self):
        """The milter's answer to the end of a message: (modifications, final reply, its data)."""
        changes = []
        while True:
            command, data = self.receive()
            if command in (b"i", b"m"):
                index = struct.unpack(">I", data[:4])[0]
                name, value = (data[4:].split(b"\0") + [b""])[:2]
                changes.append((command, index, name, value))
            else:
                return changes, command, data

    def run(self, client, headers, body, auth_user=None):
        """Connects and sends one message; returns (modifications, final reply, its data)."""
        self.connect(client)
        self.start(headers, body, auth_user)
        return self.outcome()

    def close(self):
        self.send(b"Q")
        self.sock.close()


class Milter:
    """A cvdk-milter on a free loopback port with a configuration of its own; dns is what
    CVDK_DNS says (a zone file or a name server). root is a run folder's path: the settings name
    files in it, and take no blank in a value."""

    def __init__(self, binary, root, settings, dns, key_file, environment=None):
        self.port = free_port()
        config = root / f"milter-{self.port}.conf"
        # A copy only its owner may read: the milter refuses key files others can read.
        private_key = root / f"key-{self.port}.pem"
        shutil.copyfile(key_file, private_key)
        os.chmod(private_key, 0o600)
        config.write_text(f"socket inet:{self.port}@127.0.0.1\nauthserv-id mx.test.internal\n"
                          f"key example.org mail {private_key}\n"
                          "internal 10.0.0.0/8 fd00::/8\n" + settings)
        self.log_path = root / f"milter-{self.port}.log"
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [binary, "-f", "-e", "-c", str(config)], stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, CVDK_DNS=dns, CVDK_REGISTRY_FILE=str(root / "none.reg"),
                     **(environment or {})))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            why = f"does not listen on 127.0.0.1:{self.port} after {WAIT} s"
        else:
            why = f"ended with status {self.process.returncode}"
        self.log.close()
        raise RuntimeError(f"cvdk-milter {why}; its output:\n" + "\n".join(self.lines()[-40:]))

    def lines(self):
        return self.log_path.read_text(errors="replace").splitlines()

    def stop(self):
        """SIGTERM; the wait is for libmilter's listener, which looks for it every few seconds."""
        self.process.terminate()

    def wait(self, timeout=WAIT):
        status = self.process.wait(timeout=timeout)
        self.log.close()
        return status
