# Tests of the built binary, each in a network namespace of its own, with
# CAP_SYS_TIME out of reach, against a scripted fake server or chronyd.
# Included from the top CMakeLists inside if(BUILD_TESTING).

# The LD_PRELOAD stand-in for adjtimex and clock_settime. It is loaded into
# sanitized binaries too, so it is built without the sanitizer flags: an
# uninstrumented library preloads cleanly ahead of the sanitizer runtime.
add_library(vlk_clock_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/../shim/clock_shim.cc)
target_compile_options(vlk_clock_shim PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(vlk_clock_shim PRIVATE ${CMAKE_DL_LIBS})
foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(vlk_shim_opts vlk_clock_shim ${prop})
  if(vlk_shim_opts)
    list(FILTER vlk_shim_opts EXCLUDE REGEX "^-f(no-)?sanitize")
    list(FILTER vlk_shim_opts EXCLUDE REGEX "^-fno-omit-frame-pointer$")
    set_target_properties(vlk_clock_shim PROPERTIES ${prop} "${vlk_shim_opts}")
  endif()
endforeach()

find_program(VLK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VLK_PYTHON3)
  find_program(VLK_PYTHON3 NAMES python3 REQUIRED)
endif()

# The module re-executes itself under
#   unshare --net -- setpriv --bounding-set=-sys_time -- python3 <module> ...
# and exits 77 (skipped) when it cannot, unless CI=true.
function(vlk_system_test name module timeout)
  add_test(NAME system.${name}
    COMMAND ${VLK_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${module}
            $<TARGET_FILE:vorlok> $<TARGET_FILE:vlk_clock_shim>)
  set_tests_properties(system.${name} PROPERTIES
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    LABELS system)
endfunction()

vlk_system_test(cli test_cli.py 60)
vlk_system_test(probe test_probe.py 60)
vlk_system_test(evaluate test_evaluate.py 90)
vlk_system_test(chrony test_chrony.py 60)
vlk_system_test(faults test_faults.py 90)
vlk_system_test(schedule test_schedule.py 60)
