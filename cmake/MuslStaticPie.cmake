# dravel_link_musl(INTERFACE_TARGET): the targets that link it become static
# PIEs against musl libc, built with the g++ that configured the project
# (a compiler made for glibc) and only the header-only parts of its C++
# library.
#
# Why musl: a glibc static PIE spends most of a short run starting up
# (self-relocation, IFUNC resolution, TLS and stdio set-up over an 800 KB
# image); musl's start-up touches a few pages of a 30 KB one.
#
# How: the compiler's own C headers and start files are replaced with
# musl's (-nostdinc, -nostdlib), and nothing of libstdc++ or libsupc++ is
# linked, so a use of a compiled part of the C++ library (iostreams,
# operator new, exceptions) fails to link instead of dragging in the
# runtime. Whatever the libstdc++ headers need to be defined out of line
# must be defined by the program.

# Debian's musl lives under a directory of its own per processor
# (arm-linux-musleabihf, i386-linux-musl, ...): the musl column of
# cmake/processors.txt, or, for a processor with no row there, the
# compiler's triplet with musl for gnu.
if(DRAVEL_PROCESSOR)
  set(_dravel_musl ${DRAVEL_MUSL})
else()
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE _dravel_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "-gnu" "-musl" _dravel_musl "${_dravel_machine}")
endif()
if(DRAVEL_ARCH)
  set(_dravel_musl_package "musl-dev:${DRAVEL_ARCH} (after dpkg --add-architecture ${DRAVEL_ARCH})")
else()
  set(_dravel_musl_package musl-dev)
endif()

# Debian's layout first, then a musl installed from source. A target
# without musl-dev has its musl built in the build tree (DebianMusl.cmake),
# and takes that one alone.
if(DRAVEL_MUSL_FROM STREQUAL "source")
  include(${CMAKE_CURRENT_LIST_DIR}/DebianMusl.cmake)
  dravel_debian_musl(${DRAVEL_PROCESSOR} ${DRAVEL_TRIPLET} ${_dravel_musl})
  set(_dravel_musl_includes ${DRAVEL_MUSL_ROOT}/usr/include/${_dravel_musl})
  set(_dravel_musl_libs ${DRAVEL_MUSL_ROOT}/usr/lib/${_dravel_musl})
  set(_dravel_musl_package "Debian's musl source package (cmake/DebianMusl.cmake)")
else()
  set(_dravel_musl_includes /usr/include/${_dravel_musl} /usr/lib/musl/include
    /usr/local/musl/include)
  set(_dravel_musl_libs /usr/lib/${_dravel_musl} /usr/lib/musl/lib /usr/local/musl/lib)
endif()
find_path(DRAVEL_MUSL_INCLUDE_DIR NAMES stdlib.h sys/statfs.h
  PATHS ${_dravel_musl_includes} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(DRAVEL_MUSL_RCRT1 NAMES rcrt1.o
  PATHS ${_dravel_musl_libs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT EXISTS "${DRAVEL_MUSL_INCLUDE_DIR}/stdlib.h" OR NOT EXISTS "${DRAVEL_MUSL_RCRT1}")
  message(FATAL_ERROR
    "musl libc for ${CMAKE_SYSTEM_PROCESSOR} not found (no ${_dravel_musl} headers or rcrt1.o "
    "in ${_dravel_musl_includes} ${_dravel_musl_libs}). Install the package "
    "${_dravel_musl_package}; or name a musl installed elsewhere with "
    "-DDRAVEL_MUSL_INCLUDE_DIR=DIR (its stdlib.h) and -DDRAVEL_MUSL_RCRT1=FILE (its rcrt1.o, "
    "beside crti.o, crtn.o and libc.a); or configure with -DDRAVEL_STATIC=OFF for a dynamic "
    "program against the system's C library.")
endif()
get_filename_component(_dravel_musl_lib ${DRAVEL_MUSL_RCRT1} DIRECTORY)

# The C++ library's headers, from the compiler's own search list.
set(_dravel_cxx_dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
list(FILTER _dravel_cxx_dirs INCLUDE REGEX "/c\\+\\+/")

# The kernel's headers (linux/fs.h for FICLONE), from the directories the
# compiler would search. musl ships none. They are reached through a
# directory of their own, not by adding the whole system include directory,
# where glibc's headers would fill in silently for anything musl lacks.
find_path(DRAVEL_KERNEL_HEADERS_DIR NAMES linux/fs.h
  PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(DRAVEL_KERNEL_ASM_DIR NAMES asm/ioctl.h
  PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT DRAVEL_KERNEL_HEADERS_DIR OR NOT DRAVEL_KERNEL_ASM_DIR)
  message(FATAL_ERROR "Linux kernel headers not found: install linux-libc-dev "
                      "(a cross build gets the target's with g++-TRIPLET).")
endif()
set(_dravel_kernel ${PROJECT_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${_dravel_kernel})
file(CREATE_LINK ${DRAVEL_KERNEL_HEADERS_DIR}/linux ${_dravel_kernel}/linux SYMBOLIC)
file(CREATE_LINK ${DRAVEL_KERNEL_HEADERS_DIR}/asm-generic ${_dravel_kernel}/asm-generic SYMBOLIC)
file(CREATE_LINK ${DRAVEL_KERNEL_ASM_DIR}/asm ${_dravel_kernel}/asm SYMBOLIC)

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE _dravel_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE _dravel_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)

message(STATUS "musl static PIE: ${_dravel_musl_lib}, kernel headers ${DRAVEL_KERNEL_HEADERS_DIR}")

function(dravel_link_musl target)
  set(include_flags -nostdinc)
  # Search order: C++ library, musl, the compiler's own (stddef.h and the
  # like, after musl's as musl-gcc has it), the kernel's.
  foreach(dir ${_dravel_cxx_dirs} ${DRAVEL_MUSL_INCLUDE_DIR} ${_dravel_gcc_include}
              ${_dravel_kernel})
    list(APPEND include_flags "SHELL:-isystem ${dir}")
  endforeach()
  target_compile_options(${target} INTERFACE ${include_flags})
  # libstdc++'s configuration headers were made for glibc and test its
  # version with __GLIBC_PREREQ in #if lines, which fail to parse without
  # it. musl is not glibc of any version: every such test is false, which
  # picks the portable branch each time. This is the only adaptation the
  # headers need.
  target_compile_options(${target} INTERFACE "-D__GLIBC_PREREQ(major,minor)=0")
  # musl's start files around the program's; rcrt1.o relocates a static
  # PIE before anything else runs. gcc's crtbeginS.o and crtendS.o are left
  # out: they serve shared objects, exception frames registered at run
  # time and static destructors (__dso_handle), none of which this program
  # has (a static object with a destructor would fail to link, not
  # misbehave), and they cost two relocations and a page written at exit.
  #
  # gcc for 32-bit Arm links -static-pie with a program interpreter all
  # the same (its link spec predates static PIEs); the linker is then told
  # itself that there is none, which is what -static-pie means elsewhere.
  target_link_options(${target} INTERFACE
    -nostdlib -static-pie -Wl,--no-dynamic-linker
    ${DRAVEL_MUSL_RCRT1} ${_dravel_musl_lib}/crti.o)
  target_link_libraries(${target} INTERFACE
    ${_dravel_musl_lib}/libc.a ${_dravel_libgcc} ${_dravel_musl_lib}/crtn.o)
endfunction()
