# SPDX-License-Identifier: BSD-2-Clause
# Every option of the built program's --help (which has a row for each
# option of its usage text, and the long words) is in the manual page, in
# the synopsis and as an entry of OPTIONS with its argument name, and
# OPTIONS documents no option that --help does not list; and the same for
# vorlok-plot(1) against vorlok-plot --help, with its exit statuses.
. "$(dirname "$0")/lib.sh"
need man man-db

status=0
"$VLK_BIN" 2>"$scratch/usage" >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "vorlok without arguments exited $status, not 1"
grep -q '^Usage: ' "$scratch/usage" || fail "no usage text: $(cat "$scratch/usage")"

# "[-c count]", "-h hostname", "[-d]" ... as "-c count", "-h hostname", "-d".
sed 's/^Usage: [^ ]*//' "$scratch/usage" | tr -d '[]' | tr '\t' ' ' |
    grep -oE -- '-[a-z]( [a-z_]+)?' | sed 's/ -$//' | sort -u >"$scratch/usage.opts"
[ "$(wc -l <"$scratch/usage.opts")" -ge 12 ] || fail "usage text parsed badly: $(cat "$scratch/usage.opts")"

# The rows of --help: "  -c count      text", "  --help        text".
"$VLK_BIN" --help >"$scratch/help" || fail "vorlok --help exited $?"
sed -nE 's/^  (--?[a-zA-Z][a-z-]*( [a-z_]+)?)  .*/\1/p' "$scratch/help" | sort -u >"$scratch/help.opts"
missing=$(comm -23 "$scratch/usage.opts" "$scratch/help.opts")
[ -z "$missing" ] || fail "options of the usage text without a row in --help: $missing"

LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$VLK_SRC/man/vorlok.8" 2>/dev/null | col -bx >"$scratch/page.txt"
# The entries of OPTIONS: the tag line after each .TP, up to the next
# section, as ".BI \-c " count"" or ".B \-d".
awk '/^\.SH / {on = ($2 == "OPTIONS"); next} on && tag {print; tag = 0} on && /^\.TP/ {tag = 1}' \
    "$VLK_SRC/man/vorlok.8" | sed -E 's/^\.BI? +//; s/\\-/-/g; s/"//g; s/ +/ /g; s/ $//' |
    sort -u >"$scratch/page.opts"
synopsis=$(awk '/^SYNOPSIS$/ {on = 1; next} /^[A-Z]/ {on = 0} on' "$scratch/page.txt" | tr -s ' \n' ' ')

while read -r opt; do
    grep -qxF -- "$opt" "$scratch/page.opts" || fail "option '$opt' of --help has no entry in OPTIONS"
    case "$synopsis" in
    *"$opt"*) ;;
    *) fail "option '$opt' of --help is not in the SYNOPSIS" ;;
    esac
done <"$scratch/help.opts"
extra=$(comm -13 "$scratch/help.opts" "$scratch/page.opts" | tr '\n' ' ')
[ -z "$extra" ] || fail "OPTIONS documents what --help does not have: $extra"
echo "all $(wc -l <"$scratch/help.opts") options of --help are documented"

# vorlok-plot(1) against the tool's own --help: the same options with the
# same argument names, each in the SYNOPSIS, and the same exit statuses.
plot_page=$VLK_SRC/man/vorlok-plot.1
/usr/bin/python3 "$plot" --help >"$scratch/plot-help" || fail "vorlok-plot --help failed"
# "  -o png, --output png  the picture ..." -> "-o png, --output png"
awk '/^options:/ {on = 1; next} /^$/ {on = 0} on && /^  -/' "$scratch/plot-help" |
    sed -E 's/^ +//; s/  .*//' | sort >"$scratch/plot-help.opts"
[ "$(wc -l <"$scratch/plot-help.opts")" -ge 6 ] || fail "vorlok-plot --help parsed badly: $(cat "$scratch/plot-help.opts")"
# ".TP" then "\fB\-o\fR \fIpng\fR, \fB\-\-output\fR \fIpng\fR"; the list of
# CSV columns between .RS and .RE is not an option.
awk '/^\.SH / {on = ($2 == "OPTIONS"); next} /^\.RS/ {inner = 1} /^\.RE/ {inner = 0}
     on && !inner && tag {print; tag = 0} on && !inner && /^\.TP/ {tag = 1}' \
    "$plot_page" | sed -E 's/\\f[BIR]//g; s/\\-/-/g' | sort >"$scratch/plot-page.opts"
diff -u "$scratch/plot-help.opts" "$scratch/plot-page.opts" >&2 ||
    fail "the OPTIONS of vorlok-plot(1) are not those of vorlok-plot --help (--help -, page +)"
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$plot_page" 2>/dev/null | col -bx >"$scratch/plot-page.txt"
synopsis=$(awk '/^SYNOPSIS$/ {on = 1; next} /^[A-Z]/ {on = 0} on' "$scratch/plot-page.txt" | tr -s ' \n' ' ')
# Each entry by one of its names: "-o png, --output png" by -o or --output.
while read -r entry; do
    found=0
    for opt in $(grep -oE -- '(^| )--?[a-z]+' <<<"$entry"); do
        case " $synopsis " in *[\ \[]"$opt"[\ \]]*) found=1 ;; esac
    done
    [ $found -eq 1 ] || fail "option '$entry' of vorlok-plot is not in the SYNOPSIS of vorlok-plot(1)"
done <"$scratch/plot-help.opts"
awk '/^exit status:/ {on = 1; next} on && /^  [0-9] / {print $1}' "$scratch/plot-help" >"$scratch/plot-help.status"
awk '/^\.SH / {on = ($0 ~ /^\.SH "?EXIT STATUS"?$/); next} on && /^\.B [0-9]$/ {print $2}' "$plot_page" \
    >"$scratch/plot-page.status"
[ -s "$scratch/plot-help.status" ] && diff -u "$scratch/plot-help.status" "$scratch/plot-page.status" >&2 ||
    fail "exit statuses of vorlok-plot --help and vorlok-plot(1) differ"
echo "vorlok-plot(1) lists the $(wc -l <"$scratch/plot-help.opts") options and the exit statuses of --help"
