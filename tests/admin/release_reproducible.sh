# SPDX-License-Identifier: BSD-2-Clause
# Two builds of one source tree, in different directories, give the same
# packages, byte for byte, the program's and its -dbgsym; and every time
# stamp in them is the date of the newest release (debian/changelog's, made
# from NEWS.md), which dpkg-buildpackage takes for SOURCE_DATE_EPOCH.
. "$(dirname "$0")/lib.sh"
need dpkg-deb dpkg
need_release

for p in "" -dbgsym; do
    [ -f "$release/two$p.deb" ] || fail "no two$p.deb: release_build did not run"
    cmp -s "$release/one$p.deb" "$release/two$p.deb" && continue
    for n in one two; do
        mkdir -p "$scratch/$n$p"
        dpkg-deb -R "$release/$n$p.deb" "$scratch/$n$p"
        TZ=UTC dpkg-deb -c "$release/$n$p.deb" >"$scratch/$n$p.list"
    done
    diff -u "$scratch/one$p.list" "$scratch/two$p.list" >&2 || true
    diff -r "$scratch/one$p" "$scratch/two$p" >&2 || true
    fail "two builds of one tree gave different vorlok$p packages"
done
want=$(TZ=UTC date -d "$(release_date) 00:00" '+%Y-%m-%d %H:%M')
for p in "" -dbgsym; do
    got=$(TZ=UTC dpkg-deb -c "$release/one$p.deb" | awk '{print $4, $5}' | sort -u | tr '\n' ' ')
    [ "$got" = "$want " ] || fail "vorlok$p: time stamps are $got, not the release date $want"
done
echo "two builds, one package: $(sha256sum <"$release/one.deb" | cut -c1-16)..., -dbgsym $(sha256sum <"$release/one-dbgsym.deb" | cut -c1-16)..."
