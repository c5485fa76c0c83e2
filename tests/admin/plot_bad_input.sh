# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot refuses what is not a usable log, with a message that says why
# (naming the line where there is one) and status 1, and writes no picture
# for it, neither to a file nor to standard output; a usage error is
# status 2. --version names the version of the source tree's project.
. "$(dirname "$0")/lib.sh"
f=$scratch
printf '' >"$f/empty.log"
printf 'Listening...\n46375 36600.118  rejected packet: STRATUM==0\n# inconsistent\n# box [( 0.1 , 1.0 )  ( 0.2 , 2.0 )]  delta_f 0.000  computed_freq 0\n' >"$f/none.log"
printf 'packet of length 48 received\n46375 36000.120    1650.2     40.1     812.5    305.2    655360\n46375 36600.121    1702.9     x38.0     830.1    298.7    655360\n' >"$f/damaged.log"
printf '46375 36000.120    1650.2     40.1     812.5    305.2    655360\n# box [( -1.212 , 845.0 )  ( -0.804  delta_f 1.008\n' >"$f/box.log"
printf '46375 86400.000    1650.2     40.1     812.5    305.2    655360\n' >"$f/time.log"
printf '46375 36000.120    1650.2     40.1       nan    305.2    655360\n' >"$f/nan.log"
printf '99999999999 36000.120    1650.2     40.1     812.5    305.2    655360\n' >"$f/day.log"
printf '{"MESSAGE":"46375 36000.120    1650.2     40.1     812.5    305.2    655360"}\n' >"$f/json.log"
head -c 4096 /dev/urandom >"$f/binary.log"
printf '\x00\x01\x02 46375\n' >>"$f/binary.log"
mkdir "$f/dir.log"
# Hostile lines: fields of 50 digits and of 10^5 characters in every place
# of a measurement and a box line, each line damaged at its end, so that a
# pattern that can split a string of digits in more than one way backtracks
# over all of them (50 digits took 10 s); integer fields beyond Python's
# 4300 digits; a value that would overflow the picture's sums; a line of more
# than the 1 MiB that is read; box lines that no measurement line takes.
/usr/bin/python3 - "$f" <<'EOF_HOSTILE'
import sys
f = sys.argv[1]
good = "46375 36000.120    1650.2     40.1     812.5    305.2    655360\n"
box = ["-0.5", "-900.0", "0.3", "1300.0", "1.0", "589824"]
def write(name, text):
    with open("%s/%s" % (f, name), "w") as out:
        out.write(text)
d50 = "1" * 50
write("digits50.log", "46375 36000.120 %s %s %s %s x\n" % (d50, d50, d50, d50))
wide = "1" * 100000
for i in range(4):
    fields = ["1650.2", "40.1", "812.5", "305.2"]
    fields[i] = wide + "." + wide
    write("wide_m%d.log" % i, "46375 36000.120 %s 655360 x\n" % " ".join(fields))
for i in range(6):
    fields = list(box)
    fields[i] = wide
    write("wide_b%d.log" % i, good + "# box [( %s , %s )  ( %s , %s )]  delta_f %s  computed_freq %s x\n"
          % tuple(fields))
many = "1" * 5000
write("int_day.log", "%s 36000.120    1650.2     40.1     812.5    305.2    655360\n" % many)
write("int_second.log", "46375 %s.120    1650.2     40.1     812.5    305.2    655360\n" % many)
write("int_millis.log", "46375 36000.%s    1650.2     40.1     812.5    305.2    655360\n" % many)
write("int_freq.log", "46375 36000.120    1650.2     40.1     812.5    305.2    %s\n" % many)
write("int_computed.log", good + "# box [( -0.5 , -900.0 )  ( 0.3 , 1300.0 )]  delta_f 1.0  computed_freq %s\n" % many)
write("huge.log", "46375 36000.120    1650.2     40.1  1%s.0    305.2    655360\n" % ("0" * 300))
write("long_line.log", good + "# box " + "1" * (2 << 20) + "\n")
b = "# box [( -0.500 , -900.0 )  ( 0.300 , 1300.0 )]  delta_f 1.000  computed_freq 589824\n"
write("replay_untaken.log", b + good)
write("live_untaken.log", "packet of length 48 received\n" + good + "packet of length 48 received\n" + b)
# The adaptive discipline's lines (-a): cut short, a field of 10^5
# digits, a kernel frequency beyond its +-500 ppm, a hold at no time of day.
fit = ("# adaptive fit window 2 span 600 phase 830.1 [828.0 832.2] freq 10.0293 "
       "[10.0223 10.0363] pull 3.4593 computed_freq %s\n")
