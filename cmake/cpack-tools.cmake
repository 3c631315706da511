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
