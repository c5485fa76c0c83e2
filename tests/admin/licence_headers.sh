# SPDX-License-Identifier: BSD-2-Clause
# Every file of the source tree that is code, a script, a build or set-up
# file, a unit or a manual page names the project's licence in its first
# line, or in its second after a #! line. Documents and data are covered by
# LICENSE alone: Markdown, pictures, logs and the test inputs whose bytes
# are the test (fuzz seeds, golden replay files, plot fixtures); so are the
# Debian files whose format has no room for a comment: the changelog (made
# from NEWS.md), the copyright file (LICENSE itself) and the source format.
. "$(dirname "$0")/lib.sh"
need git git
git -C "$VLK_SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "$VLK_SRC is not a git checkout"

spdx='SPDX-License-Identifier: BSD-2-Clause'
missing=()
while IFS= read -r -d '' f; do
    case $f in
    LICENSE | *.md | *.png | *.log | fuzz/corpus/* | tests/replay/cases/* | tests/admin/fixtures/*) continue ;;
    debian/changelog | debian/copyright | debian/source/format) continue ;;
    esac
    [ -f "$VLK_SRC/$f" ] || continue
    { IFS= read -r first || true; IFS= read -r second || true; } <"$VLK_SRC/$f"
    case $first in
    *"$spdx"*) ;;
    '#!'*) case $second in *"$spdx"*) ;; *) missing+=("$f") ;; esac ;;
    *) missing+=("$f") ;;
    esac
    checked=$((${checked:-0} + 1))
done < <(git -C "$VLK_SRC" ls-files -z --cached --others --exclude-standard)
[ ${#missing[@]} -eq 0 ] || fail "no '$spdx' line at the top of: ${missing[*]}"
echo "all $checked code, script and build files name the licence"
