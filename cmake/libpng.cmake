# libpng, which reads the PNG files imgpack is given: PNG::PNG.
#
# Debian's package where it has one for the target (libpng-dev, and
# libpng-dev:arm64 for the ARM64 build), its static library where the
# executable is to need no shared one. For Windows Debian has none: libpng
# is built from Debian's source package of it (cmake/debian_source.cmake),
# once, at configure time, into the build folder.
if(WIN32)
  set(root ${CMAKE_BINARY_DIR}/libpng-debian)
  set(library ${root}/install/lib/libpng16.a)
  if(NOT EXISTS ${library})
    message(STATUS "libpng: building Debian's source package for the target")
    debian_source(libpng1.6 ${root})
    debian_source_step(libpng ${CMAKE_COMMAND} -S ${root}/source -B ${root}/build
                       --toolchain ${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
                       -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
                       -DCMAKE_INSTALL_PREFIX=${root}/install
                       -DCMAKE_C_FLAGS=-ffile-prefix-map=${root}=libpng)
    debian_source_step(libpng ${CMAKE_COMMAND} --build ${root}/build -j 8)
    debian_source_step(libpng ${CMAKE_COMMAND} --install ${root}/build)
  endif()
  add_library(PNG::PNG STATIC IMPORTED)
  set_target_properties(PNG::PNG PROPERTIES IMPORTED_LOCATION ${library}
                        INTERFACE_INCLUDE_DIRECTORIES ${root}/install/include
                        INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
else()
  if(IMGUNPACK_STATIC)
    find_library(PNG_LIBRARY_RELEASE NAMES libpng16.a REQUIRED)
  endif()
  find_package(PNG REQUIRED)
endif()
