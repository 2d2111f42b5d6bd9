# libdeflate, which compresses the PNG files imgpack writes a whole image at
# a time: Deflate::Deflate. imgpack's only: imgunpack does not link it.
#
# Debian's package where it has one for the target (libdeflate-dev, and
# libdeflate-dev:arm64 for the ARM64 build), its static library where the
# executable is to need no shared one. For Windows Debian has none: it is
# built from Debian's source package (cmake/debian_source.cmake) with its
# own Makefile, once, at configure time, into the build folder.
if(WIN32)
  set(root ${CMAKE_BINARY_DIR}/libdeflate-debian)
  set(library ${root}/source/libdeflatestatic.lib)
  if(NOT EXISTS ${library})
    message(STATUS "libdeflate: building Debian's source package for the target")
    debian_source(libdeflate ${root})
    debian_source_step(libdeflate make -C ${root}/source -j 8 CC=${CMAKE_C_COMPILER}
                       AR=${CMAKE_AR} "CFLAGS=-O2 -ffile-prefix-map=${root}=libdeflate"
                       libdeflatestatic.lib)
  endif()
  add_library(Deflate::Deflate STATIC IMPORTED)
  set_target_properties(Deflate::Deflate PROPERTIES IMPORTED_LOCATION ${library}
                        INTERFACE_INCLUDE_DIRECTORIES ${root}/source)
else()
  if(IMGUNPACK_STATIC)
    find_library(DEFLATE_LIBRARY NAMES libdeflate.a REQUIRED)
  else()
    find_library(DEFLATE_LIBRARY NAMES deflate REQUIRED)
  endif()
  find_path(DEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
  add_library(Deflate::Deflate UNKNOWN IMPORTED)
  set_target_properties(Deflate::Deflate PROPERTIES IMPORTED_LOCATION ${DEFLATE_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${DEFLATE_INCLUDE_DIR})
endif()
