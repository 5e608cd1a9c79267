# musl for a processor Debian 12 ships no musl-dev for (riscv64), built at
# configure time from Debian's own musl source package, the way Debian
# builds its musl-dev for the others, and installed inside the build tree:
#
#   dravel_debian_musl(ARCH TRIPLET MUSL_TRIPLET) sets DRAVEL_MUSL_ROOT, a
#   tree with usr/include/MUSL_TRIPLET and usr/lib/MUSL_TRIPLET as
#   musl-dev:ARCH would install them.
#
# The source package is read from DRAVEL_MUSL_SOURCE_DIR (by default the
# environment's DRAVEL_MUSL_SOURCE_DIR, else build/debian-source in the
# source tree), where apt put it: `apt-get source` checks each file against
# the archive's signed index, and dpkg-source checks the files against the
# .dsc when unpacking here. Nothing is fetched by the build and nothing of
# it enters the repository. The library is built once per build directory
# and again only when the source package changes.

set(_dravel_musl_source_default "$ENV{DRAVEL_MUSL_SOURCE_DIR}")
if(_dravel_musl_source_default STREQUAL "")
  set(_dravel_musl_source_default "${PROJECT_SOURCE_DIR}/build/debian-source")
endif()
set(DRAVEL_MUSL_SOURCE_DIR "${_dravel_musl_source_default}" CACHE PATH
  "Directory holding Debian's musl source package (musl_VERSION.dsc and its files), for targets without musl-dev")

function(_dravel_run_logged log what)
  execute_process(${ARGN} OUTPUT_FILE ${log}.out ERROR_FILE ${log}.err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ ${log}.err err)
    message(FATAL_ERROR "musl from Debian's source package: ${what} failed (${status}); "
      "its output is in ${log}.out and ${log}.err:\n${err}")
  endif()
endfunction()

function(dravel_debian_musl arch triplet musl_triplet)
  set(source_dir "${DRAVEL_MUSL_SOURCE_DIR}")
  file(GLOB dscs "${source_dir}/musl_*.dsc")
  list(LENGTH dscs found)
  if(found EQUAL 0)
    message(FATAL_ERROR
      "${arch}: Debian 12 has no musl-dev:${arch}; its musl is built here from Debian's musl "
      "source package, which is not in ${source_dir} (DRAVEL_MUSL_SOURCE_DIR). With a deb-src "
      "entry for this Debian release in apt's sources, these two commands fetch it, checked "
      "against the archive's signatures:\n"
      "  apt-get update\n"
      "  mkdir -p ${source_dir} && cd ${source_dir} && apt-get source --download-only musl\n")
  elseif(found GREATER 1)
    message(FATAL_ERROR "${arch}: more than one musl source package in ${source_dir}: ${dscs}; "
                        "leave one")
  endif()
  find_program(DRAVEL_DPKG_SOURCE dpkg-source)
  find_program(DRAVEL_MAKE NAMES make gmake)
  if(NOT DRAVEL_DPKG_SOURCE OR NOT DRAVEL_MAKE)
    message(FATAL_ERROR "${arch}: building musl from Debian's source package needs dpkg-dev")
  endif()

  set(work ${PROJECT_BINARY_DIR}/debian-musl)
  set(root ${work}/root)
  # What the result depends on: the package (its .dsc names every file
  # with its checksum) and this file, which says how it is built.
  file(SHA256 ${dscs} dsc_sum)
  file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} recipe_sum)
  set(stamp "${arch} ${dsc_sum} ${recipe_sum}")
  if(EXISTS ${work}/stamp AND EXISTS ${root}/usr/lib/${musl_triplet}/libc.a)
    file(READ ${work}/stamp built)
    if(built STREQUAL stamp)
      set(DRAVEL_MUSL_ROOT ${root} PARENT_SCOPE)
      return()
    endif()
  endif()

  get_filename_component(dsc_name ${dscs} NAME)
  message(STATUS "Building musl for ${arch} from Debian's ${dsc_name} (log in ${work})")
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  set(src ${work}/src)
  # Checks every file against the .dsc; without Debian's maintainer
  # keyring it says it cannot check the .dsc's own signature, which apt
  # has vouched for.
  _dravel_run_logged(${work}/unpack "dpkg-source -x"
    COMMAND ${DRAVEL_DPKG_SOURCE} --require-strong-checksums -x ${dscs} ${src})
  # Debian's rules add fts to the library before configuring.
  _dravel_run_logged(${work}/fts "debian/rules copy_fts"
    COMMAND ${DRAVEL_MAKE} -f debian/rules copy_fts WORKING_DIRECTORY ${src})

  # Debian's compiler flags for a package built for ARCH with every
  # hardening feature, as its rules ask (hardening=+all). Their
  # -ffile-prefix-map names the unpacked source, so that no path of this
  # machine ends up in the library.
  set(flags_env ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CC=${triplet}-gcc DEB_HOST_ARCH=${arch})
  foreach(name CFLAGS CPPFLAGS LDFLAGS)
    execute_process(COMMAND ${flags_env} dpkg-architecture -a ${arch} -c dpkg-buildflags --get ${name}
      WORKING_DIRECTORY ${src} OUTPUT_VARIABLE ${name} OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  # Debian's configure options (debian/rules, as debhelper runs it), less
  # the shared library: the static objects are compiled apart from the
  # shared ones and do not change, and this halves the build.
  _dravel_run_logged(${work}/configure "configure"
    COMMAND ${CMAKE_COMMAND} -E env CROSS_COMPILE=${triplet}- CC=${triplet}-gcc
      "CFLAGS=${CFLAGS}" "CPPFLAGS=${CPPFLAGS}" "LDFLAGS=${LDFLAGS}"
      ./configure --prefix=/usr --libdir=/usr/lib/${musl_triplet}
        --includedir=/usr/include/${musl_triplet} --host=${triplet}
        --enable-gcc-wrapper=yes --enable-debug --disable-shared
    WORKING_DIRECTORY ${src})
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  _dravel_run_logged(${work}/make "make"
    COMMAND ${DRAVEL_MAKE} -j${jobs} WORKING_DIRECTORY ${src})
  _dravel_run_logged(${work}/install "make install"
    COMMAND ${DRAVEL_MAKE} install DESTDIR=${root} WORKING_DIRECTORY ${src})
  if(NOT EXISTS ${root}/usr/lib/${musl_triplet}/libc.a)
    message(FATAL_ERROR "musl from Debian's source package: no ${root}/usr/lib/${musl_triplet}/libc.a")
  endif()
  file(WRITE ${work}/stamp "${stamp}")
  set(DRAVEL_MUSL_ROOT ${root} PARENT_SCOPE)
endfunction()
