# SPDX-License-Identifier: BSD-2-Clause
# The closed-loop simulation of live mode under clknetsim, the clock and
# network simulator: an external test tool (GPL-2.0-or-later), never part of
# this repository. It is built from CLKNETSIM_DIR (a clone of its public
# repository), or from ../shared/clknetsim beside the source tree, into this
# build tree. Without it the test skips with a message saying how to get it;
# with CI=true it fails. Included from the top CMakeLists after
# tests/system/tests.cmake, whose vlk_preload_module it uses.

# Looked up at every configure: CLKNETSIM_DIR from the environment first, then
# -DVLK_CLKNETSIM_DIR=..., then the places beside the source tree.
if(NOT "$ENV{CLKNETSIM_DIR}" STREQUAL "")
  set(VLK_CLKNETSIM_DIR "$ENV{CLKNETSIM_DIR}")
endif()
if(NOT VLK_CLKNETSIM_DIR)
  foreach(candidate ${CMAKE_SOURCE_DIR}/../shared/clknetsim /work/shared/clknetsim)
    if(EXISTS ${candidate}/client.c AND NOT VLK_CLKNETSIM_DIR)
      get_filename_component(VLK_CLKNETSIM_DIR ${candidate} ABSOLUTE)
    endif()
  endforeach()
endif()

set(vlk_cns_build -)
find_program(VLK_MAKE NAMES make gmake)
if(VLK_CLKNETSIM_DIR AND EXISTS ${VLK_CLKNETSIM_DIR}/client.c AND VLK_MAKE)
  # Built in a copy: the source may be read-only, and its Makefile builds in place.
  set(vlk_cns_build ${CMAKE_BINARY_DIR}/clknetsim)
  file(GLOB vlk_cns_sources ${VLK_CLKNETSIM_DIR}/*.c ${VLK_CLKNETSIM_DIR}/*.cc
       ${VLK_CLKNETSIM_DIR}/*.h ${VLK_CLKNETSIM_DIR}/Makefile)
  add_custom_command(
    OUTPUT ${vlk_cns_build}/clknetsim ${vlk_cns_build}/clknetsim.so
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VLK_CLKNETSIM_DIR} ${vlk_cns_build}/src
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS
            ${VLK_MAKE} -s -C ${vlk_cns_build}/src clknetsim clknetsim.so
    COMMAND ${CMAKE_COMMAND} -E copy ${vlk_cns_build}/src/clknetsim
            ${vlk_cns_build}/src/clknetsim.so ${vlk_cns_build}/
    DEPENDS ${vlk_cns_sources}
    COMMENT "Building clknetsim from ${VLK_CLKNETSIM_DIR}"
    VERBATIM)
  add_custom_target(clknetsim ALL DEPENDS ${vlk_cns_build}/clknetsim ${vlk_cns_build}/clknetsim.so)
endif()

vlk_preload_module(vlk_sim_shim ${CMAKE_CURRENT_LIST_DIR}/sim_shim.cc)

add_test(NAME sim.closed_loop
  COMMAND ${VLK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/test_sim.py
          $<TARGET_FILE:vorlok> $<TARGET_FILE:vlk_sim_shim> ${vlk_cns_build})
set_tests_properties(sim.closed_loop PROPERTIES
  TIMEOUT 900
  SKIP_RETURN_CODE 77
  LABELS sim)
