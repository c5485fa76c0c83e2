# SPDX-License-Identifier: BSD-2-Clause
# The plot tool as installed: it carries the version of this project, which
# the build writes into a copy of it (the copy in the source tree reads it
# from CMakeLists.txt, or leaves it out). Its manual page goes through
# vlk_man_page() with vorlok's own (install.cmake). Included by
# install.cmake, whose permission sets it uses.

# tools/vorlok-plot holds the placeholder that configure_file fills in.
configure_file(${CMAKE_SOURCE_DIR}/tools/vorlok-plot ${CMAKE_BINARY_DIR}/vorlok-plot @ONLY
               FILE_PERMISSIONS ${vlk_exec_perms})
install(PROGRAMS ${CMAKE_BINARY_DIR}/vorlok-plot DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${vlk_exec_perms})
