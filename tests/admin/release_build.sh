# SPDX-License-Identifier: BSD-2-Clause
# The set-up of the release_* and deb_* tests (a CTest fixture): the Debian
# package built as a packager builds it, dpkg-buildpackage -us -uc -b, twice,
# from two copies of the source tree at paths of different lengths, neither
# a git checkout, without SOURCE_DATE_EPOCH (dpkg-buildpackage takes it from
# debian/changelog). It leaves one.deb and one-dbgsym.deb, and the same for
# two, under $VLK_BUILD/release-check.
. "$(dirname "$0")/lib.sh"
need dpkg-buildpackage dpkg-dev
need dh debhelper
rm -rf "$release"
mkdir -p "$release"

version=$(project_version)
arch=$(dpkg --print-architecture)
for n in one two; do
    case $n in
    one) src=$release/one/vorlok ;;
    two) src=$release/two/somewhere/else/vorlok-release ;;
    esac
    copy_tree "$src" || fail "copying the source tree failed"
    (cd "$src" && env -u SOURCE_DATE_EPOCH DEB_BUILD_OPTIONS=parallel=4 \
        dpkg-buildpackage -us -uc -b) >"$release/$n.build.log" 2>&1 ||
        fail "dpkg-buildpackage $n failed: $(tail -30 "$release/$n.build.log")"
    made=$(dirname "$src")
    mv "$made/vorlok_${version}_$arch.deb" "$release/$n.deb" &&
        mv "$made/vorlok-dbgsym_${version}_$arch.deb" "$release/$n-dbgsym.deb" ||
        fail "build $n: not the packages of version $version: $(ls "$made")"
done
echo "package built twice: $release/one.deb, $release/two.deb and their -dbgsym"
