#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Heap allocations of a run whose server, given by name, stays silent, so
# that the name is looked up again at the end of its 8th silent interval,
# next to the same run before that lookup and the same run with the address.
# valgrind's heap summary of each; it prints figures, nothing passes or fails.
#
#   bench/probe/relookup-alloc.sh [BUILD_DIR]     (default: build)
#
# BUILD_DIR holds vorlok and the clock shim (libvlk_clock_shim.so), whose
# wait scale (20) passes the 15 s intervals in 0.75 s and whose lookup log
# counts the lookups. Runs as root, with CAP_SYS_TIME out of the bounding
# set, in a network and mount namespace of its own, whose /etc/hosts gives
# the name 127.0.0.1, where nothing listens: every request is refused
# ("recvfrom: Connection refused"), which is silence to the program.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ ${1:-} != --inside ]]; then
    [[ $(id -u) == 0 ]] || { echo "relookup-alloc.sh: needs root (namespaces)" >&2; exit 2; }
    build=$(cd "${1:-$root/build}" && pwd)
    exec setpriv --bounding-set=-sys_time -- unshare --net --mount --propagation private -- \
        bash "$here/relookup-alloc.sh" --inside "$build"
fi
build=$2
command -v valgrind >/dev/null || { echo "relookup-alloc.sh: valgrind missing" >&2; exit 2; }
for f in vorlok libvlk_clock_shim.so; do
    [[ -e $build/$f ]] || { echo "relookup-alloc.sh: no $build/$f" >&2; exit 2; }
done
ip link set lo up
tmp=$(mktemp -d /tmp/vlk-relookup-alloc.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
printf '127.0.0.1 localhost\n127.0.0.1 pool.vorlok.test\n' >"$tmp/hosts"
printf 'hosts: files\n' >"$tmp/nsswitch.conf"
mount --bind "$tmp/hosts" /etc/hosts
mount --bind "$tmp/nsswitch.conf" /etc/nsswitch.conf

run() {   # what, seconds, then vorlok's arguments
    local what=$1 secs=$2 tag
    shift 2
    tag=$(echo "$what" | tr -c 'a-z\n' _)
    timeout -s INT "$secs" env LD_PRELOAD="$build/libvlk_clock_shim.so" VLK_SHIM_LOG="$tmp/shim.$tag" \
        VLK_SHIM_WAIT_SCALE=20 VLK_SHIM_LOOKUP_LOG=1 \
        valgrind --tool=memcheck --log-file="$tmp/vg.$tag" "$build/vorlok" "$@" \
        >/dev/null 2>"$tmp/err.$tag" || true
    printf '%-36s %s; lookups %s, refused requests %s\n' "$what" \
        "$(grep -o 'total heap usage: .*' "$tmp/vg.$tag" | sed 's/total heap usage: //')" \
        "$(grep -c '^get' "$tmp/shim.$tag" || true)" "$(grep -c 'refused' "$tmp/err.$tag" || true)"
}
echo "Heap allocations, valgrind memcheck (allocs, frees, bytes):"
run "-h 127.0.0.1, 16 intervals" 12 -i 15 -h 127.0.0.1
run "-h pool.vorlok.test, 5 intervals" 4 -i 15 -h pool.vorlok.test
run "-h pool.vorlok.test, 16 intervals" 12 -i 15 -h pool.vorlok.test
