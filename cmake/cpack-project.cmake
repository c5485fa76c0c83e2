# SPDX-License-Identifier: BSD-2-Clause
# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE).
# Every time stamp in the package (the files, the archives) is
# SOURCE_DATE_EPOCH, so that two builds of one commit give the same bytes.
# When it is not given: the commit time of the last commit of the source
# tree, if the source tree is a git checkout of its own; else the release
# date (midnight UTC of the newest entry of NEWS.md).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(vlk_epoch "${CPACK_VLK_RELEASE_EPOCH}")
  find_program(vlk_git git)
  if(vlk_git)
    # Only the source tree's own repository: a tree unpacked inside some
    # other checkout must not take that one's commit.
    execute_process(COMMAND "${vlk_git}" -C "${CPACK_VLK_SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE vlk_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE vlk_rc ERROR_QUIET)
    file(REAL_PATH "${CPACK_VLK_SOURCE_DIR}" vlk_src)
    if(vlk_rc EQUAL 0 AND NOT vlk_top STREQUAL "")
      file(REAL_PATH "${vlk_top}" vlk_top)
    endif()
    if(vlk_rc EQUAL 0 AND vlk_top STREQUAL vlk_src)
      execute_process(COMMAND "${vlk_git}" -C "${CPACK_VLK_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE vlk_commit OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE vlk_rc ERROR_QUIET)
      if(vlk_rc EQUAL 0 AND vlk_commit MATCHES "^[0-9]+$")
        set(vlk_epoch "${vlk_commit}")
      endif()
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${vlk_epoch}")
endif()
