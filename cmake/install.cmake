# SPDX-License-Identifier: BSD-2-Clause
# Installation and the Debian package: the program, its manual page, the
# plot tool, the copyright file and changelog, and the example service unit
# with its settings file and the helper that keeps the frequency for it.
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
# The plot tool.
include(${CMAKE_CURRENT_LIST_DIR}/plot.cmake)
# The service's helper, run by the unit only: not a command for a PATH.
install(PROGRAMS contrib/keep-frequency DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorlok
        PERMISSIONS ${vlk_exec_perms})

include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)

# Manual pages and the changelog go in compressed, as Debian's are; gzip -n
# keeps the name and time stamp out, so the package builds the same twice.
find_program(VLK_GZIP gzip)
function(vlk_install_gzipped file destination)
  get_filename_component(name ${file} NAME)
  if(VLK_GZIP)
    add_custom_command(
      OUTPUT ${file}.gz
      COMMAND ${VLK_GZIP} -9 -n -c ${file} > ${file}.gz
      DEPENDS ${file}
      COMMENT "Compressing ${name}")
    add_custom_target(vlk_gzip_${name} ALL DEPENDS ${file}.gz)
    set(file ${file}.gz)
  endif()
  install(FILES ${file} DESTINATION ${destination} PERMISSIONS ${vlk_data_perms})
endfunction()

vlk_man_page(${CMAKE_SOURCE_DIR}/man/vorlok.8 vlk_page)
vlk_install_gzipped(${vlk_page} ${CMAKE_INSTALL_MANDIR}/man8)
vlk_man_page(${CMAKE_SOURCE_DIR}/man/vorlok-plot.1 vlk_plot_page)
vlk_install_gzipped(${vlk_plot_page} ${CMAKE_INSTALL_MANDIR}/man1)
# The licence goes with every copy, the package's or an install from source.
install(FILES ${VLK_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${vlk_data_perms})
vlk_install_gzipped(${VLK_CHANGELOG} ${CMAKE_INSTALL_DOCDIR})

# The service unit is an example, installed with the documentation and not
# among the system's units: it needs a server chosen in /etc/default/vorlok,
# and starting it stops every other time daemon (its Conflicts=), which
# must be the administrator's decision. An administrator copies it into /etc/systemd/system.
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


# A stripped install (cmake --install --strip, and the package) also drops
# what strip leaves behind: the compilers' .comment and the .note section,
# as Debian's own packages do. The build ID (.note.gnu.build-id) stays.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}${vlk_sbin_at_install}/vorlok\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  ")
endif()

# The Debian package. The maintainer is a build setting (VLK_DEB_MAINTAINER,
# in release.cmake); the default names the authors at an address that says
# it is none (.invalid), for whoever builds a package to set their own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vorlok authors")
set(CPACK_PACKAGE_CONTACT "${VLK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VLK_DEB_MAINTAINER}")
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
# NTS (-n) loads GnuTLS at run time, which dpkg-shlibdeps cannot see; a
# query without NTS needs nothing but the C library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-matplotlib, libgnutls30")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_SOURCE_GENERATOR "")
# Every time stamp in the package is SOURCE_DATE_EPOCH; cpack-project.cmake
# sets it, when it is not given, to the time of the source tree's last commit
# (or, out of a git checkout, to the release date).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
set(CPACK_VLK_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_VLK_RELEASE_EPOCH ${VLK_RELEASE_EPOCH})
include(CPack)

if(BUILD_TESTING)
  set(vlk_admin ${CMAKE_SOURCE_DIR}/tests/admin)
  set(vlk_admin_env
      VLK_SRC=${CMAKE_SOURCE_DIR} VLK_BUILD=${CMAKE_BINARY_DIR} VLK_BIN=$<TARGET_FILE:vorlok>
      VLK_CMAKE=${CMAKE_COMMAND} VLK_CPACK=${CMAKE_CPACK_COMMAND})
  set(vlk_admin_tests man_renders man_options install_tree deb_contents unit_verify
                      plot_renders plot_data plot_bad_input)
  # Once is enough for these: they build the release on their own, look at
  # the source tree, or run the program under the service's system-call
  # filter, which the sanitizer runtimes' own calls rightly break.
  if(NOT VLK_SANITIZE)
    list(APPEND vlk_admin_tests unit_sandbox licence_headers deb_docs release_notes
                release_build release_reproducible release_lintian release_hardening)
  endif()
  foreach(t ${vlk_admin_tests})
    add_test(NAME admin_${t} COMMAND bash ${vlk_admin}/${t}.sh)
    set_tests_properties(admin_${t} PROPERTIES
      ENVIRONMENT "${vlk_admin_env}" SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS admin)
  endforeach()
  # These build the package tree from the same build directory.
  set_tests_properties(admin_install_tree admin_deb_contents admin_unit_verify
                       PROPERTIES RESOURCE_LOCK vlk_install)
  if(NOT VLK_SANITIZE)
    set_tests_properties(admin_deb_docs PROPERTIES RESOURCE_LOCK vlk_install TIMEOUT 300)
    # Two builds of the release, then what is checked in them.
    set_tests_properties(admin_release_build PROPERTIES FIXTURES_SETUP vlk_release TIMEOUT 600)
    set_tests_properties(admin_release_reproducible admin_release_lintian admin_release_hardening
                         PROPERTIES FIXTURES_REQUIRED vlk_release TIMEOUT 300)
  endif()
endif()
