# The processors dravel is built for, by Debian architecture name: the GNU
# triplet of the cross compiler, the processor as the kernel calls it
# (uname -m, CMAKE_SYSTEM_PROCESSOR), the directory name of Debian's musl
# for it (musl-dev:ARCH) and qemu-user's name for it (none where this
# x86-64 machine runs it itself).
#
#   dravel_target(ARCH) sets DRAVEL_TARGET_TRIPLET, DRAVEL_TARGET_PROCESSOR,
#   DRAVEL_TARGET_MUSL and DRAVEL_TARGET_QEMU, or stops naming the choices.
set(DRAVEL_ARCHES amd64 arm64 armhf i386 ppc64el s390x)

function(dravel_target arch)
  #           triplet               processor musl triplet            qemu
  set(amd64   x86_64-linux-gnu      x86_64    x86_64-linux-musl       "")
  set(arm64   aarch64-linux-gnu     aarch64   aarch64-linux-musl      aarch64)
  set(armhf   arm-linux-gnueabihf   armv7l    arm-linux-musleabihf    arm)
  set(i386    i686-linux-gnu        i686      i386-linux-musl         "")
  set(ppc64el powerpc64le-linux-gnu ppc64le   powerpc64le-linux-musl  ppc64le)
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
endfunction()
