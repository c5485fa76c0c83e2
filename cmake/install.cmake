# SPDX-License-Identifier: BSD-2-Clause
# Installation: the program, its manual page, the plot tool, the service
# unit with its settings file, and the entry that lets timedatectl set-ntp
# start and stop the service.
#
#   cmake --install BUILD [--prefix P]      (DESTDIR is honoured)
#
# The Debian package (debian/, dpkg-buildpackage) is made from these same
# rules; debhelper then compresses the manual pages, strips the program into
# a -dbgsym package and adds the copyright file and the changelog.
#
# vorlok goes into bin: a query needs no privilege, so every user runs it.
# Setting the clock or the kernel frequency takes CAP_SYS_TIME, which the
# service gets from systemd (contrib/vorlok.service); it is never setuid.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(vlk_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
set(vlk_data_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS vorlok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${vlk_exec_perms})
# The plot tool.
include(${CMAKE_CURRENT_LIST_DIR}/plot.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)

vlk_man_page(${CMAKE_SOURCE_DIR}/man/vorlok.8 vlk_page)
install(FILES ${vlk_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 PERMISSIONS ${vlk_data_perms})
vlk_man_page(${CMAKE_SOURCE_DIR}/man/vorlok-plot.1 vlk_plot_page)
install(FILES ${vlk_plot_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${vlk_data_perms})

# The service. Its unit goes where systemd looks for the units of this
# prefix: lib/systemd/system under it (/usr/local/lib/systemd/system,
# /usr/lib/systemd/system), or VLK_SYSTEMD_UNIT_DIR (the Debian package
# gives /lib/systemd/system, where Debian 12 keeps its units). The entry of
# ntp-units.d names the unit to systemd-timedated, which reads the same
# folder under /usr/local/lib and /usr/lib.
set(VLK_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the service unit, absolute or under the prefix")
install(FILES contrib/vorlok.list DESTINATION lib/systemd/ntp-units.d RENAME 60-vorlok.list
        PERMISSIONS ${vlk_data_perms})

# The unit names the program and the settings file where this install puts
# them. The prefix is known only at install time (--prefix),
# so the unit is written then, and so is the settings file's place: /etc
# for the prefix /usr, as GNUInstallDirs has it, else etc under the prefix
# (/usr/local/etc), or an absolute CMAKE_INSTALL_SYSCONFDIR. A settings file
# already there is the administrator's and is kept.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(vlk_BINDIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(vlk_BINDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${VLK_SYSTEMD_UNIT_DIR}")
  set(vlk_unit_dir "${VLK_SYSTEMD_UNIT_DIR}")
else()
  set(vlk_unit_dir "\${CMAKE_INSTALL_PREFIX}/${VLK_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(vlk_etc \"${CMAKE_INSTALL_SYSCONFDIR}\")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vlk_etc /etc)
  else()
    set(vlk_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/contrib/vorlok.service\" vlk_unit)
  string(REPLACE \"ExecStart=/usr/bin/vorlok \" \"ExecStart=${vlk_BINDIR}/vorlok \"
                 vlk_unit \"\${vlk_unit}\")
  string(REPLACE \"/etc/default/vorlok\" \"\${vlk_etc}/default/vorlok\" vlk_unit \"\${vlk_unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/unit/vorlok.service\" \"\${vlk_unit}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/unit/vorlok.service\"
       DESTINATION \"${vlk_unit_dir}\"
       FILE_PERMISSIONS ${vlk_data_perms})
  if(EXISTS \"\$ENV{DESTDIR}\${vlk_etc}/default/vorlok\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${vlk_etc}/default/vorlok\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/contrib/vorlok.default\"
         DESTINATION \"\${vlk_etc}/default\" RENAME vorlok
         FILE_PERMISSIONS ${vlk_data_perms})
  endif()
")
# Alert rules for Prometheus, an example for the administrator to load.
install(FILES contrib/prometheus/vorlok-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS ${vlk_data_perms})

if(BUILD_TESTING)
  set(vlk_admin ${CMAKE_SOURCE_DIR}/tests/admin)
  set(vlk_admin_env
      VLK_SRC=${CMAKE_SOURCE_DIR} VLK_BUILD=${CMAKE_BINARY_DIR} VLK_BIN=$<TARGET_FILE:vorlok>
      VLK_CMAKE=${CMAKE_COMMAND})
  set(vlk_admin_tests man_renders man_options install_tree unit_verify
                      plot_renders plot_data plot_bad_input plot_output plot_large)
  # Once is enough for these: they build the package on their own, look at
  # the source tree, or run the program under the service's system-call
  # filter, which the sanitizer runtimes' own calls rightly break.
  if(NOT VLK_SANITIZE)
    list(APPEND vlk_admin_tests unit_sandbox licence_headers release_notes copied_tree
                doc_links doc_messages
                release_build release_reproducible release_lintian release_hardening
                deb_contents deb_docs deb_lifecycle)
  endif()
  foreach(t ${vlk_admin_tests})
    add_test(NAME admin_${t} COMMAND bash ${vlk_admin}/${t}.sh)
    set_tests_properties(admin_${t} PROPERTIES
      ENVIRONMENT "${vlk_admin_env}" SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS admin)
  endforeach()
  # These install from the same build directory.
  set_tests_properties(admin_install_tree admin_unit_verify PROPERTIES RESOURCE_LOCK vlk_install)
  if(NOT VLK_SANITIZE)
    set_tests_properties(admin_copied_tree PROPERTIES TIMEOUT 300)
    # Two builds of the package, then what is checked in them.
    set_tests_properties(admin_release_build PROPERTIES FIXTURES_SETUP vlk_release TIMEOUT 900)
    set_tests_properties(admin_release_reproducible admin_release_lintian admin_release_hardening
                         admin_deb_contents admin_deb_docs admin_deb_lifecycle
                         PROPERTIES FIXTURES_REQUIRED vlk_release TIMEOUT 300)
    # A Debian root made once by debootstrap, kept in the build tree.
    set_tests_properties(admin_deb_lifecycle PROPERTIES TIMEOUT 1200)
  endif()
endif()
