# Cross build for 64-bit Arm Linux from another Debian machine:
#
#   cmake --preset release-arm64        (or --toolchain cmake/aarch64-linux-gnu.cmake)
#
# Needs g++-aarch64-linux-gnu, musl-dev:arm64 (after dpkg --add-architecture
# arm64) and, to run the result here, qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs arm64 programs of the build (tests, probes) on this machine.
find_program(DRAVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(DRAVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVEL_QEMU_AARCH64})
endif()
