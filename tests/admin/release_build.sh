# SPDX-License-Identifier: BSD-2-Clause
# The set-up of the release_* tests (a CTest fixture): the release built as
# a user builds it, twice, from two copies of the source tree at paths of
# different lengths, each configured with the defaults (the tests left out)
# and packaged by cpack without SOURCE_DATE_EPOCH. It leaves one.deb and
# two.deb, and an unstripped install of the first in root/, under
# $VLK_BUILD/release-check.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}" "${VLK_CPACK:?set by CTest}"
out=$VLK_BUILD/release-check
rm -rf "$out"
mkdir -p "$out"

for n in one two; do
    case $n in
    one) src=$out/one/vorlok ;;
    two) src=$out/two/somewhere/else/vorlok-release ;;
    esac
    copy_tree "$src" || fail "copying the source tree failed"
    { "$VLK_CMAKE" -S "$src" -B "$src/build" -DBUILD_TESTING=OFF &&
      "$VLK_CMAKE" --build "$src/build" -j4; } >"$out/$n.build.log" 2>&1 ||
        fail "build $n failed: $(tail -20 "$out/$n.build.log")"
    env -u SOURCE_DATE_EPOCH "$VLK_CPACK" -G DEB --config "$src/build/CPackConfig.cmake" \
        -B "$out/$n.pkg" >"$out/$n.cpack.log" 2>&1 || fail "cpack $n failed: $(cat "$out/$n.cpack.log")"
    debs=("$out/$n.pkg"/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "build $n: expected one .deb, got: ${debs[*]}"
    mv "${debs[0]}" "$out/$n.deb"
done
DESTDIR=$out/root "$VLK_CMAKE" --install "$out/one/vorlok/build" --prefix /usr >"$out/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$out/install.log")"
echo "release built twice: $out/one.deb, $out/two.deb"
