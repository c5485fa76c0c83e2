# SPDX-License-Identifier: BSD-2-Clause
# cpack -G DEB builds a package whose contents list (dpkg-deb -c) is exactly
# the expected files, owned by root, with no setuid or setgid bit anywhere;
# whose version is the project's and whose maintainer is the default;
# whose Depends names the package of every shared library the program links,
# as dpkg-shlibdeps works it out (libc6 with the version its symbols ask
# for); and whose program is stripped.
. "$(dirname "$0")/lib.sh"
: "${VLK_CPACK:?set by CTest}"
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file

"$VLK_CPACK" -G DEB --config "$VLK_BUILD/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
    fail "cpack -G DEB failed: $(cat "$scratch/cpack.log")"
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -c "$deb" >"$scratch/contents"

sed 's/#.*//; /^ *$/d' "$VLK_SRC/tests/admin/expected-files.txt" |
    awk '{m = $2 == "0755" ? "-rwxr-xr-x" : "-rw-r--r--"; printf "%s ./usr/%s\n", m, $1}' |
    sort >"$scratch/expected"
awk '$1 !~ /^d/ {print $1, $6}' "$scratch/contents" | sort >"$scratch/got"
diff -u "$scratch/expected" "$scratch/got" >&2 || fail "package contents differ (expected -, got +)"
awk '$1 ~ /[sStT]/ {print} $2 != "root/root" {print}' "$scratch/contents" >"$scratch/odd"
[ ! -s "$scratch/odd" ] || fail "setuid/setgid/sticky bits or non-root owners: $(cat "$scratch/odd")"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$scratch/contents" >"$scratch/odd"
[ ! -s "$scratch/odd" ] || fail "directories not 0755: $(cat "$scratch/odd")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorlok ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Version)" = "$(project_version)" ] || fail "Version: $(field Version), the project's is $(project_version)"
# The documented default of VLK_DEB_MAINTAINER (test-all sets none).
[ "$(field Maintainer)" = "The vorlok authors <authors@vorlok.invalid>" ] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)

dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/sbin/vorlok
file -b "$bin" | grep -q ', stripped' || fail "the packaged program is not stripped: $(file -b "$bin")"
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "objdump shows no NEEDED library in the packaged program"
for lib in $needed; do
    # The library the loader would pick for this program (read to the end:
    # an early exit would break ldconfig's pipe).
    path=$(ldd "$bin" | awk -v l="$lib" '$1 == l && $3 ~ /^\// {p = $3} END {print p}')
    # dpkg knows a library by the path it shipped it under: on a merged
    # /usr that may be either the link or its target.
    owner=
    for p in "$path" "$(readlink -f "$path")"; do
        owner=$(dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1 || true)
        [ -z "$owner" ] || break
    done
    [ -n "$owner" ] || fail "no package owns $lib ($path)"
    grep -qE "(^|, )$owner( \(|,|$)" <<<"$depends" || fail "Depends ($depends) lacks $owner for $lib"
done
# A version that only dpkg-shlibdeps knows: the C library's, from its symbols.
grep -qE "(^|, )libc6 \(>= [0-9.]+\)" <<<"$depends" || fail "Depends ($depends) has no versioned libc6"
grep -q 'python3-matplotlib' <<<"$(field Recommends)" || fail "Recommends lacks python3-matplotlib"
grep -qx 'ExecStart=/usr/libexec/vorlok/keep-frequency /usr/sbin/vorlok -l -m /run/vorlok/metrics.prom $VORLOK_OPTIONS -h $VORLOK_SERVER' \
    "$scratch/root/usr/share/doc/vorlok/examples/vorlok.service" ||
    fail "the packaged unit does not start /usr/sbin/vorlok through /usr/libexec/vorlok/keep-frequency"
echo "package contents as expected; Depends: $depends"
