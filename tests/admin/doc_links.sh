# SPDX-License-Identifier: BSD-2-Clause
# Every relative link and picture of the tree's Markdown files (the README,
# doc/, fuzz/, bench/) leads to a file that is there, and a link to a
# heading ("file.md#anchor", "#anchor") to a heading of that file.
. "$(dirname "$0")/lib.sh"
need python3 python3

/usr/bin/python3 "$VLK_SRC/tests/admin/doc_check.py" links "$VLK_SRC" || fail "links that lead nowhere"
