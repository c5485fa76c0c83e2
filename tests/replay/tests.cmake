# SPDX-License-Identifier: BSD-2-Clause
# Golden replay cases: byte-exact output, standard error and exit status.
file(GLOB replay_cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cases/*.in)
foreach(in ${replay_cases})
  get_filename_component(name ${in} NAME_WE)
  add_test(NAME replay_${name}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/run_golden.py $<TARGET_FILE:vorlok>
                   ${CMAKE_CURRENT_LIST_DIR}/cases ${name})
  set_tests_properties(replay_${name} PROPERTIES TIMEOUT 60)
endforeach()

# Short rings whose decisions are worked out independently, in exact
# arithmetic, rather than recorded from the program.
add_test(NAME replay_known_rings
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/known_rings.py $<TARGET_FILE:vorlok>)
set_tests_properties(replay_known_rings PROPERTIES TIMEOUT 60)
