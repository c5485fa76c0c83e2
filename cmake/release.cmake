# SPDX-License-Identifier: BSD-2-Clause
# What a release is made of, worked out when the project is configured:
#   - the release date, from the newest entry of NEWS.md, which must name
#     this project's version (PROJECT_VERSION: the one place the number is
#     set);
#   - debian/changelog, made from every entry of NEWS.md and signed by the
#     maintainer that debian/control names: NEWS.md is where a release is
#     written, and the Debian changelog follows it. A configure that finds
#     debian/changelog out of step writes it anew and says so;
#   - the manual pages, whose .TH line gets the version and the date.
# The made pages land in ${CMAKE_BINARY_DIR}/release/; editing NEWS.md,
# debian/control or a manual page configures the project again at the next
# build.
#
# Sets VLK_RELEASE_DATE (YYYY-MM-DD) and VLK_RELEASE_EPOCH (the newest
# changelog entry's time, UTC, in seconds since 1970), and offers
# vlk_man_page().
#
# An entry's time in the changelog is its date's midnight, plus a second
# for each older release of the same date: Debian wants every entry later
# than the one below it, and NEWS.md gives days only.

set(vlk_release_dir ${CMAKE_BINARY_DIR}/release)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/NEWS.md ${CMAKE_SOURCE_DIR}/debian/control)

# The lines of TEXT as PREFIX_0 ... PREFIX_<n-1> and PREFIX_count, each a
# plain string: no list splitting, so semicolons and brackets stay as they are.
function(vlk_split_lines text prefix)
  set(n 0)
  string(LENGTH "${text}" left)
  while(left GREATER 0)
    string(FIND "${text}" "\n" nl)
    if(nl EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${nl} line)
      math(EXPR nl "${nl} + 1")
      string(SUBSTRING "${text}" ${nl} -1 text)
    endif()
    set(${prefix}_${n} "${line}" PARENT_SCOPE)
    math(EXPR n "${n} + 1")
    string(LENGTH "${text}" left)
  endwhile()
  set(${prefix}_count ${n} PARENT_SCOPE)
endfunction()

# Days from 1970-01-01 to the proleptic Gregorian date Y-M-D (Y >= 1970).
function(vlk_days_from_civil y m d out)
  foreach(v y m d)
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${v} "${${v}}")   # 08 is not octal
  endforeach()
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# "Mon, 21 Dec 2026 00:00:SS +0000", the changelog's form of a date, SS
# seconds after its midnight (0 to 59).
function(vlk_changelog_date y m d seconds out)
  vlk_days_from_civil(${y} ${m} ${d} days)
  math(EXPR wday "(${days} + 4) % 7")   # 1970-01-01 was a Thursday
  set(day_names Sun Mon Tue Wed Thu Fri Sat)
  list(GET day_names ${wday} day_name)
  string(REGEX REPLACE "^0" "" mi "${m}")
  math(EXPR mi "${mi} - 1")
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET month_names ${mi} month_name)
  if(seconds LESS 10)
    set(seconds "0${seconds}")
  endif()
  set(${out} "${day_name}, ${d} ${month_name} ${y} 00:00:${seconds} +0000" PARENT_SCOPE)
endfunction()

