# cmake -DARCH=ARCH -P cmake/print-target.cmake prints, on one line, what
# DravelTargets.cmake knows of ARCH, for scripts: the GNU triplet of its
# cross compiler, its processor as the kernel names it, and qemu-user's
# name for it, or "-" where this x86-64 machine runs it itself.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/DravelTargets.cmake)
dravel_target(${ARCH})
set(qemu "${DRAVEL_TARGET_QEMU}")
if("${qemu}" STREQUAL "")
  set(qemu -)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                "${DRAVEL_TARGET_TRIPLET} ${DRAVEL_TARGET_PROCESSOR} ${qemu}")
