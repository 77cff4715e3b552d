#!/usr/bin/env bash
# private_dns.sh -- runs a command (Windows programs under Wine, and Linux ones beside them) in a
# network and mount namespace of its own: loopback only, NSD on 127.0.0.1:53 serving the zones, a
# silent server on 127.0.0.2:53, and a resolv.conf of the test's bind-mounted over
# /etc/resolv.conf inside the namespace only (Wine's DnsQuery_A asks the servers that file names,
# as does every Linux resolver). The machine's resolver is never touched.
#   private_dns.sh NSD ZONE_FILE... -- COMMAND [ARGUMENT...]
# A zone file may hold several $ORIGIN sections; each becomes a zone of its own, given an SOA
# record when it has none. COMMAND finds the resolv.conf in CVDK_RESOLV_CONF and may rewrite it
# (in place: the bind mount holds that very file) to point at 127.0.0.2, the silent server.
# Its exit status is the script's. Exits 77 (skipped) where namespaces cannot be made: not root,
# or no unshare.
set -uo pipefail

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
        echo "skipped: a private network namespace needs root and unshare"
        exit 77
    fi
    if ! unshare --net --mount true 2>/dev/null; then
        echo "skipped: this machine does not allow network namespaces"
        exit 77
    fi
    exec unshare --net --mount -- "$0" --inside "$@"
fi
shift
nsd=$1
shift
zone_files=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    zone_files+=("$1")
    shift
done
if [ $# -eq 0 ]; then
    echo "usage: private_dns.sh NSD ZONE_FILE... -- COMMAND [ARGUMENT...]" >&2
    exit 2
fi
shift

work=$(mktemp -d /tmp/cvdk-windns-XXXXXX)
nsd_pid=
silent_pid=
cleanup() {
    # Only the two servers started here, by their PIDs.
    for pid in $nsd_pid $silent_pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || exit 1
ip addr add 127.0.0.2/8 dev lo 2>/dev/null  # already there on most kernels; harmless if so

# One try, one second, so that a row against the silent server ends quickly.
export CVDK_RESOLV_CONF=$work/resolv.conf
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$CVDK_RESOLV_CONF"
mount --bind "$CVDK_RESOLV_CONF" /etc/resolv.conf || exit 1

cat >"$work/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: 53
  do-ip6: no
  username: ""
  chroot: ""
  server-count: 1
  verbosity: 1
  zonesdir: "$work/zones"
  pidfile: "$work/nsd.pid"
  database: ""
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  xfrdir: "$work"
  logfile: "$work/nsd.log"
remote-control:
  control-enable: no
CONF
# Every $ORIGIN section to the zone file of its origin (sections of one origin join); lines
# before the first $ORIGIN are comments. The first pass notes which origins bring their own SOA.
mkdir "$work/zones"
awk -v zones="$work/zones" '
    NR != FNR && FNR == 1 { origin = "" }
    FNR == NR {
        if ($1 == "$ORIGIN") { origin = tolower($2) }
        else if (origin != "" && toupper($0) ~ /[[:space:]]SOA[[:space:]]/) { hasSoa[origin] = 1 }
        next
    }
    $1 == "$ORIGIN" {
        origin = tolower($2)
        file = zones "/" origin "zone"
        if (!(origin in started)) {
            started[origin] = 1
            print origin > (zones "/list")
            print "$ORIGIN " origin > file
            print "$TTL 300" > file
            if (!(origin in hasSoa)) { print "@ IN SOA ns hostmaster 1 3600 600 86400 300" > file }
        }
        next
    }
    origin != "" { print > file }
' <(cat "${zone_files[@]}") <(cat "${zone_files[@]}")
# An empty root zone answers "no such name" for every name outside the others, as the zone-file
# stand-in of the Linux build does for a name its file does not hold.
if ! grep -qx '\.' "$work/zones/list"; then
    printf '$ORIGIN .\n$TTL 300\n@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 300\n' \
        >"$work/zones/.zone"
    echo . >>"$work/zones/list"
fi
while read -r origin; do
    name=${origin%.}
    name=${name:-.}
    printf 'zone:\n  name: "%s"\n  zonefile: "%szone"\n' "$name" "$origin" >>"$work/nsd.conf"
done <"$work/zones/list"
"$nsd" -d -c "$work/nsd.conf" &
nsd_pid=$!
# A server that takes every question and answers none.
/usr/bin/python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 53))
print("ready", flush=True)
time.sleep(120)
' >"$work/silent.ready" &
silent_pid=$!

ready=0
for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/53) 2>/dev/null && grep -q ready "$work/silent.ready"; then
        ready=1
        break
    fi
    sleep 0.05
done
if [ $ready -ne 1 ]; then
    echo "the servers did not start:" >&2
    cat "$work/nsd.log" >&2
    exit 1
fi

"$@"
