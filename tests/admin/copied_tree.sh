# SPDX-License-Identifier: BSD-2-Clause
# A copy of the tree that brought a build folder along, configured for the
# tree it came from (its CMakeCache.txt names the other source and build
# folders): scripts/run-example in the copy makes that folder anew, says
# so on standard error, and prints the replay of the example log; a folder
# of the copy's own is kept as it is.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}"
need cmp diffutils
copy=$scratch/copy
copy_tree "$copy"
# A build-example of another tree, as a copy made with cp -a would bring.
"$VLK_CMAKE" -S "$VLK_SRC" -B "$scratch/elsewhere" -DBUILD_TESTING=OFF >"$scratch/configure.log" 2>&1 ||
    fail "configuring the other tree's build folder failed: $(tail -5 "$scratch/configure.log")"
cp -a "$scratch/elsewhere" "$copy/build-example"

(cd "$copy" && VLK_JOBS=4 scripts/run-example) >"$scratch/out" 2>"$scratch/err" ||
    fail "scripts/run-example in the copy failed: $(tail -20 "$scratch/err")"
cmp -s "$scratch/out" "$VLK_SRC/tests/replay/cases/example_log.out" ||
    fail "scripts/run-example in the copy printed: $(head -3 "$scratch/out")"
grep -q "build-example was configured for $VLK_SRC" "$scratch/err" ||
    fail "no word that build-example was made anew: $(head -5 "$scratch/err")"

# The copy's own folder now: run-example keeps it.
touch "$copy/build-example/kept"
(cd "$copy" && VLK_JOBS=4 scripts/run-example) >"$scratch/out" 2>"$scratch/err" || fail "the second run-example failed"
grep -q "making it anew" "$scratch/err" && fail "run-example made the copy's own build folder anew"
[ -f "$copy/build-example/kept" ] || fail "run-example replaced the copy's own build folder"
echo "a build folder from another tree is made anew, the copy's own is kept"
