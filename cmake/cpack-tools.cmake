# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). The Debian package's
# Depends come from dpkg-shlibdeps, which CPack runs on the files that `file` says are ELF
# programs; lacking either, CPack would go on with a warning and give the package no Depends.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(missing)
  find_program(PATH_ECHO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PATH_ECHO_DPKG_SHLIBDEPS)
    list(APPEND missing "dpkg-shlibdeps (package dpkg-dev)")
  endif()
  find_program(PATH_ECHO_FILE file)
  if(NOT PATH_ECHO_FILE)
    list(APPEND missing "file (package file)")
  endif()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "The Debian package needs ${missing} to compute its dependencies; without it "
                        "the package would have no Depends. Install them: apt-get install dpkg-dev file "
                        "(./dev package does).")
  endif()
endif()
