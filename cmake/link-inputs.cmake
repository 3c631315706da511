# What fed each link of a release program: record_link_inputs(TARGET [HEADER...]) has the linker
# write its map beside the program, then packaging/sbom.py reads it and writes
# <program>.link-inputs: every archive and object the linker took, and each header-only library
# compiled in (the HEADER files named, and the system's kernel or Windows API headers), with the Debian package and version each came from. The
# release's SBOMs and notices are made from these records. The link fails, and its program is
# removed, if it took anything from a cross toolchain's own tree (/usr/aarch64-linux-gnu,
# /usr/lib/gcc-cross): those libraries are snapshots that Debian's security updates never reach.
# Needs Debian's python3 and dpkg.
set(link_inputs_script ${CMAKE_CURRENT_LIST_DIR}/../packaging/sbom.py)

function(record_link_inputs target)
  # Debian's, whatever else PATH may offer.
  find_program(PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  # The Debian architecture of the libraries linked: the target's, or the build machine's for
  # Windows (MinGW-w64's packages are the build machine's, or all).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  else()
    set(arch amd64)
  endif()
  # The system's headers are compiled in too (their macros, constants and inline functions): the
  # kernel's (linux-libc-dev) on Linux, MinGW-w64's Windows API (mingw-w64-common) for Windows.
  if(WIN32)
    set(system_header /usr/share/mingw-w64/include/windows.h)
  else()
    set(system_header /usr/include/linux/types.h)
  endif()
  set(headers)
  foreach(header IN LISTS ARGN system_header)
    list(APPEND headers --header ${header})
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PYTHON3} ${link_inputs_script} record --map $<TARGET_FILE:${target}>.map
            --program $<TARGET_FILE:${target}> --arch ${arch} --build-dir ${CMAKE_BINARY_DIR}
            ${headers} --out $<TARGET_FILE:${target}>.link-inputs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)
endfunction()
