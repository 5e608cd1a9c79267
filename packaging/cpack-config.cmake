# Read by cpack before it builds each package, with CPACK_GENERATOR set to
# the format at hand.

if(DEFINED CPACK_DRAVEL_UNKNOWN_PROCESSOR)
  message(FATAL_ERROR "no Debian or RPM architecture is known for the processor "
    "'${CPACK_DRAVEL_UNKNOWN_PROCESSOR}': add its row to cmake/processors.txt")
endif()

# Reproducible: the packages date every file by SOURCE_DATE_EPOCH when it
# is set, so that two builds of one commit give the same bytes. Unless the
# caller chose a date, take the last commit's; a source tree exported
# without its history keeps the files' times, which an export sets to that
# same commit's.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY "${CPACK_DRAVEL_SOURCE_DIR}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_DRAVEL_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

if(CPACK_GENERATOR STREQUAL "RPM")
  # The lintian override is Debian's alone; the directory modes are set
  # last, as for the .deb.
  # CPACK_INSTALL_CMAKE_PROJECTS is flat: DIR;PROJECT;COMPONENT;SUBDIR...
  list(FIND CPACK_INSTALL_CMAKE_PROJECTS deb at)
  if(at LESS 2)
    message(FATAL_ERROR "no deb component in ${CPACK_INSTALL_CMAKE_PROJECTS}")
  endif()
  math(EXPR first "${at} - 2")
  math(EXPR last "${at} + 1")
  foreach(i RANGE ${last} ${first} -1)
    list(REMOVE_AT CPACK_INSTALL_CMAKE_PROJECTS ${i})
  endforeach()

  # rpmbuild records the build's host and time in the header and each
  # file's time in the payload, and adds links under /usr/lib/.build-id
  # for the program's build ID. Here the host is a fixed name, both times
  # are SOURCE_DATE_EPOCH (files are all dated by it, as in the .deb),
  # and the package holds its own files only. Neither rpmbuild nor the
  # changelog is to pick another date.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define source_date_epoch_from_changelog 0
%define _build_id_links none")

  # The package's changelog, from the Debian one, whose entries it
  # rewrites into rpm's form:
  #   * Tue Dec 15 2026 NAME <MAIL> - VERSION-RELEASE
  #   - first item
  #     its next line
  file(STRINGS "${CPACK_DRAVEL_SOURCE_DIR}/packaging/changelog" lines)
  set(changelog "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^dravel \\(([^)]+)\\)")
      set(version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      string(APPEND changelog
        "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
        "${CMAKE_MATCH_1} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n${items}\n")
      set(items "")
    endif()
  endforeach()
  if(changelog STREQUAL "")
    message(FATAL_ERROR "no entry read from packaging/changelog")
  endif()
  set(CPACK_RPM_CHANGELOG_FILE "${CPACK_PACKAGE_DIRECTORY}/rpm-changelog")
  file(WRITE "${CPACK_RPM_CHANGELOG_FILE}" "${changelog}")
endif()
