#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The first minutes on a machine with only a compiler and CMake: the plain
# build of the README and doc/development.md, with GoogleTest hidden from CMake, configures and builds the
# program, which answers --version and --help; the same build with the tests
# asked for (-DVLK_REQUIRE_TESTS=ON, as test-all asks) fails instead of
# leaving them out; and scripts/run-example prints the replay alone on
# standard output, the build's lines going to standard error.
#
# Run from the repository root (test-all does). VLK_BUILD is the plain build
# directory; the scratch builds go beside it and are made afresh each time.
set -euo pipefail

root=$(pwd)
[ -x "$root/scripts/run-example" ] || { echo "10-plain-build.sh: run me from the repository root" >&2; exit 1; }
base=${VLK_BUILD:-$root/build}
plain=$base-no-gtest
required=$base-no-gtest-required
log=$(mktemp)
out=$(mktemp)
trap 'rm -rf "$plain" "$required" "$log" "$out"' EXIT
rm -rf "$plain" "$required"
status=0
fail() {
    echo "FAIL: $*"
    sed 's/^/    /' "$log"
    status=1
}

if cmake -S "$root" -B "$plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 &&
    cmake --build "$plain" -j6 >>"$log" 2>&1; then
    if [ -e "$plain/unit_tests" ]; then
        fail "the unit tests were built without GoogleTest"
    fi
    version=$("$plain/vorlok" --version) || fail "vorlok --version failed"
    case $version in
    "vorlok "[0-9]*.[0-9]*.[0-9]*) echo "plain build without GoogleTest: ok ($version)" ;;
    *) fail "vorlok --version printed '$version'" ;;
    esac
    "$plain/vorlok" --help >/dev/null || fail "vorlok --help failed"
else
    fail "the plain build without GoogleTest failed"
fi

if cmake -S "$root" -B "$required" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DVLK_REQUIRE_TESTS=ON >"$log" 2>&1; then
    fail "tests asked for without GoogleTest, and the configuration went through"
else
    echo "tests asked for without GoogleTest: the configuration fails, as it must"
fi

if scripts/run-example >"$out" 2>"$log"; then
    if cmp -s "$out" "$root/tests/replay/cases/example_log.out"; then
        echo "scripts/run-example: standard output is the replay alone"
    else
        fail "scripts/run-example: standard output is not the replay of the example log: $(head -3 "$out")"
    fi
else
    fail "scripts/run-example failed"
fi
exit $status
