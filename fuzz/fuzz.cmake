# SPDX-License-Identifier: BSD-2-Clause
# The fuzz targets as plain programs: each target's LLVMFuzzerTestOneInput
# linked with run_corpus.cc, which feeds it every file of its seed corpus,
# past crashes included. Built with the project's compiler and flags (so the
# sanitizer build runs them under ASan and UBSan) and registered in CTest as
# fuzz_corpus_<target>. The libFuzzer builds are scripts/ci.d/20-fuzz.sh.
# Included from the top CMakeLists after the core libraries are defined.

set(vlk_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(vlk_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/..)

# The recording fakes of the platform seam: no clock, frequency, file, socket
# or random source.
add_library(vlk_fuzz_support OBJECT
  ${vlk_fuzz_root}/tests/fakes/fake_kernel.cc
  ${vlk_fuzz_root}/tests/fakes/fake_nts.cc
  ${vlk_fuzz_root}/tests/fakes/fake_random.cc
  ${vlk_fuzz_root}/tests/fakes/fake_socket.cc
  ${vlk_fuzz_root}/tests/fakes/fake_stop.cc
  ${vlk_fuzz_root}/tests/fakes/fake_store.cc
  ${vlk_fuzz_dir}/run_corpus.cc)
target_include_directories(vlk_fuzz_support PUBLIC
  ${vlk_fuzz_root}/src/vorlok ${vlk_fuzz_root}/src/phaselock ${vlk_fuzz_root}/src/adaptive
  ${vlk_fuzz_root}/tests/fakes ${vlk_fuzz_dir})

foreach(target datagram keep metrics options replay source nts_ke nts_fields adaptive)
  add_executable(fuzz_${target} ${vlk_fuzz_dir}/fuzz_${target}.cc)
  target_link_libraries(fuzz_${target} PRIVATE vorlok_core vorlok_nts phaselock adaptive vlk_fuzz_support)
  if(BUILD_TESTING)
    add_test(NAME fuzz_corpus_${target}
             COMMAND fuzz_${target} ${vlk_fuzz_dir}/corpus/${target})
    set_tests_properties(fuzz_corpus_${target} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endforeach()
