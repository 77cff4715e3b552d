# print_table.py -- turns the benchmark results (kind, case, implementation, value per line) into
# the one table that `make bench` prints. A cell given more than once (repeated runs appended to
# one file) prints the median of its values.
import collections
import statistics
import sys

PEERS = ("opendkim", "dkimpy", "mail-dkim")
ARC_PEERS = ("dkimpy", "mail-dkim")
ARC_GOAL = 1.25


def goal(kind, case):
    size, canon = case.split("/")
    if size == "1k":
        return 1.10 if kind == "sign" else 1.25
    if size == "10m" and canon == "relaxed":
        return 1.50
    return 1.10


def micro(seconds):
    return f"{seconds * 1e6:11.1f}"


def main():
    samples = collections.defaultdict(lambda: collections.defaultdict(list))
    order = []
    with open(sys.argv[1]) as source:
        for line in source:
            kind, case, implementation, value = line.rstrip("\n").split("\t")
            if (kind, case) not in samples:
                order.append((kind, case))
            samples[(kind, case)][implementation].append(float(value))
    values = {cell: {implementation: statistics.median(runs)
                     for implementation, runs in row.items()}
              for cell, row in samples.items()}

    if any(kind in ("sign", "verify") for kind, _ in order):
        print("DKIM_Sign / DKIM_Verify per message, median microseconds (ratio: module/limit, "
              "peer/module)")
        print(f"{'op':6} {'case':13} {'module':>11} {'limit':>11} {'mod/lim':>7} {'goal':>5}  "
              + "  ".join(f"{peer:>11} {'x':>6}" for peer in PEERS))
        for kind, case in order:
            if kind not in ("sign", "verify"):
                continue
            row = values[(kind, case)]
            module, limit = row["module"], row["limit"]
            ratio = module / limit
            cells = []
            for peer in PEERS:
                if peer in row:
                    cells.append(f"{micro(row[peer])} {row[peer] / module:6.1f}")
                else:
                    cells.append(f"{'-':>11} {'-':>6}")
            marks = []
            if ratio > goal(kind, case):
                marks.append("over the limit goal")
            if "opendkim" in row:
                needed = 5.0 if case == "10m/relaxed" else 1.0
                if row["opendkim"] / module < needed:
                    marks.append(f"under {needed:.0f}x opendkim")
            mark = f" ({', '.join(marks)})" if marks else ""
            print(f"{kind:6} {case:13} {micro(module)} {micro(limit)} {ratio:7.2f} "
                  f"{goal(kind, case):5.2f}  " + "  ".join(cells) + mark)

    threads = [case for kind, case in order if kind == "threads-sign"]
    if threads:
        print()
        print("Throughput on 1 KB messages, messages per second (eff: rate / (threads x rate at 1 "
              "thread); limit: the cryptographic work alone on the same threads)")
        print(f"{'threads':>7} {'sign/s':>10} {'eff':>5} {'limit/s':>10} {'eff':>5}   "
              f"{'verify/s':>10} {'eff':>5} {'limit/s':>10} {'eff':>5}")
        base = {(kind, impl): values[(kind, "1")][impl]
                for kind in ("threads-sign", "threads-verify") for impl in ("module", "limit")}
        for count in threads:
            n = int(count)
            cells = []
            module_efficiencies = []
            for kind in ("threads-sign", "threads-verify"):
                for impl in ("module", "limit"):
                    rate = values[(kind, count)][impl]
                    efficiency = rate / (n * base[(kind, impl)])
                    if impl == "module":
                        module_efficiencies.append(efficiency)
                    cells.append(f"{rate:10.0f} {efficiency:5.2f}")
            mark = "" if min(module_efficiencies) >= 0.8 else "  (module under 0.8)"
            print(f"{n:7} {cells[0]} {cells[1]}   {cells[2]} {cells[3]}{mark}")

    if any(kind == "execute-sign" for kind, _ in order):
        print()
        print("Through CV_Execute (message file on disk, simple/simple), median microseconds")
        print(f"{'size':6} {'SIGN':>11} {'durable':>11} {'SIGN-dur':>11} {'VERIFY':>11}")
        for kind, case in order:
            if kind != "execute-sign":
                continue
            sign = values[(kind, case)]["module"]
            durable = values[("execute-durable", case)]["module"]
            verify = values[("execute-verify", case)]["module"]
            print(f"{case:6} {micro(sign)} {micro(durable)} {micro(sign - durable)} "
                  f"{micro(verify)}")
        print("  durable = writing the signed file, fsync, rename, fsync of the folder (its own "
              "row)")

    if ("peak-rss", "50m") in values:
        rss = values[("peak-rss", "50m")]["module"]
        size = values[("message-bytes", "50m")]["module"]
        print()
        print(f"Peak RSS of SIGN through CV_Execute on a {size / 2**20:.1f} MiB message: "
              f"{rss / 2**20:.1f} MiB = {rss / size:.2f} x message size (goal <= 2.20)")

    arc = [(kind, case) for kind, case in order if kind in ("arc-seal", "arc-validate")]
    if arc:
        print()
        print("ARC per message, median microseconds (limit: the RSA operations and hashes the step "
              "needs; limit+chain: with the chain validated again before sealing, or with every "
              "message signature checked; ratio: module/limit, peer/module)")
        print(f"{'op':8} {'case':11} {'module':>11} {'limit':>11} {'mod/lim':>7} {'goal':>5} "
              f"{'limit+chain':>11} {'mod/l+c':>7}  "
              + "  ".join(f"{peer:>11} {'x':>6}" for peer in ARC_PEERS))
        for kind, case in arc:
            row = values[(kind, case)]
            module, limit = row["module"], row["limit"]
            ratio = module / limit
            if "limit-chain" in row:
                chain = f"{micro(row['limit-chain'])} {module / row['limit-chain']:7.2f}"
            else:
                chain = f"{'-':>11} {'-':>7}"
            cells = []
            for peer in ARC_PEERS:
                if peer in row:
                    cells.append(f"{micro(row[peer])} {row[peer] / module:6.1f}")
                else:
                    cells.append(f"{'-':>11} {'-':>6}")
            mark = " (over the limit goal)" if ratio > ARC_GOAL else ""
            print(f"{kind[4:]:8} {case:11} {micro(module)} {micro(limit)} {ratio:7.2f} "
                  f"{ARC_GOAL:5.2f} {chain}  " + "  ".join(cells) + mark)

    per_mb = [(case, values[(kind, case)]["module"]) for kind, case in order if kind == "per-mb"]
    if per_mb:
        print()
        print("Linearity: DKIM_Sign milliseconds per MB (less the 1 KB message time), and header "
              "hashing nanoseconds per h= name")
        print("  " + "  ".join(f"{case}: {seconds * 1e3:.3f}" for case, seconds in per_mb))
        per_name = [(case, values[(kind, case)]["module"]) for kind, case in order
                    if kind == "per-name"]
        print("  " + "  ".join(f"{case} names: {seconds * 1e9:.0f}" for case, seconds in per_name))


if __name__ == "__main__":
    main()
