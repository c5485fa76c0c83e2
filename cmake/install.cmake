# SPDX-License-Identifier: BSD-2-Clause
# Installation and the Debian package: the program, its manual page, the
# plot tool and the example service unit with its settings file and the
# helper that keeps the frequency for it.
#
#   cmake --install BUILD [--prefix P]      (DESTDIR is honoured)
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#
# vorlok goes into sbin: setting the clock or the kernel frequency takes
# CAP_SYS_TIME, which is the administrator's. It is never installed setuid;
# a service gets the capability from systemd (contrib/vorlok.service).
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(vlk_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
set(vlk_data_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS vorlok RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        PERMISSIONS ${vlk_exec_perms})
install(PROGRAMS tools/vorlok-plot DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${vlk_exec_perms})
# The service's helper, run by the unit only: not a command for a PATH.
install(PROGRAMS contrib/keep-frequency DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorlok
        PERMISSIONS ${vlk_exec_perms})

# The manual page goes in compressed, as Debian's man pages are; gzip -n
# keeps the name and time stamp out, so the package builds the same twice.
find_program(VLK_GZIP gzip)
if(VLK_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/vorlok.8.gz
    COMMAND ${VLK_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/man/vorlok.8 > ${CMAKE_BINARY_DIR}/vorlok.8.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/vorlok.8
    COMMENT "Compressing the manual page vorlok(8)")
  add_custom_target(vorlok_man ALL DEPENDS ${CMAKE_BINARY_DIR}/vorlok.8.gz)
  set(vlk_man_page ${CMAKE_BINARY_DIR}/vorlok.8.gz)
else()
  set(vlk_man_page ${CMAKE_SOURCE_DIR}/man/vorlok.8)
endif()
install(FILES ${vlk_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS ${vlk_data_perms})

# The service unit is an example, installed with the documentation and not
# among the system's units: it needs a server chosen in /etc/default/vorlok,
# and whatever else steers the clock (systemd-timesyncd, chrony) has to be
# stopped first. An administrator copies it into /etc/systemd/system.
# Its ExecStart names the helper and the program where this install puts
# them; the prefix is known only at install time (cpack installs into /usr),
# so the copy is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(vlk_sbin_at_install "${CMAKE_INSTALL_SBINDIR}")
else()
  set(vlk_sbin_at_install "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  set(vlk_libexec_at_install "${CMAKE_INSTALL_LIBEXECDIR}")
else()
  set(vlk_libexec_at_install "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}")
endif()
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/contrib/vorlok.service\" vlk_unit)
  string(REPLACE
         \"ExecStart=/usr/libexec/vorlok/keep-frequency /usr/sbin/vorlok \"
         \"ExecStart=${vlk_libexec_at_install}/vorlok/keep-frequency ${vlk_sbin_at_install}/vorlok \"
         vlk_unit \"\${vlk_unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/unit/vorlok.service\" \"\${vlk_unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/unit/vorlok.service contrib/vorlok.default
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples PERMISSIONS ${vlk_data_perms})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vorlok developers")
set(CPACK_PACKAGE_CONTACT "vorlok developers <vorlok@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NTP client that measures, sets and disciplines the clock")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "vorlok queries one NTP server over UDP/IPv4 at a fixed interval and prints one\n"
    "measurement line per reply: round trip, server hold time, clock offset, root\n"
    "dispersion and kernel frequency. It can set the clock from the server, and in\n"
    "live mode it steers the kernel clock frequency from the last 16 samples.\n"
    "vorlok-plot draws a measurement log as a PNG (needs python3-matplotlib).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps finds for the shared libraries vorlok links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plot tool is for looking at logs, not for keeping time: a server that
# only runs the service needs no plotting library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-matplotlib")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

if(BUILD_TESTING)
  set(vlk_admin ${CMAKE_SOURCE_DIR}/tests/admin)
  set(vlk_admin_env
      VLK_SRC=${CMAKE_SOURCE_DIR} VLK_BUILD=${CMAKE_BINARY_DIR} VLK_BIN=$<TARGET_FILE:vorlok>
      VLK_CMAKE=${CMAKE_COMMAND} VLK_CPACK=${CMAKE_CPACK_COMMAND})
  if(VLK_SANITIZE)
    # The sanitizer runtimes make calls of their own that the service's
    # filter rightly does not allow.
    list(APPEND vlk_admin_env VLK_SANITIZED=1)
  endif()
  foreach(t man_renders man_options install_tree deb_contents unit_verify unit_sandbox
            plot_renders plot_data plot_bad_input)
    add_test(NAME admin_${t} COMMAND bash ${vlk_admin}/${t}.sh)
    set_tests_properties(admin_${t} PROPERTIES
      ENVIRONMENT "${vlk_admin_env}" SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS admin)
  endforeach()
  # Both build the package tree from the same build directory.
  set_tests_properties(admin_install_tree admin_deb_contents admin_unit_verify
                       PROPERTIES RESOURCE_LOCK vlk_install)
endif()
