# The processors dravel is built for, by Debian architecture name: the GNU
# triplet of the cross compiler, the processor as the kernel calls it
# (uname -m, CMAKE_SYSTEM_PROCESSOR), the directory name of Debian's musl
# for it (musl-dev:ARCH) and qemu-user's name for it (none where this
# x86-64 machine runs it itself).
#
# Debian 12 has no musl-dev for riscv64: its musl is built from Debian's
# own source package in the build tree (DebianMusl.cmake), under the
# directory name Debian's package would use.
#
#   dravel_target(ARCH) sets DRAVEL_TARGET_TRIPLET, DRAVEL_TARGET_PROCESSOR,
#   DRAVEL_TARGET_MUSL, DRAVEL_TARGET_QEMU and DRAVEL_TARGET_MUSL_FROM_SOURCE
#   (ON where musl is built here), or stops naming the choices.
set(DRAVEL_ARCHES amd64 arm64 armel armhf i386 mips64el ppc64el riscv64 s390x)
set(DRAVEL_ARCHES_MUSL_FROM_SOURCE riscv64)

function(dravel_target arch)
  #           triplet               processor musl triplet            qemu
  set(amd64   x86_64-linux-gnu      x86_64    x86_64-linux-musl       "")
  set(arm64   aarch64-linux-gnu     aarch64   aarch64-linux-musl      aarch64)
  set(armel   arm-linux-gnueabi     armv5tel  arm-linux-musleabi      arm)
  set(armhf   arm-linux-gnueabihf   armv7l    arm-linux-musleabihf    arm)
  set(i386    i686-linux-gnu        i686      i386-linux-musl         "")
  set(mips64el mips64el-linux-gnuabi64 mips64 mips64el-linux-musl   mips64el)
  set(ppc64el powerpc64le-linux-gnu ppc64le   powerpc64le-linux-musl  ppc64le)
  set(riscv64 riscv64-linux-gnu     riscv64   riscv64-linux-musl      riscv64)
  set(s390x   s390x-linux-gnu       s390x     s390x-linux-musl        s390x)
  if(NOT arch IN_LIST DRAVEL_ARCHES)
    list(JOIN DRAVEL_ARCHES ", " choices)
    message(FATAL_ERROR "unknown architecture '${arch}': choose one of ${choices}")
  endif()
  list(GET ${arch} 0 triplet)
  list(GET ${arch} 1 processor)
  list(GET ${arch} 2 musl)
  list(LENGTH ${arch} fields)
  set(qemu "")
  if(fields GREATER 3)
    list(GET ${arch} 3 qemu)
  endif()
  set(DRAVEL_TARGET_TRIPLET ${triplet} PARENT_SCOPE)
  set(DRAVEL_TARGET_PROCESSOR ${processor} PARENT_SCOPE)
  set(DRAVEL_TARGET_MUSL ${musl} PARENT_SCOPE)
  set(DRAVEL_TARGET_QEMU "${qemu}" PARENT_SCOPE)
  if(arch IN_LIST DRAVEL_ARCHES_MUSL_FROM_SOURCE)
    set(DRAVEL_TARGET_MUSL_FROM_SOURCE ON PARENT_SCOPE)
  else()
    set(DRAVEL_TARGET_MUSL_FROM_SOURCE OFF PARENT_SCOPE)
  endif()
endfunction()
