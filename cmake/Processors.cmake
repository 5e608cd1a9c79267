# Reads cmake/processors.txt, the one table of the processors dravel is
# built for:
#
#   DRAVEL_PROCESSORS             every row's Debian name, in the table's order
#   dravel_processor(ARCH)        sets DRAVEL_TRIPLET, DRAVEL_KERNEL,
#                                 DRAVEL_MUSL, DRAVEL_MUSL_FROM (musl-dev or
#                                 source), DRAVEL_RPM_ARCH and DRAVEL_CFLAGS
#                                 (a list, maybe empty) from ARCH's row, or
#                                 stops naming the choices
#   dravel_processor_of(VAR TRIPLET PROCESSOR)
#                                 sets VAR to the Debian name of the row whose
#                                 triplet is TRIPLET or, failing that, whose
#                                 kernel name is PROCESSOR; to "" where none is
include_guard(GLOBAL)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/processors.txt _dravel_rows REGEX "^[a-z0-9]")
set(DRAVEL_PROCESSORS)
foreach(_dravel_row IN LISTS _dravel_rows)
  string(REGEX MATCH "^[^ ]+" _dravel_name "${_dravel_row}")
  list(APPEND DRAVEL_PROCESSORS ${_dravel_name})
endforeach()

# The row's columns up to the last, which holds spaces and is for the
# release check alone.
function(_dravel_fields row out)
  string(REGEX REPLACE " +" ";" fields "${row}")
  list(SUBLIST fields 0 11 fields)
  set(${out} "${fields}" PARENT_SCOPE)
endfunction()

function(dravel_processor arch)
  foreach(row IN LISTS _dravel_rows)
    _dravel_fields("${row}" fields)
    list(GET fields 0 name)
    if(name STREQUAL arch)
      list(GET fields 1 triplet)
      list(GET fields 2 kernel)
      list(GET fields 3 musl)
      list(GET fields 4 from)
      list(GET fields 8 rpm)
      list(GET fields 9 cflags)
      if(cflags STREQUAL "-")
        set(cflags "")
      endif()
      set(DRAVEL_TRIPLET ${triplet} PARENT_SCOPE)
      set(DRAVEL_KERNEL ${kernel} PARENT_SCOPE)
      set(DRAVEL_MUSL ${musl} PARENT_SCOPE)
      set(DRAVEL_MUSL_FROM ${from} PARENT_SCOPE)
      set(DRAVEL_RPM_ARCH ${rpm} PARENT_SCOPE)
      set(DRAVEL_CFLAGS "${cflags}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(JOIN DRAVEL_PROCESSORS " " choices)
  message(FATAL_ERROR "unknown processor '${arch}' (DRAVEL_ARCH): choose one of ${choices}, "
                      "or add its row to cmake/processors.txt")
endfunction()

function(dravel_processor_of out triplet processor)
  set(${out} "" PARENT_SCOPE)
  foreach(column 1 2)
    foreach(row IN LISTS _dravel_rows)
      _dravel_fields("${row}" fields)
      list(GET fields ${column} value)
      if((column EQUAL 1 AND value STREQUAL triplet) OR
         (column EQUAL 2 AND value STREQUAL processor))
        list(GET fields 0 name)
        set(${out} ${name} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()
