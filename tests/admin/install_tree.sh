# SPDX-License-Identifier: BSD-2-Clause
# cmake --install into a throw-away root, with the prefix /usr/local as an
# administrator building from source would use: exactly the expected files
# with their modes, nothing setuid or setgid, the unit pointing at the
# helper and the program where this install put them, and the installed
# pieces working, the plot tool and its manual page with the project's
# version.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}"
root=$scratch/root
prefix=/usr/local

DESTDIR=$root "$VLK_CMAKE" --install "$VLK_BUILD" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$scratch/install.log")"

sed 's/#.*//; /^ *$/d' "$VLK_SRC/tests/admin/expected-files.txt" |
    awk -v p="${prefix#/}" '{printf "%s/%s %s\n", p, $1, $2}' | sort >"$scratch/expected"
(cd "$root" && find . ! -type d -printf '%P 0%m\n') | sort >"$scratch/got"
diff -u "$scratch/expected" "$scratch/got" >&2 || fail "installed files or modes differ (expected -, got +)"

special=$(find "$root" -perm /7000)
[ -z "$special" ] || fail "setuid, setgid or sticky bits on: $special"
odd_dirs=$(find "$root" -type d ! -perm 0755)
[ -z "$odd_dirs" ] || fail "directories not 0755: $odd_dirs"

unit=$root$prefix/share/doc/vorlok/examples/vorlok.service
grep -qx "ExecStart=$prefix/libexec/vorlok/keep-frequency $prefix/sbin/vorlok -l -m /run/vorlok/metrics.prom \$VORLOK_OPTIONS -h \$VORLOK_SERVER" "$unit" ||
    fail "the installed unit does not start $prefix/sbin/vorlok through its helper: $(grep ExecStart "$unit")"
# Nothing but the program's path differs from the unit in the repository.
diff <(grep -v '^ExecStart=' "$VLK_SRC/contrib/vorlok.service") <(grep -v '^ExecStart=' "$unit") >&2 ||
    fail "the installed unit differs from contrib/vorlok.service"

# The page as the build made it: man/vorlok.8 with the release in its .TH
# line (what that line says is checked in deb_docs).
gzip -dc "$root$prefix/share/man/man8/vorlok.8.gz" | cmp -s - "$VLK_BUILD/release/vorlok.8" ||
    fail "the installed manual page is not the one the build made from man/vorlok.8"
status=0
"$root$prefix/sbin/vorlok" 2>"$scratch/usage" || status=$?
[ "$status" -eq 1 ] && grep -q '^Usage: ' "$scratch/usage" || fail "the installed vorlok does not run"
"$root$prefix/bin/vorlok-plot" --help >/dev/null || fail "the installed vorlok-plot does not run"
# The installed plot tool and its page carry the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VLK_BUILD/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build's CMakeCache.txt"
got=$("$root$prefix/bin/vorlok-plot" --version) || fail "the installed vorlok-plot --version failed"
[ "$got" = "vorlok-plot $version" ] || fail "the installed vorlok-plot --version says: $got"
gzip -dc "$root$prefix/share/man/man1/vorlok-plot.1.gz" >"$scratch/plot.1" || fail "no vorlok-plot(1)"
cmp -s "$scratch/plot.1" "$VLK_BUILD/release/vorlok-plot.1" ||
    fail "the installed vorlok-plot(1) is not the one the build made from man/vorlok-plot.1"
grep -q "^\.TH VORLOK-PLOT 1 [0-9-]* \"vorlok $version\" " "$scratch/plot.1" ||
    fail "the installed vorlok-plot(1) does not carry the version $version in its .TH line"
status=0
"$root$prefix/libexec/vorlok/keep-frequency" 2>"$scratch/usage" || status=$?
[ "$status" -eq 2 ] && grep -q '^usage: keep-frequency ' "$scratch/usage" ||
    fail "the installed keep-frequency does not run: status $status, $(cat "$scratch/usage")"
echo "install tree as expected"
