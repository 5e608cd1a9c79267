# Read by cpack before it builds a package. The package's archives date
# every file by SOURCE_DATE_EPOCH when it is set, so that two builds of one
# commit give the same bytes. Unless the caller chose a date, take the last
# commit's; a source tree exported without its history keeps the files'
# times, which an export sets to that same commit's.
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
