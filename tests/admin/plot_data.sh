# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot --data gives the series the picture draws. The fixtures tell
# one story twice, as a replay prints it and as a live run does, and the
# expected rows (fixtures/*.csv) were worked out by hand from the lines
# (the live log also as journalctl prints it with its line prefixes):
#   - band edges: the lower and the higher of the two cross lines' phases,
#     whichever of the two lines comes first (the 5th sample lists the
#     higher one first); centre: their mean, (-600.0 + 400.5) / 2 = -99.75;
#   - asked: computed_freq / 65536, 20250624 -> 309 ppm; clamped to
#     +-250 ppm (16384000), and -17000000 -> -259.399414 -> -250;
#   - a replay's box line follows its sample, a live run's comes before it,
#     and a live run's freq column shows each clamped request on the next
#     sample (9, 9 after the inconsistent one, 250, -250); its last box line
#     has no sample and gives no row;
#   - settled from the 5th sample: the 2nd holds zero offset and zero
#     frequency error, the 4th's slopes (0.050 .. 0.125) do not, and the
#     6th's band ends exactly at 0.0, which counts as inside.
# The adaptive fixtures (vorlok -a) tell a story of their own the same two
# ways, and their rows too were worked out by hand:
#   - band edges and centre: the phase band and the phase decided, as
#     printed; no slopes (no cross lines); asked and clamped: computed_freq /
#     65536, never cut (884000 -> 13.488770; the kernel's +-500 ppm is the
#     discipline's own); window, and the frequency decided with its band;
#   - the hold between the 2nd and 3rd sample gives no row; the live run's
#     3rd sample reads its 657280 (10.029297 ppm);
#   - settled from the 3rd sample: the 2nd's band (828.0 .. 832.2) does not
#     hold 0, the 3rd's, 4th's and 5th's (a step's) do; its frequency band
#     holds its own decision always, so only the phase band counts.
# A sample given no measurement ("# adaptive ignored" in place of its
# decision line) has no band.
# Then the README's figures about its example picture are checked against
# what the tool extracts from examples/measurements.log replayed.
. "$(dirname "$0")/lib.sh"
fixtures=$VLK_SRC/tests/admin/fixtures

for kind in replay live adaptive_replay adaptive_live; do
    /usr/bin/python3 "$plot" --data "$fixtures/$kind.log" >"$scratch/$kind.csv" 2>"$scratch/err" ||
        fail "vorlok-plot --data $kind.log failed: $(cat "$scratch/err")"
    diff -u "$fixtures/$kind.csv" "$scratch/$kind.csv" >&2 ||
        fail "series of $kind.log differ from fixtures/$kind.csv (expected -, got +)"
    [ ! -s "$scratch/err" ] || fail "$kind.log: unexpected messages: $(cat "$scratch/err")"
done
/usr/bin/python3 "$plot" --data - <"$fixtures/replay.log" | cmp -s - "$fixtures/replay.csv" ||
    fail "the replay read from standard input gives other series"

# A live log cut so that it begins with a box line, before any datagram
# line: the box is its measurement line's (the next), since the datagram
# lines that follow make it a live run's; the rows are those of live.csv
# from the second on, 9 lines earlier.
tail -n +10 "$fixtures/live.log" >"$scratch/tail.log"
sed -n 1p "$scratch/tail.log" | grep -q '^# box' || fail "fixture changed: line 10 of live.log is not a box line"
awk -F, -v OFS=, 'NR == 1 {print; next} NR > 2 {$2 -= 9; print}' "$fixtures/live.csv" >"$scratch/tail.want"
/usr/bin/python3 "$plot" --data "$scratch/tail.log" | diff -u "$scratch/tail.want" - >&2 ||
    fail "a live log that begins with a box line gives other series"

sed '4s/.*/# adaptive ignored/' "$fixtures/adaptive_live.log" >"$scratch/ignored.log"
awk -F, -v OFS=, 'NR == 2 {$6 = $7 = $8 = $11 = $12 = $15 = $16 = $17 = $18 = ""} {print}' \
    "$fixtures/adaptive_live.csv" >"$scratch/ignored.want"
/usr/bin/python3 "$plot" --data "$scratch/ignored.log" | diff -u "$scratch/ignored.want" - >&2 ||
    fail "an ignored sample gives other series"

