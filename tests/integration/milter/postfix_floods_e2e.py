#!/usr/bin/python3
"""postfix_floods_e2e.py -- behind a real Postfix, mail the milter cannot verify is never let in
as if it had been: keys served by NSD, all on loopback.

A forgery in the name of bank.example (a domain that signs all its mail, o=-) made larger than
max-size must not get past on-fail reject by its size: Postfix answers 451 4.7.1 and nothing is
delivered. Under on-fail accept it is delivered with dkim=temperror and the reason. A small copy
of the same forgery is refused with 550 5.7.1, which shows the milter verifying. And with
max-sessions 1, a second SMTP session while one is open is deferred by Postfix, not served
without the milter. Exits 77 (skipped) when the machine cannot run Postfix here.
"""
import pathlib
import socket
import sys

from postfix_harness import (AUTHSERV_ID, OUTSIDE_CLIENT, WAIT, Checks, Servers, free_port,
                             key_record, message, results_of, run, skip_unless_postfix_runs,
                             wait_until)

MAX_SIZE = 100000


class FloodChecks(Checks):
    def forged(self, marker, large):
        """bank.example's From, signed with a key that is not the one bank.example publishes."""
        import dkim
        body = (b"y" * 76 + b"\n") * (1500 if large else 3)
        plain = message(marker, b"service@bank.example", body=body)
        key = (self.servers.keys_dir / "test1024.pem").read_bytes()
        signature = dkim.sign(plain.replace(b"\n", b"\r\n"), b"mail", b"bank.example", key)
        return signature.replace(b"\r\n", b"\n") + plain

    def large_forgery_is_deferred_under_reject(self):
        status, report = self.servers.send(self.forged(b"large-reject", True), OUTSIDE_CLIENT,
                                           self.servers.ports["rejecting"])
        self.expect(status != 0 and "451 4.7.1" in report,
                    "over max-size under on-fail reject: Postfix answers 451 4.7.1", report)
        self.expect(any("action=tempfail" in line and "over max-size" in line
                        for line in self.servers.rejecting.lines()),
                    "the log line names max-size")
        status, report = self.servers.send(self.forged(b"small-reject", False), OUTSIDE_CLIENT,
                                           self.servers.ports["rejecting"])
        self.expect(status != 0 and "550 5.7.1" in report,
                    "the same forgery within max-size is refused with 550 5.7.1", report)

    def large_forgery_is_marked_under_accept(self):
        status, report = self.servers.send(self.forged(b"large-accept", True), OUTSIDE_CLIENT,
                                           self.servers.ports["accepting"])
        self.expect(status == 0, "over max-size under on-fail accept: accepted", report)
        got = self.servers.sink.find(b"large-accept")
        results = results_of(got) if got else []
        self.expect(len(results) == 1 and results[0].startswith(
            f'{AUTHSERV_ID}; dkim=temperror reason="message over max-size ('.encode()) and
            f'limit {MAX_SIZE})"'.encode() in results[0],
            f"marked dkim=temperror with the reason ({results})")
        # Read once a later message has come through the queue, which an earlier one would have.
        self.expect(not any(b"large-reject" in kept.split(b"\r\n\r\n", 1)[0]
                            for kept in self.servers.sink.messages),
                    "the one deferred under on-fail reject was never delivered")

    def sessions_past_the_bound_are_deferred(self):
        port = self.servers.ports["single"]
        held = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        try:
            held.recv(1024)  # the banner: Postfix has connected to the milter by now
            held.sendall(b"EHLO held.test\r\n")
            held.recv(4096)
            wait_until(lambda: self.servers.single_sessions() >= 1, "the first session opens")
            status, report = self.servers.send(message(b"second-session", b"bob@outside.test"),
                                               OUTSIDE_CLIENT, port)
            self.expect(status != 0 and "451 4.7.1" in report,
                        "max-sessions 1: a second SMTP session is deferred (451 4.7.1)", report)
            self.expect(any("max-sessions" in line for line in self.servers.single.lines()),
                        "the log line names max-sessions")
        finally:
            held.sendall(b"QUIT\r\n")
            held.close()
        wait_until(lambda: self.servers.single_sessions() == 0, "the first session closes")
        status, report = self.servers.send(message(b"after-close", b"bob@outside.test"),
                                           OUTSIDE_CLIENT, port)
        self.expect(status == 0, "once it has closed, the next session is served", report)

    def clean_stop(self):
        for milter in self.servers.milters:
            self.expect(milter.stop() == 0, f"SIGTERM stops {milter.config.name} with status 0")


def start(servers):
    keys = servers.keys_dir
    servers.start_nsd({"bank.example": {"mail._domainkey": key_record(keys / "test2048.pem"),
                                        "_policy._domainkey": "o=-"}})
    settings = (f"authserv-id {AUTHSERV_ID}\n"
                f"key example.org mail {servers.private_key('test2048.pem')}\n"
                f"max-size {MAX_SIZE}\n")
    ports = {name: free_port() for name in ("accepting", "rejecting", "single")}
    extra = {"accepting": "", "rejecting": "on-fail reject\n", "single": "max-sessions 1\n"}
    for name, port in ports.items():
        setattr(servers, name, servers.start_milter(
            name, f"socket inet:{port}@127.0.0.1\n" + settings + extra[name]))
    postfix_ports = servers.start_postfix([f"inet:127.0.0.1:{port}" for port in ports.values()])
    servers.ports = dict(zip(ports, postfix_ports))
    milter_port = ports["single"]

    def single_sessions():
        """Connections open to the single milter, as the kernel lists them."""
        count = 0
        for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == milter_port and fields[3] == "01":  # ESTABLISHED
                count += 1
        return count

    servers.single_sessions = single_sessions


def main():
    if len(sys.argv) != 3:
        print("usage: postfix_floods_e2e.py CVDK_MILTER KEYS_DIR", file=sys.stderr)
        return 2
    skip_unless_postfix_runs()
    servers = Servers(sys.argv[1], pathlib.Path(sys.argv[2]))
    checks = FloodChecks(servers)
    return run(servers, checks, [
        lambda: start(servers),
        checks.large_forgery_is_deferred_under_reject,
        checks.large_forgery_is_marked_under_accept,
        checks.sessions_past_the_bound_are_deferred,
        checks.clean_stop,
    ])


if __name__ == "__main__":
    sys.exit(main())
