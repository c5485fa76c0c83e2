#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Figures for an NTS one-shot against a local chronyd with NTS: wall time
# and peak RSS of vorlok -n -c 1 beside the plain vorlok -c 1 and beside
# chronyd -Q with NTS (chrony's one-shot), all in the same run; and the key
# exchange's share of vorlok's time beside a bare TLS 1.3 handshake with the
# same library (GnuTLS), the same server and the same checks (handshake.c),
# in one process and as a process of its own. Prints figures, never fails
# on them: a benchmark, not a test.
#
# As root, from anywhere. It re-runs itself inside a network namespace with
# CAP_SYS_TIME out of the bounding set; chronyd runs with -x there, its files
# in a temporary folder, and is stopped by its pid at the end. Settings:
#   VORLOK       the binary to measure (default: a Release build in
#                build-bench/ beside the repository's build directories)
#   VLK_RUNS     timed runs of each program (default 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${VLK_RUNS:-20}

if [ "${VLK_BENCH_INSIDE:-}" != 1 ]; then
    for tool in chronyd gcc certtool ip unshare setpriv pkg-config; do
        command -v "$tool" >/dev/null ||
            { echo "run.sh: $tool missing (apt-get install chrony gcc gnutls-bin iproute2 util-linux pkg-config)" >&2; exit 2; }
    done
    if [ -z "${VORLOK:-}" ]; then
        VORLOK=$root/build-bench/vorlok
        cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
        cmake --build "$root/build-bench" -j6 --target vorlok >&2
    fi
    export VORLOK VLK_BENCH_INSIDE=1
    exec unshare --net -- setpriv --bounding-set=-sys_time -- bash "$0" "$@"
fi

grep -q '^CapBnd:.*' /proc/self/status
if [ $(( 0x$(sed -n 's/^CapBnd:\s*//p' /proc/self/status) >> 25 & 1 )) -ne 0 ]; then
    echo "run.sh: CAP_SYS_TIME still in the bounding set: refusing to run" >&2
    exit 1
fi
ip link set lo up
tmp=$(mktemp -d)
chrony_pid=
cleanup() {
    [ -n "$chrony_pid" ] && kill "$chrony_pid" 2>/dev/null && wait "$chrony_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

gcc -O2 -static -o "$tmp/spawn" "$root/bench/probe/spawn.c"
# shellcheck disable=SC2046  # pkg-config's words are separate flags
gcc -O2 -o "$tmp/handshake" "$here/handshake.c" $(pkg-config --cflags --libs gnutls)

# A CA and a certificate for 127.0.0.1.
printf 'cn = "bench CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$tmp/ca.tmpl"
printf 'cn = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nexpiration_days = 2\n' >"$tmp/srv.tmpl"
certtool --generate-privkey --key-type=ecdsa --outfile "$tmp/ca.key" 2>/dev/null
certtool --generate-self-signed --load-privkey "$tmp/ca.key" --template "$tmp/ca.tmpl" --outfile "$tmp/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile "$tmp/srv.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$tmp/srv.key" --load-ca-certificate "$tmp/ca.pem" \
    --load-ca-privkey "$tmp/ca.key" --template "$tmp/srv.tmpl" --outfile "$tmp/srv.pem" 2>/dev/null
cat "$tmp/srv.pem" "$tmp/ca.pem" >"$tmp/chain.pem"

mkdir -p "$tmp/keys"
cat >"$tmp/chrony.conf" <<CONF
local stratum 10
allow 127.0.0.1
bindaddress 127.0.0.1
port 123
cmdport 0
bindcmdaddress /
pidfile $tmp/chronyd.pid
driftfile $tmp/drift
ntsserverkey $tmp/srv.key
ntsservercert $tmp/chain.pem
ntsdumpdir $tmp/keys
CONF
chronyd -x -d -u root -f "$tmp/chrony.conf" >"$tmp/chronyd.log" 2>&1 &
chrony_pid=$!
for _ in $(seq 50); do
    "$VORLOK" -c 1 -i 1 -h 127.0.0.1 >/dev/null 2>&1 && break
    sleep 0.1
done

# chrony's one-shot with NTS: -Q measures and exits, setting nothing.
cat >"$tmp/client.conf" <<CONF
server 127.0.0.1 iburst nts
ntstrustedcerts $tmp/ca.pem
cmdport 0
pidfile $tmp/client.pid
CONF

names=(plain nts chronyd handshake)
cmds=("$VORLOK -c 1 -i 5 -h 127.0.0.1"
      "$VORLOK -n -C $tmp/ca.pem -c 1 -i 5 -h 127.0.0.1"
      "$(command -v chronyd) -Q -u root -f $tmp/client.conf"
      "$tmp/handshake 127.0.0.1 4460 $tmp/ca.pem 1")
for n in "${names[@]}"; do : >"$tmp/$n.runs"; done
# Interleaved, so that the machine's load falls on all of them alike.
for _ in $(seq "$runs"); do
    for i in "${!names[@]}"; do
        # shellcheck disable=SC2086  # the command's words
        "$tmp/spawn" "$tmp/${names[$i]}.out" "$tmp/${names[$i]}.err" ${cmds[$i]} >>"$tmp/${names[$i]}.runs"
    done
done

median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); else print "?"}'; }
echo "One-shot against chronyd with NTS on loopback, $runs runs each, medians:"
printf '%-34s %12s %14s %8s\n' "program" "wall (ms)" "peak RSS (kB)" "failed"
for i in "${!names[@]}"; do
    f=$tmp/${names[$i]}.runs
    wall=$(awk '{print $1 / 1000}' "$f" | median)
    rss=$(awk '{print $2}' "$f" | median)
    bad=$(awk '$3 != 0' "$f" | wc -l)
    label=${cmds[$i]//$tmp\//}
    label=${label//$VORLOK/vorlok}
    label=${label//$(command -v chronyd)/chronyd}
    printf '%-34s %12s %14s %8s\n' "${label:0:34}" "$wall" "$rss" "$bad"
done

# The handshake alone, in one process, without process start and library
# loading: 50 in a row.
"$tmp/handshake" 127.0.0.1 4460 "$tmp/ca.pem" 50 >"$tmp/inproc" || true
inproc=$(awk '{print $2 / 1000}' "$tmp/inproc" | median)
plain=$(awk '{print $1 / 1000}' "$tmp/plain.runs" | median)
nts=$(awk '{print $1 / 1000}' "$tmp/nts.runs" | median)
hs=$(awk '{print $1 / 1000}' "$tmp/handshake.runs" | median)
echo
echo "bare TLS 1.3 handshake in one process (median of 50): $inproc ms"
awk -v p="$plain" -v n="$nts" -v h="$hs" -v i="$inproc" 'BEGIN {
    printf "NTS one-shot minus plain one-shot (the key exchange, GnuTLS loading, sealing): %.2f ms\n", n - p
    printf "bare handshake as a process of its own: %.2f ms\n", h
    printf "target, bare handshake process + 1.1 x plain: %.2f ms; NTS one-shot: %.2f ms (%s)\n",
           h + 1.1 * p, n, n <= h + 1.1 * p ? "met" : "not met"
}'
