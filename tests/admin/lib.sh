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

# The project's version, from the one place it is set.
project_version() {
    sed -n 's/^project(vorlok VERSION \([0-9.]*\) .*/\1/p' "$VLK_SRC/CMakeLists.txt"
}
# The newest release date in NEWS.md (YYYY-MM-DD).
release_date() {
    sed -n 's/^## [0-9.]* (\([0-9-]*\))$/\1/p' "$VLK_SRC/NEWS.md" | head -1
}

# Copies the source tree as it stands into $1: the tracked files and the new
# ones git does not ignore (build directories are ignored); out of a git
# checkout, everything but .git and build*.
copy_tree() {
    mkdir -p "$1"
    if git -C "$VLK_SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$VLK_SRC" && git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
            xargs -0 cp --parents -t "$1")
    else
        tar -C "$VLK_SRC" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$1" -xf -
    fi
}

# The packages that release_build made from the first copy of the tree:
# one.deb (vorlok) and one-dbgsym.deb, under release-check/.
release=$VLK_BUILD/release-check
need_release() {
    [ -f "$release/one.deb" ] && [ -f "$release/one-dbgsym.deb" ] ||
        fail "no packages in $release: release_build did not run"
}
# The packages' field as debian/control has it (the source paragraph's).
control_field() {
    sed -n "s/^$1: *//p" "$VLK_SRC/debian/control" | head -1
}

# The plot tool runs with Debian's Python, where python3-matplotlib lives.
plot=$VLK_SRC/tools/vorlok-plot
