# Cross build for a Linux processor from a Debian x86-64 machine, chosen by
# its Debian name, a row of cmake/processors.txt:
#
#   cmake --preset release -B build/release-ARCH -DDRAVEL_ARCH=ARCH
#
# CMakeLists.txt takes this file by itself when DRAVEL_ARCH is set and no
# other toolchain file is given (--toolchain cmake/linux-cross.cmake says
# the same). Needs TRIPLET-g++ and musl-dev:ARCH (after dpkg
# --add-architecture ARCH), or, for a processor whose musl comes from
# source, Debian's musl source package (cmake/DebianMusl.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Processors.cmake)
if(NOT DRAVEL_ARCH)
  list(JOIN DRAVEL_PROCESSORS " " _dravel_choices)
  message(FATAL_ERROR "cmake/linux-cross.cmake needs -DDRAVEL_ARCH=ARCH, one of: ${_dravel_choices}")
endif()
# cmake reads this file again for each check it compiles; those builds see
# the choice only when it is passed on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVEL_ARCH)
dravel_processor(${DRAVEL_ARCH})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DRAVEL_KERNEL})
set(CMAKE_C_COMPILER ${DRAVEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DRAVEL_TRIPLET}-g++)

# Libraries and headers of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVEL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
