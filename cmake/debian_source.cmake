# Debian's source package of a library, for a target Debian has no binary
# package of it for (Windows): debian_source(PACKAGE ROOT) fetches the
# package with apt-get source (which needs the source index that
# tools/install-test-deps.sh enables) and unpacks it, Debian's patches
# applied, into ROOT/source. Nothing of it is kept in the repository.
function(debian_source package root)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/download)
  # apt checks the files against the archive's signed index. Each version
  # the index lists is tried, newest first: a mirror may lack the files of
  # one (a security update's, say).
  execute_process(COMMAND apt-cache showsrc ${package} OUTPUT_VARIABLE index ERROR_QUIET)
  string(REGEX MATCHALL "\nVersion: [^\n]+" versions "\n${index}")
  list(TRANSFORM versions REPLACE "\nVersion: " "")
  list(REMOVE_DUPLICATES versions)
  list(SORT versions COMPARE NATURAL ORDER DESCENDING)
  set(said "no source package of ${package} in apt's index")
  foreach(version IN LISTS versions)
    execute_process(COMMAND apt-get source --download-only -qq ${package}=${version}
                    WORKING_DIRECTORY ${root}/download
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
    file(GLOB dsc ${root}/download/${package}_*.dsc)
    if(NOT failed AND dsc)
      break()
    endif()
    file(REMOVE_RECURSE ${root}/download)
    file(MAKE_DIRECTORY ${root}/download)
  endforeach()
  if(failed OR NOT dsc)
    message(FATAL_ERROR "${package}: apt-get source ${package} failed (tools/install-test-deps.sh "
                        "enables Debian's source index): ${said}")
  endif()
  execute_process(COMMAND dpkg-source -x --no-check ${dsc} ${root}/source
                  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR "${package}: dpkg-source -x failed:\n${said}")
  endif()
endfunction()

# Runs one step of a build (the command and its arguments), stopping the
# configure if it fails.
function(debian_source_step package)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    string(REPLACE ";" " " step "${ARGN}")
    message(FATAL_ERROR "${package}: ${step} failed:\n${said}")
  endif()
endfunction()
