# SPDX-License-Identifier: BSD-2-Clause
# The plot tool and its manual page, as installed: both carry the version of
# this project, which the build writes into copies of them (the copies in
# the source tree read it from CMakeLists.txt, or leave it out). Included
# by install.cmake, whose permission sets it uses.

# tools/vorlok-plot holds the placeholder that configure_file fills in.
configure_file(${CMAKE_SOURCE_DIR}/tools/vorlok-plot ${CMAKE_BINARY_DIR}/vorlok-plot @ONLY
               FILE_PERMISSIONS ${vlk_exec_perms})
install(PROGRAMS ${CMAKE_BINARY_DIR}/vorlok-plot DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${vlk_exec_perms})

# The page names its source "vorlok" in .TH; the installed one says which
# vorlok. Written only when it changes, so that the page is not rebuilt on
# every configure.
set(vlk_plot_page ${CMAKE_SOURCE_DIR}/man/vorlok-plot.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vlk_plot_page})
file(READ ${vlk_plot_page} vlk_page)
string(REGEX REPLACE "(\n\\.TH [^\n]*) \"vorlok\" " "\\1 \"vorlok ${PROJECT_VERSION}\" "
       vlk_page "${vlk_page}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vorlok-plot.1 CONTENT "${vlk_page}" @ONLY)

find_program(VLK_GZIP gzip)
if(VLK_GZIP)
  # gzip -n keeps the name and time stamp out, so the package builds the
  # same twice.
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/vorlok-plot.1.gz
    COMMAND ${VLK_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/vorlok-plot.1 > ${CMAKE_BINARY_DIR}/vorlok-plot.1.gz
    DEPENDS ${CMAKE_BINARY_DIR}/vorlok-plot.1
    COMMENT "Compressing the manual page vorlok-plot(1)")
  add_custom_target(vorlok_plot_man ALL DEPENDS ${CMAKE_BINARY_DIR}/vorlok-plot.1.gz)
  set(vlk_plot_man ${CMAKE_BINARY_DIR}/vorlok-plot.1.gz)
else()
  set(vlk_plot_man ${CMAKE_BINARY_DIR}/vorlok-plot.1)
endif()
install(FILES ${vlk_plot_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${vlk_data_perms})
