# SPDX-License-Identifier: BSD-2-Clause
# Shared by the admin tests: failure and skip reports, a scratch directory
# that is removed on exit, and the paths CTest hands over.
set -euo pipefail

: "${VLK_SRC:?set by CTest}" "${VLK_BUILD:?set by CTest}" "${VLK_BIN:?set by CTest}"
test_name=$(basename "$0" .sh)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vlk-$test_name.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL ($test_name): $*" >&2; exit 1; }
# CTest counts exit status 77 as skipped (SKIP_RETURN_CODE). In CI nothing
# may be skipped: a missing tool is a failure there.
skip() {
    [ "${CI:-}" != true ] || fail "$* (CI=true: a test that cannot run fails)"
    echo "SKIP ($test_name): $*" >&2
    exit 77
}
need() { command -v "$1" >/dev/null || skip "$1 is not installed (Debian package $2)"; }

# The plot tool runs with Debian's Python, where python3-matplotlib lives.
plot=$VLK_SRC/tools/vorlok-plot