write("adaptive_cut.log", good + "# adaptive fit window 2 span 600 phase 830.1 [828.0\n")
write("adaptive_wide.log", good + fit.replace("830.1", wide) % "884000")
write("adaptive_range.log", good + fit % "32768001")
write("adaptive_hold.log", good + "# adaptive hold 46375 86400.000 freq 10.0 computed_freq 0\n")
write("adaptive_word.log", good + "# adaptive guess\n")
write("adaptive_untaken.log", fit % "884000" + good)
EOF_HOSTILE

# log | extra arguments | what the message must say
cases=(
    "missing.log||missing.log: No such file or directory"
    "empty.log||empty.log: no measurement line in the log"
    "none.log||none.log: no measurement line in the log"
    "damaged.log||damaged.log:3: damaged measurement line"
    "box.log||box.log:2: damaged \"# box\" line"
    "time.log||time.log:1: no such time of day: 86400.000"
    "nan.log||nan.log:1: skew is nan"
    "day.log||day.log:1: no such day: 99999999999"
    "binary.log||binary.log: no measurement line in the log"
    "json.log||json.log: no measurement line in the log (it reads the lines vorlok prints, as \`journalctl -u vorlok -o cat\` gives them)"
    "dir.log||dir.log: Is a directory"
    "digits50.log||digits50.log:1: damaged measurement line: 46375 36000.120 1111"
    "wide_m0.log||wide_m0.log:1: damaged measurement line"
    "wide_m1.log||wide_m1.log:1: damaged measurement line"
    "wide_m2.log||wide_m2.log:1: damaged measurement line"
    "wide_m3.log||wide_m3.log:1: damaged measurement line"
    "wide_b0.log||wide_b0.log:2: damaged \"# box\" line"
    "wide_b1.log||wide_b1.log:2: damaged \"# box\" line"
    "wide_b2.log||wide_b2.log:2: damaged \"# box\" line"
    "wide_b3.log||wide_b3.log:2: damaged \"# box\" line"
    "wide_b4.log||wide_b4.log:2: damaged \"# box\" line"
    "wide_b5.log||wide_b5.log:2: damaged \"# box\" line"
    "int_day.log||int_day.log:1: no such day: 1111"
    "int_second.log||int_second.log:1: no such time of day: 1111"
    "int_millis.log||int_millis.log:1: no such time of day: 36000.1111"
    "int_freq.log||int_freq.log:1: freq is beyond the 32-bit range: 1111"
    "int_computed.log||int_computed.log:2: damaged \"# box\" line"
    "huge.log||huge.log:1: skew is out of range: 1000"
    "long_line.log||long_line.log:2: a line of more than 1048576 bytes"
    "replay_untaken.log||replay_untaken.log:1: no \"# box\" line of the log has its measurement line"
    "live_untaken.log||live_untaken.log:4: no \"# box\" line of the log has its measurement line"
    "adaptive_cut.log||adaptive_cut.log:2: damaged \"# adaptive\" line"
    "adaptive_wide.log||adaptive_wide.log:2: phase is 1111"
    "adaptive_range.log||adaptive_range.log:2: damaged \"# adaptive\" line"
    "adaptive_hold.log||adaptive_hold.log:2: no such time of day: 86400.000"
    "adaptive_word.log||adaptive_word.log:2: damaged \"# adaptive\" line"
    "adaptive_untaken.log||adaptive_untaken.log:1: no \"# adaptive\" line of the log has its measurement line"
    "time.log|--size 12x9|width and height must lie between 200 and 8000 pixels"
    "time.log|--size big|size must be WIDTHxHEIGHT"
)
for c in "${cases[@]}"; do
    IFS='|' read -r log extra want <<<"$c"
    [ "$log" = - ] || log=$f/$log
    case $extra in --size*) expect=2 ;; *) expect=1 ;; esac
    for out in "$f/out.png" -; do
        status=0
        # shellcheck disable=SC2086  # the extra arguments are split on purpose
        # Each case is quick: the bound only stops a parser that is not.
        timeout 20 /usr/bin/python3 "$plot" $extra -o "$out" "$log" </dev/null >"$f/out" 2>"$f/err" ||
            status=$?
        [ "$status" -eq "$expect" ] || fail "$log $extra -o $out: status $status, not $expect"
        grep -qF -- "$want" "$f/err" || fail "$log $extra: message lacks '$want': $(cat "$f/err")"
        grep -q 'vorlok-plot' "$f/err" || fail "$log $extra: the message does not name vorlok-plot"
        grep -q Traceback "$f/err" && fail "$log $extra: a Python traceback instead of a message"
        [ ! -e "$f/out.png" ] || fail "$log $extra: a picture was written"
        [ ! -s "$f/out" ] || fail "$log $extra -o $out: something was written to standard output"
    done
