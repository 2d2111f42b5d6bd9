# libpng, which reads the PNG files imgpack is given: PNG::PNG.
#
# Debian's package where it has one for the target (libpng-dev, and
# libpng-dev:arm64 for the ARM64 build), its static library where the
# executable is to need no shared one. For Windows Debian has none: libpng
# is built from Debian's source package of it (apt-get source, which needs
# the source index that tools/install-test-deps.sh enables), once, at
# configure time, into the build folder. Nothing of it is kept in the
# repository.
if(WIN32)
  set(root ${CMAKE_BINARY_DIR}/libpng-debian)
  set(library ${root}/install/lib/libpng16.a)
  if(NOT EXISTS ${library})
    message(STATUS "libpng: building Debian's source package for the target")
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/download)
    # apt checks the files against the archive's signed index. Each version
    # the index lists is tried, newest first: a mirror may lack the files of
    # one (a security update's, say).
    execute_process(COMMAND apt-cache showsrc libpng1.6 OUTPUT_VARIABLE index ERROR_QUIET)
    string(REGEX MATCHALL "\nVersion: [^\n]+" versions "\n${index}")
    list(TRANSFORM versions REPLACE "\nVersion: " "")
    list(REMOVE_DUPLICATES versions)
    list(SORT versions COMPARE NATURAL ORDER DESCENDING)
    set(said "no source package of libpng1.6 in apt's index")
    foreach(version IN LISTS versions)
      execute_process(COMMAND apt-get source --download-only -qq libpng1.6=${version}
                      WORKING_DIRECTORY ${root}/download
                      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
      file(GLOB dsc ${root}/download/libpng1.6_*.dsc)
      if(NOT failed AND dsc)
        break()
      endif()
      file(REMOVE_RECURSE ${root}/download)
      file(MAKE_DIRECTORY ${root}/download)
    endforeach()
    if(failed OR NOT dsc)
      message(FATAL_ERROR "libpng: apt-get source libpng1.6 failed (tools/install-test-deps.sh "
                          "enables Debian's source index): ${said}")
    endif()
    foreach(step
        "dpkg-source;-x;--no-check;${dsc};${root}/source"
        "${CMAKE_COMMAND};-S;${root}/source;-B;${root}/build;--toolchain;${CMAKE_TOOLCHAIN_FILE};-DCMAKE_BUILD_TYPE=Release;-DPNG_SHARED=OFF;-DPNG_STATIC=ON;-DPNG_TESTS=OFF;-DPNG_EXECUTABLES=OFF;-DCMAKE_INSTALL_PREFIX=${root}/install;-DCMAKE_C_FLAGS=-ffile-prefix-map=${root}=libpng"
        "${CMAKE_COMMAND};--build;${root}/build;-j;8"
        "${CMAKE_COMMAND};--install;${root}/build")
      execute_process(COMMAND ${step} RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
      if(failed)
        message(FATAL_ERROR "libpng: ${step} failed:\n${said}")
      endif()
    endforeach()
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
