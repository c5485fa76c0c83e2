# SPDX-License-Identifier: BSD-2-Clause
# Two builds of one source tree, in different directories, give the same
# package, byte for byte; and with no commit at hand (the copies are no git
# checkouts) every time stamp in it is the release date of NEWS.md.
. "$(dirname "$0")/lib.sh"
need dpkg-deb dpkg
out=$VLK_BUILD/release-check
[ -f "$out/one.deb" ] && [ -f "$out/two.deb" ] || fail "no packages in $out: release_build did not run"

if ! cmp -s "$out/one.deb" "$out/two.deb"; then
    for n in one two; do
        mkdir -p "$scratch/$n"
        dpkg-deb -R "$out/$n.deb" "$scratch/$n"
        TZ=UTC dpkg-deb -c "$out/$n.deb" >"$scratch/$n.list"
    done
    diff -u "$scratch/one.list" "$scratch/two.list" >&2 || true
    diff -r "$scratch/one" "$scratch/two" >&2 || true
    fail "two builds of one tree gave different packages"
fi
want=$(TZ=UTC date -d "$(release_date) 00:00" '+%Y-%m-%d %H:%M')
got=$(TZ=UTC dpkg-deb -c "$out/one.deb" | awk '{print $4, $5}' | sort -u | tr '\n' ' ')
[ "$got" = "$want " ] || fail "time stamps are $got, not the release date $want"
echo "two builds, one package: $(sha256sum <"$out/one.deb" | cut -c1-16)..."
