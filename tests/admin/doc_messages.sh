# SPDX-License-Identifier: BSD-2-Clause
# The troubleshooting section of the README and the DIAGNOSTICS of the
# manual pages list every message vorlok and vorlok-plot print (read from
# their sources: what they write on standard error, the usage text, the
# "Ooops" line, the rejection reasons, the unit's check for a server), each
# with the programs' own text between its values, and nothing else; and
# the README's table of options has the rows of vorlok --help.
. "$(dirname "$0")/lib.sh"
need python3 python3

"$VLK_BIN" --help >"$scratch/help" || fail "vorlok --help exited $?"
/usr/bin/python3 "$VLK_SRC/tests/admin/doc_check.py" messages "$VLK_SRC" "$scratch/help" ||
    fail "the documents' messages are not the programs'"
