# Cross build for a Linux processor from a Debian x86-64 machine, chosen by
# its Debian architecture name:
#
#   cmake --preset release-ARCH
#   cmake -B build --toolchain cmake/linux-cross.cmake -DDRAVEL_ARCH=ARCH
#
# ARCH is one of amd64 arm64 armel armhf i386 mips64el ppc64el riscv64 s390x
# (cmake/DravelTargets.cmake). Needs g++-TRIPLET and musl-dev:ARCH (after
# dpkg --add-architecture ARCH), or for riscv64 Debian's musl source package
# (cmake/DebianMusl.cmake), and, to run the result here, qemu-user-static;
# 32-bit x86 programs run on the x86-64 kernel itself.
include(${CMAKE_CURRENT_LIST_DIR}/DravelTargets.cmake)
if(NOT DRAVEL_ARCH)
  list(JOIN DRAVEL_ARCHES " " _dravel_choices)
  message(FATAL_ERROR "cmake/linux-cross.cmake needs -DDRAVEL_ARCH=ARCH, one of: ${_dravel_choices}")
endif()
# cmake reads this file again for each check it compiles; those builds see
# the choice only when it is passed on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVEL_ARCH)
dravel_target(${DRAVEL_ARCH})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DRAVEL_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${DRAVEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DRAVEL_TARGET_TRIPLET}-g++)
# Where MuslStaticPie.cmake looks for the target's musl (Debian's layout).
set(DRAVEL_MUSL_TRIPLET ${DRAVEL_TARGET_MUSL})
set(DRAVEL_MUSL_PACKAGE "musl-dev:${DRAVEL_ARCH} (after dpkg --add-architecture ${DRAVEL_ARCH})")
# Or, where Debian has no musl-dev for it, built from Debian's source.
set(DRAVEL_MUSL_FROM_SOURCE ${DRAVEL_TARGET_MUSL_FROM_SOURCE})

# Libraries and headers of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVEL_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the target's programs of the build (tests, probes) on this machine.
if(DRAVEL_TARGET_QEMU)
  find_program(DRAVEL_EMULATOR NAMES qemu-${DRAVEL_TARGET_QEMU}-static qemu-${DRAVEL_TARGET_QEMU})
  if(DRAVEL_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVEL_EMULATOR})
  endif()
endif()
