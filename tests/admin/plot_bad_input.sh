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
head -c 4096 /dev/urandom >"$f/binary.log"
printf '\x00\x01\x02 46375\n' >>"$f/binary.log"
mkdir "$f/dir.log"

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
    "dir.log||dir.log: Is a directory"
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
        /usr/bin/python3 "$plot" $extra -o "$out" "$log" </dev/null >"$f/out" 2>"$f/err" || status=$?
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
