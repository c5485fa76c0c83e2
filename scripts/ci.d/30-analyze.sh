#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Static analysis of the product code: clang-tidy with the checks in
# .clang-tidy, over the compile commands of the plain build, and cppcheck,
# for src/; shellcheck, as a POSIX shell script, for the package's
# debian/vorlok.postrm. Any finding fails this step; a deliberate one is suppressed at
# its line with a one-line reason (NOLINT(check) or cppcheck-suppress id).
#
# Run from the repository root (test-all does). VLK_BUILD is the plain build
# directory; when it has no compile_commands.json, a configure-only build
# directory beside it is made for the purpose.
set -euo pipefail

root=$(pwd)
[ -f "$root/.clang-tidy" ] || { echo "30-analyze.sh: run me from the repository root" >&2; exit 1; }
build=${VLK_BUILD:-$root/build}
if [ ! -f "$build/compile_commands.json" ]; then
    build=$build-analyze
    cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
mapfile -t sources < <(find "$root/src/" -name '*.cc' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

echo "clang-tidy: ${#sources[@]} files"
# One process per file, as many at once as there are cores (VLK_JOBS: fewer,
# on a shared machine).
if ! printf '%s\n' "${sources[@]}" |
    xargs -P "${VLK_JOBS:-$(nproc)}" -n 1 clang-tidy-14 -p "$build" --quiet >"$log" 2>&1; then
    status=1
fi
if grep -qE '(warning|error):' "$log"; then
    grep -E -A3 '(warning|error):' "$log"
    status=1
elif [ $status -ne 0 ]; then
    cat "$log"
fi

echo "cppcheck: src/"
if ! cppcheck --std=c++20 --language=c++ --library=posix \
    --enable=warning,style,performance,portability --inline-suppr --quiet \
    --suppress=missingIncludeSystem --error-exitcode=1 \
    -I "$root/src/vorlok" -I "$root/src/phaselock" -I "$root/src/adaptive" "$root/src/"; then
    status=1
fi

echo "shellcheck: debian/vorlok.postrm"
if ! shellcheck --shell=sh "$root/debian/vorlok.postrm"; then
    status=1
fi

[ $status -eq 0 ] && echo "static analysis: no findings" || echo "static analysis: FINDINGS above"
exit $status