# Writes CONTENT to FILE unless FILE holds it already, so that what is made
# from it is not made again.
function(vlk_write_if_changed file content)
  file(WRITE ${file}.new "${content}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# The Maintainer field of debian/control, who signs the changelog.
function(vlk_debian_maintainer out)
  file(STRINGS ${CMAKE_SOURCE_DIR}/debian/control field REGEX "^Maintainer: ")
  list(LENGTH field n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "debian/control: not one \"Maintainer:\" line")
  endif()
  string(REGEX REPLACE "^Maintainer: +" "" field "${field}")
  set(${out} "${field}" PARENT_SCOPE)
endfunction()

# NEWS.md into the Debian changelog; the newest entry gives the release.
function(vlk_read_news)
  vlk_debian_maintainer(maintainer)
  file(READ ${CMAKE_SOURCE_DIR}/NEWS.md news)
  vlk_split_lines("${news}" line)
  set(changelog "")
  set(entry "")        # the changelog text of the entry being read
  set(newest "")
  math(EXPR last "${line_count} - 1")
  # The dates of the release headings, newest first.
  set(dates "")
  foreach(i RANGE ${last})
    if("${line_${i}}" MATCHES "^## [0-9]+\\.[0-9]+\\.[0-9]+ \\(([0-9-]+)\\)$")
      list(APPEND dates "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(release 0)       # the number of the entry being read, newest first
  foreach(i RANGE ${last})
    set(l "${line_${i}}")
    math(EXPR lineno "${i} + 1")
    set(where "NEWS.md:${lineno}")
    string(LENGTH "${l}" width)
    if(l MATCHES "^## ")
      if(NOT l MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
        message(FATAL_ERROR "${where}: a release heading is \"## VERSION (YYYY-MM-DD)\": ${l}")
      endif()
      set(version ${CMAKE_MATCH_1})
      set(y ${CMAKE_MATCH_2})
      set(m ${CMAKE_MATCH_3})
      set(d ${CMAKE_MATCH_4})
      math(EXPR below "${release} + 1")
      list(LENGTH dates releases)
      set(older "")
      if(below LESS releases)
        list(SUBLIST dates ${below} -1 older)
        list(FILTER older INCLUDE REGEX "^${y}-${m}-${d}$")
      endif()
      list(LENGTH older same_day)
      math(EXPR release "${release} + 1")
      if(same_day GREATER 59)
        message(FATAL_ERROR "${where}: more than 60 releases on ${y}-${m}-${d}")
      endif()
      if(entry)
        string(APPEND changelog "${entry}\n -- ${maintainer}  ${entry_date}\n\n")
      endif()
      if(NOT newest)
        set(newest ${version})
        set(VLK_RELEASE_DATE "${y}-${m}-${d}" PARENT_SCOPE)
        vlk_days_from_civil(${y} ${m} ${d} days)
        math(EXPR epoch "${days} * 86400 + ${same_day}")
        set(VLK_RELEASE_EPOCH ${epoch} PARENT_SCOPE)
      endif()
      vlk_changelog_date(${y} ${m} ${d} ${same_day} entry_date)
      set(entry "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
      set(items 0)
    elseif(NOT newest OR l STREQUAL "")
      # the title and the text above the first entry; blank lines
    elseif(width GREATER 76)
      message(FATAL_ERROR "${where}: wider than 76 columns")
    elseif(l MATCHES "^- (.*)$")
      string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
      math(EXPR items "${items} + 1")
    elseif(l MATCHES "^  ([^ ].*)$" AND items GREATER 0)
      string(APPEND entry "    ${CMAKE_MATCH_1}\n")
    else()
      message(FATAL_ERROR "${where}: neither a release heading, nor a list item \"- ...\", "
                          "nor its continuation indented by two spaces: ${l}")
    endif()
  endforeach()
  if(NOT newest)
    message(FATAL_ERROR "NEWS.md has no release entry")
  endif()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The newest entry of NEWS.md is ${newest}, the project's version is "
                        "${PROJECT_VERSION}: give the release its entry")
  endif()
  string(APPEND changelog "${entry}\n -- ${maintainer}  ${entry_date}\n")
  set(debian_changelog ${CMAKE_SOURCE_DIR}/debian/changelog)
  set(old "")
  if(EXISTS ${debian_changelog})
    file(READ ${debian_changelog} old)
  endif()
  if(NOT old STREQUAL changelog)
    # dpkg-buildpackage reads the version from this file before anything
    # is built, so it lives in the tree and is kept in step here.
    file(WRITE ${debian_changelog} "${changelog}")
    message(STATUS "debian/changelog made anew from NEWS.md: commit it with NEWS.md")
  endif()
endfunction()

vlk_read_news()

# The manual page SOURCE (man/NAME.SECTION) with the release in its .TH
# line: the date of the release and "vorlok VERSION" as the page's source;
# its name, section and manual title stay. Sets OUT to the made page.
function(vlk_man_page source out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} page)
  string(REGEX MATCH "(^|\n)\\.TH [^\n]*" th "${page}")
  string(STRIP "${th}" th)
  set(field "(\"[^\"]*\"|[^ \"]+)")
  if(NOT th MATCHES "^\\.TH +([^ ]+) +([^ ]+)( +${field})?( +${field})?( +(.*))?$")
    message(FATAL_ERROR "${source}: no .TH line of the form \".TH NAME SECTION [DATE [SOURCE [MANUAL]]]\"")
  endif()
  set(manual "${CMAKE_MATCH_8}")
  if(manual STREQUAL "")
    set(manual "\"\"")
  endif()
  string(REPLACE "${th}"
         ".TH ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${VLK_RELEASE_DATE} \"${PROJECT_NAME} ${PROJECT_VERSION}\" ${manual}"
         page "${page}")
  get_filename_component(name ${source} NAME)
  vlk_write_if_changed(${vlk_release_dir}/${name} "${page}")
  set(${out} ${vlk_release_dir}/${name} PARENT_SCOPE)
endfunction()