done
# Usage errors: status 2, with the usage line.
usage_cases=(
    "-|reading standard input: name the picture with -o"
    "--data -o $f/x.csv $VLK_SRC/tests/admin/fixtures/live.log|--data prints on standard output"
    "--colour red $VLK_SRC/tests/admin/fixtures/live.log|unrecognized arguments: --colour"
    "|the following arguments are required: log"
)
for c in "${usage_cases[@]}"; do
    IFS='|' read -r args want <<<"$c"
    status=0
    # shellcheck disable=SC2086  # the arguments are split on purpose
    /usr/bin/python3 "$plot" $args <"$VLK_SRC/tests/admin/fixtures/live.log" >"$f/out" 2>"$f/err" || status=$?
    [ "$status" -eq 2 ] || fail "vorlok-plot $args: status $status, not 2"
    grep -qF -- "$want" "$f/err" && grep -q '^usage: vorlok-plot' "$f/err" ||
        fail "vorlok-plot $args: $(cat "$f/err")"
    [ ! -s "$f/out" ] && [ ! -e "$f/x.csv" ] || fail "vorlok-plot $args wrote something"
done
# The default picture name never overwrites the log itself.
cp "$VLK_SRC/tests/admin/fixtures/live.log" "$f/live.png"
status=0
/usr/bin/python3 "$plot" "$f/live.png" 2>"$f/err" || status=$?
[ "$status" -eq 1 ] && grep -q 'would replace the log' "$f/err" || fail "a log named .png was overwritten"
cmp -s "$VLK_SRC/tests/admin/fixtures/live.log" "$f/live.png" || fail "the log was changed"
# A picture that cannot be written.
status=0
/usr/bin/python3 "$plot" -o "$f/no/such.png" "$f/live.png" 2>"$f/err" || status=$?
[ "$status" -eq 1 ] && grep -qF "$f/no/such.png: No such file or directory" "$f/err" ||
    fail "unwritable picture: status $status, $(cat "$f/err")"
# The copy in the source tree reads its version from the project.
version=$(sed -n 's/^project(vorlok VERSION \([0-9.]*\) .*/\1/p' "$VLK_SRC/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
got=$(/usr/bin/python3 "$plot" --version) || fail "--version failed"
[ "$got" = "vorlok-plot $version (uninstalled, from the source tree $VLK_SRC)" ] || fail "--version says: $got"
echo "bad input refused"
