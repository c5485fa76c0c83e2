# SPDX-License-Identifier: BSD-2-Clause
# The packaged program is hardened: hardening-check finds it PIE,
# stack-protected, fortified, with read-only relocations and immediate
# binding; and every compile unit of it was compiled optimised,
# position-independent, with the strong stack protector, stack clash
# protection and (on x86) control-flow protection, as its debug information
# in vorlok-dbgsym (the file of its build ID) records.
. "$(dirname "$0")/lib.sh"
need hardening-check devscripts
need readelf binutils
need dpkg-deb dpkg
need_release

dpkg-deb -x "$release/one.deb" "$scratch/pkg"
dpkg-deb -x "$release/one-dbgsym.deb" "$scratch/dbg"
bin=$scratch/pkg/usr/bin/vorlok
# hardening-check takes control-flow protection from the IBT and SHSTK mark
# of the binary, which the linker sets only when every object file has it;
# Debian 12's C library start files (Scrt1.o, crti.o, crtn.o) do not, so no
# program linked there is marked. The program's own code is checked below.
hardening-check --nocfprotection "$bin" >"$scratch/check.out" 2>&1 ||
    fail "hardening-check: $(cat "$scratch/check.out")"
for what in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
            "Read-only relocations" "Immediate binding"; do
    grep -q "^ $what: yes" "$scratch/check.out" || fail "hardening-check: $(grep "^ $what:" "$scratch/check.out")"
done

# The debug file of this very program: .build-id/xx/yyyy.debug.
id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
[ -n "$id" ] || fail "the packaged program has no build ID"
debug=$scratch/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -f "$debug" ] || fail "vorlok-dbgsym has no $(basename "$debug") for the program's build ID $id"
# The compiler records its options in each compile unit (DW_AT_producer).
readelf --debug-dump=info "$debug" 2>/dev/null |
    sed -n 's/.*DW_AT_producer *: *\(([^)]*): \)\{0,1\}//p' >"$scratch/producers"
[ "$(wc -l <"$scratch/producers")" -ge 10 ] || fail "too few compile units with options: $(cat "$scratch/producers")"
flags=(-O2 -fPIE -fstack-protector-strong -fstack-clash-protection)
[ "$(uname -m)" != x86_64 ] || flags+=(-fcf-protection=full)
for flag in "${flags[@]}"; do
    missing=$(grep -v -- " $flag\( \|$\)" "$scratch/producers" || true)
    [ -z "$missing" ] || fail "compiled without $flag: $missing"
done
# _FORTIFY_SOURCE is a macro, which the debug information does not keep:
# in every compile command of the build (debhelper shows them), the last
# definition is level 3, the project's, after dpkg-buildflags' level 2.
grep -E '^/usr/bin/c\+\+ .* -c [^ ]+/src/[a-z]+/[a-z_]+\.cc$' "$release/one.build.log" >"$scratch/compiles" ||
    fail "no compile command of src/ in the build log"
# The greedy .* finds each command's last definition.
last=$(sed -n 's/.*-D_FORTIFY_SOURCE=\([0-9]\).*/\1/p' "$scratch/compiles" | sort -u | tr '\n' ' ')
[ "$last" = "3 " ] || fail "the last _FORTIFY_SOURCE levels of the compile commands are: $last"
echo "hardened: $(grep -c . "$scratch/producers") compile units with ${flags[*]}," \
    "$(grep -c . "$scratch/compiles") compiled with -D_FORTIFY_SOURCE=3"
