# arc_dkimpy_peer.py -- dkimpy sealing and validating the ARC rows' messages, for comparison.
#
#   /usr/bin/python3 arc_dkimpy_peer.py DIR [--quick|--smoke]   prints one result per line
# The key record is handed to dkim.arc_verify through its dnsfunc argument; no DNS query is made.
# dkimpy takes the new seal's cv= from the hop's Authentication-Results field (its arc= result)
# and does not validate the chain again when it seals.
import sys

import dkim

from dkimpy_peer import median_seconds  # the DKIM rows' timing, beside this file

# t= of the module's sets (arc_bench.cpp), so that both sign the same tags.
SEAL_TIME = 1798000000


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

    for size in ("1k", "100k"):
        for stage, hop in (("0sets", 1), ("2sets", 3)):
            with open(f"{folder}/arc-{stage}-{size}.eml", "rb") as source:
                message = source.read()
            srv_id = f"mx{hop}.bench.example".encode()

            def seal():
                fields = dkim.arc_sign(message, b"perf", b"bench.example", key, srv_id,
                                       timestamp=SEAL_TIME)
                if len(fields) != 3:
                    raise SystemExit(f"dkimpy does not seal arc-{stage}-{size}")

            print(f"arc-seal\t{size}/{stage}\tdkimpy\t{median_seconds(seal, budget, 2000):.9g}",
                  flush=True)

        with open(f"{folder}/arc-3hops-{size}.eml", "rb") as source:
            chain = source.read()

        def validate():
            status, _, reason = dkim.arc_verify(chain, dnsfunc=answer)
            if status != dkim.CV_Pass:
                raise SystemExit(f"dkimpy does not pass the module's chain: {status} {reason}")

        print(f"arc-validate\t{size}/3hops\tdkimpy\t{median_seconds(validate, budget, 2000):.9g}",
              flush=True)


if __name__ == "__main__":
    main()
