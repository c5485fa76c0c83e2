# SPDX-License-Identifier: BSD-2-Clause
# The program of a default build is hardened: hardening-check finds it PIE,
# stack-protected, fortified, with read-only relocations and immediate
# binding; and every compile unit of the installed program was compiled
# optimised, position-independent, with the strong stack protector, stack
# clash protection and (on x86) control-flow protection.
. "$(dirname "$0")/lib.sh"
need hardening-check devscripts
need readelf binutils
need dpkg-deb dpkg
out=$VLK_BUILD/release-check
[ -f "$out/one.deb" ] && [ -f "$out/root/usr/sbin/vorlok" ] || fail "nothing in $out: release_build did not run"

dpkg-deb -x "$out/one.deb" "$scratch/pkg"
bin=$scratch/pkg/usr/sbin/vorlok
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

# The compiler records its options in each compile unit (DW_AT_producer).
unstripped=$out/root/usr/sbin/vorlok
readelf --debug-dump=info "$unstripped" 2>/dev/null |
    sed -n 's/.*DW_AT_producer *: *\(([^)]*): \)\{0,1\}//p' >"$scratch/producers"
[ "$(wc -l <"$scratch/producers")" -ge 10 ] || fail "too few compile units with options: $(cat "$scratch/producers")"
flags=(-O2 -fPIE -fstack-protector-strong -fstack-clash-protection)
[ "$(uname -m)" != x86_64 ] || flags+=(-fcf-protection=full)
for flag in "${flags[@]}"; do
    missing=$(grep -v -- " $flag\( \|$\)" "$scratch/producers" || true)
    [ -z "$missing" ] || fail "compiled without $flag: $missing"
done
echo "hardened: $(grep -c . "$scratch/producers") compile units with ${flags[*]}"
