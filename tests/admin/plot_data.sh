# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot takes from a live log exactly the points that are in it: every
# measurement line (offset, error bar = round trip + dispersion, kernel
# frequency) and, from each "# box" line, the requested frequency attached to
# the measurement line that follows it. Rejection lines, "# inconsistent",
# datagram lines, the configuration dump and debug lines give no point, and a
# box line with no measurement after it gives none either.
. "$(dirname "$0")/lib.sh"
fixtures=$VLK_SRC/tests/admin/fixtures

/usr/bin/python3 "$plot" --data "$fixtures/live.log" >"$scratch/live.data" 2>"$scratch/err" ||
    fail "vorlok-plot --data failed: $(cat "$scratch/err")"
diff -u "$fixtures/live.data" "$scratch/live.data" >&2 || fail "points differ from fixtures/live.data (expected -, got +)"
[ ! -s "$scratch/err" ] || fail "unexpected messages: $(cat "$scratch/err")"

# A log still being written ends in half a line: skipped, with a note.
head -c -30 "$fixtures/live.log" >"$scratch/cut.log"
/usr/bin/python3 "$plot" --data "$scratch/cut.log" >"$scratch/cut.data" 2>"$scratch/err" ||
    fail "a log with an unfinished last line was refused: $(cat "$scratch/err")"
grep -q 'cut.log:40: skipped the unfinished last line' "$scratch/err" || fail "no note on the unfinished line: $(cat "$scratch/err")"
diff -u "$fixtures/live.data" "$scratch/cut.data" >&2 || fail "the unfinished box line changed the points"
# Cut into the last measurement line: that sample is not drawn.
grep -n '' "$fixtures/live.log" | sed -n '37p' | grep -q -- '-71.9' || fail "fixture changed: line 37 is not the last measurement"
head -n 36 "$fixtures/live.log" >"$scratch/cut2.log"
printf '46375 38400.130    1620.0     40.0     -71' >>"$scratch/cut2.log"
/usr/bin/python3 "$plot" --data "$scratch/cut2.log" >"$scratch/cut2.data" 2>/dev/null || fail "cut2.log refused"
diff <(head -n 5 "$fixtures/live.data") "$scratch/cut2.data" >&2 || fail "half a measurement line was drawn"
echo "plot points as in the log"
