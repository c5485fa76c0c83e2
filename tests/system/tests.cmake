# SPDX-License-Identifier: BSD-2-Clause
# Tests of the built binary, each in a network namespace of its own, with
# CAP_SYS_TIME out of reach, against a scripted fake server or chronyd.
# Included from the top CMakeLists inside if(BUILD_TESTING).

# The LD_PRELOAD stand-in for adjtimex and clock_settime, and the same
# source built with its arrival stamp stand-in alone (for runs where the clock
# calls must reach the kernel). They are loaded into sanitized binaries too,
# so they are built without the sanitizer flags: an uninstrumented library
# preloads cleanly ahead of the sanitizer runtime.
function(vlk_preload_module name)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../shim/clock_shim.cc)
  if(ARGC GREATER 1)
    set(source ${ARGV1})   # another preload library built the same way
  endif()
  add_library(${name} MODULE ${source})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${name} ${prop})
    if(opts)
      list(FILTER opts EXCLUDE REGEX "^-f(no-)?sanitize")
      list(FILTER opts EXCLUDE REGEX "^-fno-omit-frame-pointer$")
      set_target_properties(${name} PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
endfunction()

vlk_preload_module(vlk_clock_shim)
vlk_preload_module(vlk_stamp_shim)
target_compile_definitions(vlk_stamp_shim PRIVATE VLK_STAMPS_ONLY)

find_program(VLK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VLK_PYTHON3)
  find_program(VLK_PYTHON3 NAMES python3 REQUIRED)
endif()

# The module re-executes itself under
#   unshare --net -- setpriv --bounding-set=-sys_time -- python3 <module> ...
# and exits 77 (skipped) when it cannot, unless CI=true. VLK_STAMP_SHIM names
# the stamps-only module for the modules that use it, VLK_VERSION the version
# that --version must print.
function(vlk_system_test name module timeout)
  add_test(NAME system.${name}
    COMMAND ${VLK_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${module}
            $<TARGET_FILE:vorlok> $<TARGET_FILE:vlk_clock_shim>)
  set_tests_properties(system.${name} PROPERTIES
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    LABELS system
    ENVIRONMENT "VLK_STAMP_SHIM=$<TARGET_FILE:vlk_stamp_shim>;VLK_VERSION=${PROJECT_VERSION}")
endfunction()

vlk_system_test(cli test_cli.py 60)
vlk_system_test(probe test_probe.py 60)
vlk_system_test(evaluate test_evaluate.py 90)
vlk_system_test(chrony test_chrony.py 60)
vlk_system_test(ipv6 test_ipv6.py 60)
vlk_system_test(request test_request.py 60)
vlk_system_test(faults test_faults.py 90)
vlk_system_test(schedule test_schedule.py 60)
vlk_system_test(live test_live.py 120)
vlk_system_test(boot_step test_boot_step.py 60)
vlk_system_test(relookup test_relookup.py 120)
vlk_system_test(report test_report.py 120)
vlk_system_test(prometheus test_prometheus.py 120)

# The shipped alert rules under promtool.
add_test(NAME metrics.alert_rules
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../metrics/promtool_rules.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(metrics.alert_rules PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 LABELS system)
# Network Time Security against real NTS servers and a scripted key exchange.
vlk_system_test(nts_chrony test_nts_chrony.py 300)
vlk_system_test(nts_ntpsec test_nts_ntpsec.py 300)
vlk_system_test(nts_attacks test_nts_attacks.py 120)
# The kept frequency (-k) as the unit runs it: the unit and its filter come
# from the sources, applied in a plain build only.
vlk_system_test(kept_frequency test_kept_frequency.py 240)
set(vlk_sanitized 0)
if(VLK_SANITIZE)
  set(vlk_sanitized 1)
endif()
set_property(TEST system.kept_frequency APPEND PROPERTY ENVIRONMENT
             "VLK_SRC=${CMAKE_SOURCE_DIR};VLK_SANITIZED=${vlk_sanitized}")