# As journalctl prints the service's lines without -o cat: its prefixes
# (the default short format, and -o short-iso, short-precise, short-full,
# short-monotonic) are taken off, the journal's own lines are skipped.
for form in 'Dec 21 10:%02d:%02d' '2026-12-21T10:%02d:%02d+0000' 'Dec 21 10:%02d:%02d.123456' \
    'Mon 2026-12-21 10:%02d:%02d UTC' '[  %d.%06d]'; do
    awk -v form="$form" '{ stamp = sprintf(form, NR / 60, NR % 60) }
        NR == 1 { print stamp " host systemd[1]: " $0; next }
        { print stamp " host vorlok[812]: " $0 }' "$fixtures/live.log" >"$scratch/journal.log"
    /usr/bin/python3 "$plot" --data "$scratch/journal.log" 2>"$scratch/err" | diff -u "$fixtures/live.csv" - >&2 ||
        fail "journal lines ($form ...) give other series: $(cat "$scratch/err")"
done

# A log still being written ends in half a line: skipped, with a note.
head -c -30 "$fixtures/live.log" >"$scratch/cut.log"
/usr/bin/python3 "$plot" --data "$scratch/cut.log" >"$scratch/cut.csv" 2>"$scratch/err" ||
    fail "a log with an unfinished last line was refused: $(cat "$scratch/err")"
grep -q 'cut.log:34: skipped the unfinished last line' "$scratch/err" || fail "no note on the unfinished line: $(cat "$scratch/err")"
diff -u "$fixtures/live.csv" "$scratch/cut.csv" >&2 || fail "the unfinished box line changed the series"
# Cut into the last measurement line: that sample is not drawn.
sed -n '31p' "$fixtures/live.log" | grep -q '^46375 39000.128 ' || fail "fixture changed: line 31 is not the last measurement"
head -n 30 "$fixtures/live.log" >"$scratch/cut2.log"
printf '46375 39000.128    1640.5     39.5      1' >>"$scratch/cut2.log"
/usr/bin/python3 "$plot" --data "$scratch/cut2.log" >"$scratch/cut2.csv" 2>/dev/null || fail "cut2.log refused"
diff <(head -n 6 "$fixtures/live.csv") "$scratch/cut2.csv" >&2 || fail "half a measurement line was drawn"

# The example: what the README says of its picture is what the tool finds.
"$VLK_BIN" -r <"$VLK_SRC/examples/measurements.log" >"$scratch/example.log" || fail "replay of the example failed"
/usr/bin/python3 "$plot" --data "$scratch/example.log" >"$scratch/example.csv" || fail "--data of the example failed"
/usr/bin/python3 - "$scratch/example.csv" "$VLK_SRC/README.md" "$VLK_SRC/doc/example-plot.png" <<'EOF' ||
import csv, datetime, re, sys
from PIL import Image

rows = list(csv.DictReader(open(sys.argv[1])))
text = open(sys.argv[2], encoding="utf-8").read()
# The sentences about the picture are in the README's section on plotting,
# up to the next heading of its level or above.
part = text.split("\n### Plotting: vorlok-plot\n", 1)[1]
readme = " ".join(re.split(r"\n#{2,3} ", part, maxsplit=1)[0].split())
when = lambda r: datetime.datetime.strptime(r["time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
boxed = [r for r in rows if r["band_low_us"]]
first, last = boxed[0], boxed[-1]
settled = next(r for r in rows if r["settled"] == "1")
hm = lambda r: divmod(int((when(r) - when(rows[0])).total_seconds() // 60), 60)
recorded = {r["freq_ppm"] for r in rows}
facts = {
    "recorded frequency": "fixed %g ppm" % float(recorded.pop()) if len(recorded) == 1 else "?",
    "recorded offset at the end": "climbs to %.2f s" % (float(rows[-1]["offset_us"]) / 1e6),
    "first decision after": "%d h %d min" % hm(first),
    "offset at the first decision": "%.2f s" % (float(first["band_centre_us"]) / 1e6),
    "settled after": "%d h %d min" % hm(settled),
    "last frequency": "%.2f ppm" % float(last["clamped_ppm"]),
    "last band": "%+.1f to %+.1f µs" % (float(last["band_low_us"]), float(last["band_high_us"])),
}
bad = 0
for what, text in facts.items():
    if text not in readme:
        print("README lacks the %s: %s" % (what, text)); bad = 1
description = Image.open(sys.argv[3]).text.get("Description", "")
picture = "settled after %s; last decision: %s, offset band %s" % (
    facts["settled after"], facts["last frequency"], facts["last band"])
if description != picture:
    print("doc/example-plot.png is not the example's picture of now (make it with "
          "doc/make-plot.sh): it says %r, the log %r" % (description, picture)); bad = 1
sys.exit(bad)
EOF
    fail "the README's figures about the example are not the example's"
echo "plot series as in the log; README figures as in the example"
