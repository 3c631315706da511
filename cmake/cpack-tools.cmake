# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). The Debian package's
# Depends come from dpkg-shlibdeps, which CPack runs on the files that `file` says are ELF
# programs; lacking either, CPack would go on with a warning and give the package no Depends.
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW) # a program is what may be executed
  set(tools)
  set(packages)
  find_program(PATH_ECHO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PATH_ECHO_DPKG_SHLIBDEPS)
    list(APPEND tools "dpkg-shlibdeps (package dpkg-dev)")
    list(APPEND packages dpkg-dev)
  endif()
  find_program(PATH_ECHO_FILE file)
  if(NOT PATH_ECHO_FILE)
    list(APPEND tools "the file program (package file)")
    list(APPEND packages file)
  endif()
  if(tools)
    list(LENGTH tools count)
    if(count EQUAL 1)
      set(them it)
    else()
      set(them them)
    endif()
    list(JOIN tools " and " tools)
    list(JOIN packages " " packages)
    message(FATAL_ERROR "The Debian package needs ${tools} to compute its Depends; without ${them} the "
                        "package would have none, so none is built. Install: apt-get install "
                        "${packages} (./dev package does).")
  endif()
endif()

# The same sources give the same package, whoever builds it and whenever. Its dates (ar members,
# tar entries) are SOURCE_DATE_EPOCH, which CPack honours: the release's date, the first entry of
# packaging/changelog, unless the builder gives one. Its modes come from the files CPack lays out
# and writes, whose permissions follow the umask: under any other than 022 the package would differ,
# with directories 0700 or 0775 that Debian's policy forbids, so none is built. (The deb target runs
# cpack under 022 itself.)
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    file(STRINGS "${CPACK_PATH_ECHO_CHANGELOG}" signatures REGEX "^ -- .*>  ")
    list(GET signatures 0 newest)
    string(REGEX REPLACE "^ -- .*>  " "" released "${newest}")
    execute_process(COMMAND env LC_ALL=C date -d "${released}" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
  execute_process(COMMAND sh -c umask OUTPUT_VARIABLE umask OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT umask STREQUAL "0022")
    message(FATAL_ERROR "The Debian package is built under umask 022 only (this one is ${umask}): its "
                        "modes would otherwise differ. Run: (umask 022 && cpack ...), or cmake --build "
                        "--preset package.")
  endif()
endif()
