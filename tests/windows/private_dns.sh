#!/usr/bin/env bash
# private_dns.sh -- runs the Windows DNS test under Wine in a network and mount namespace of its
# own: loopback only, NSD on 127.0.0.1:53 serving the zones, a silent server on 127.0.0.2:53, and
# a resolv.conf of the test's bind-mounted over /etc/resolv.conf inside the namespace only (Wine's
# DnsQuery_A asks the servers that file names). The machine's resolver is never touched.
#   private_dns.sh WINE_RUN TEST_EXE NSD ZONE_FILE...   (each zone named by its $ORIGIN)
# Exits 77 (skipped) where namespaces cannot be made: not root, or no unshare.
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
wine_run=$1
test_exe=$2
nsd=$3
shift 3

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

use_server() {
    # Rewritten in place: the bind mount holds this very file. One try, one second, so that the
    # silent server's row ends quickly.
    printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$1" >"$work/resolv.conf"
}
use_server 127.0.0.1
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 1

cat >"$work/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: 53
  do-ip6: no
  username: ""
  chroot: ""
  server-count: 1
  verbosity: 1
  zonesdir: "$work"
  pidfile: "$work/nsd.pid"
  database: ""
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  xfrdir: "$work"
  logfile: "$work/nsd.log"
remote-control:
  control-enable: no
CONF
for zone_file in "$@"; do
    origin=$(sed -n 's/^\$ORIGIN[[:space:]]*\([^[:space:]]*\)\.[[:space:]]*$/\1/p' "$zone_file")
    cp "$zone_file" "$work/$origin.zone"
    printf 'zone:\n  name: "%s"\n  zonefile: "%s.zone"\n' "$origin" "$origin" >>"$work/nsd.conf"
done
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

# First every row that NSD answers, then the silent server's rows with their own resolv.conf.
status=0
"$wine_run" "$test_exe" --gtest_filter='NsdAnswers.*' || status=1
use_server 127.0.0.2
"$wine_run" "$test_exe" --gtest_filter='SilentServer.*' || status=1
exit $status
