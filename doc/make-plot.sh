#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Renders doc/example-plot.png, the README's picture: the example
# measurement log replayed through the frequency discipline (vorlok -r, which
# opens no socket and touches neither the clock nor the kernel frequency),
# drawn by tools/vorlok-plot: the recorded offset beside the simulated one
# (the band between the "# box" phases), and the frequencies.
#
# usage: doc/make-plot.sh [path/to/vorlok]     (default: build/vorlok)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vorlok=${1:-$root/build/vorlok}
log=$root/examples/measurements.log
out=$root/doc/example-plot.png
[ -x "$vorlok" ] || { echo "make-plot.sh: no program at $vorlok: build it first, or name it" >&2; exit 1; }
[ -f "$log" ] || { echo "make-plot.sh: no example log at $log" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nocap=()
command -v setpriv >/dev/null && nocap=(setpriv --bounding-set=-sys_time --)
"${nocap[@]}" "$vorlok" -r <"$log" >"$tmp/replayed.log"
/usr/bin/python3 "$root/tools/vorlok-plot" --size 1200x900 \
    --title "examples/measurements.log, replayed through the discipline (vorlok -r)" \
    -o "$out" "$tmp/replayed.log"
echo "wrote $out"
