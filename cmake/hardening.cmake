# SPDX-License-Identifier: BSD-2-Clause
# Hardened code generation and linking, on by default (VLK_HARDEN=OFF leaves
# all of it to the flags a packager passes in CXXFLAGS and LDFLAGS):
#   -fstack-protector-strong  canaries in every function with a local array
#                             or an address-taken local
#   -fstack-clash-protection  large or variable stack allocations probe each
#                             page, so the stack cannot jump a guard page
#   -fcf-protection=full      x86 CET: indirect branch targets (IBT) and the
#                             shadow stack (SHSTK), where the compiler has it
#   _FORTIFY_SOURCE=3         checked variants of the C library's string,
#                             memory and printf calls where sizes are known;
#                             it needs the optimiser, so only in the
#                             optimised configurations, and not under the
#                             sanitizers, which check the same and more
#   PIE, -z relro -z now      position-independent executable; relocations
#                             read-only after start-up, every symbol bound
#                             at load (full RELRO + BIND_NOW)
# None of these changes what the program computes.
#
# The optimised configurations also map the source and build directories to
# fixed names in the debug information and __FILE__, so that two builds of
# one commit in different directories give the same binary.
option(VLK_HARDEN "Hardened code generation and linking" ON)

set(vlk_optimised_configs Release,RelWithDebInfo,MinSizeRel)

if(VLK_HARDEN)
  include(CheckCXXCompilerFlag)
  # Position-independent code for executables and for the object libraries
  # they are made of. (CMake's POSITION_INDEPENDENT_CODE would build object
  # libraries as -fPIC, for shared libraries, whose calls between global
  # functions cannot be inlined or bound at link time.)
  set(vlk_pie "$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,OBJECT_LIBRARY>>")
  add_compile_options("$<${vlk_pie}:-fPIE>")
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  check_cxx_compiler_flag(-fcf-protection=full VLK_HAVE_CF_PROTECTION)
  if(VLK_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection=full)
  endif()
  if(NOT VLK_SANITIZE)
    # -U first: a compiler or a packager's flags may define it already.
    add_compile_options("$<$<CONFIG:${vlk_optimised_configs}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# The source directory first, the build directory last: the build directory
# may lie inside the source directory, and of two maps that match a path the
# compiler applies the one given last.
add_compile_options(
  "$<$<CONFIG:${vlk_optimised_configs}>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.;-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
