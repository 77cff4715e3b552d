# dkimpy_peer.py -- dkimpy signing and verifying the table's messages, for comparison.
#
#   /usr/bin/python3 dkimpy_peer.py DIR [--quick|--smoke]   prints one result per line
# The key record is handed to dkim.verify through its dnsfunc argument; no DNS query is made.
import sys
import time

import dkim

SIGNED_FIELDS = [b"from", b"to", b"cc", b"subject", b"date", b"message-id", b"mime-version",
                 b"content-type"]


def median_seconds(run, budget, max_runs):
    run()
    samples = []
    deadline = time.perf_counter() + budget
    while len(samples) < max_runs and (len(samples) < 3 or time.perf_counter() < deadline):
        start = time.perf_counter()
        run()
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2]


def main():
    folder = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else ""
    budget = {"--quick": 0.2, "--smoke": 0.01}.get(mode, 1.0)
    with open(f"{folder}/key.pem", "rb") as source:
        key = source.read()
    with open(f"{folder}/key.txt", "rb") as source:
        record = source.read()

    def answer(name, timeout=5):
        return record

    for size in ("1k", "100k", "10m"):
        with open(f"{folder}/msg-{size}.eml", "rb") as source:
            message = source.read()
        max_runs = 30 if len(message) >= 1024 * 1024 else 2000
        for canon in ("simple", "relaxed"):
            with open(f"{folder}/signed-{size}-{canon}.eml", "rb") as source:
                signed = source.read()
            if not dkim.verify(signed, dnsfunc=answer):
                raise SystemExit("dkimpy does not verify the module's signature")

            def sign():
                dkim.sign(message, b"perf", b"bench.example", key,
                          canonicalize=(canon.encode(), canon.encode()),
                          include_headers=SIGNED_FIELDS)

            def verify():
                dkim.verify(signed, dnsfunc=answer)

            print(f"sign\t{size}/{canon}\tdkimpy\t{median_seconds(sign, budget, max_runs):.9g}")
            print(f"verify\t{size}/{canon}\tdkimpy\t{median_seconds(verify, budget, max_runs):.9g}",
                  flush=True)


if __name__ == "__main__":
    main()
