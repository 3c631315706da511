# What `cmake --install` lays out beside the program, and the Debian package built from that
# layout: cmake --build --preset package (target deb: the program and the package, not the tests)
#   ->  build/release/path-echo_<version>-<revision>_<arch>.deb
# CPack's own target, package, builds everything first, the tests included.
if(NOT UNIX)
  return()
endif()

set(PATH_ECHO_MAINTAINER "path-echo maintainers <maintainers@users.noreply.c-seed-d08d86e3.example>"
    CACHE STRING "Maintainer named in the Debian package")

# The changelog's newest entry names the version being packaged, with its Debian revision
# (0.1.0-1: the first package of 0.1.0); a release that forgets it would ship a package whose
# changelog contradicts its version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry must be for ${PROJECT_NAME} ${PROJECT_VERSION}-REVISION")
endif()
set(PATH_ECHO_DEBIAN_REVISION ${CMAKE_MATCH_1})

# Manual page and changelog go out compressed with `gzip -9n` (Debian policy 12.1 and 12.7): -n
# leaves out the file name and time stamp, so the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(gzipped)
foreach(source doc/path-echo.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(out ${PROJECT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" gzip ${GZIP_PROGRAM} ${PROJECT_SOURCE_DIR}/${source} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND gzipped ${out})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${gzipped})

install(FILES ${PROJECT_BINARY_DIR}/path-echo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd service, installed but not enabled. It names the program where this installation
# puts it: /usr/bin in the package, <prefix>/bin after `cmake --install --prefix <prefix>` (systemd
# also reads /usr/local/lib/systemd/system). So it is made at install time, when the prefix is known.
set(unit_in ${PROJECT_SOURCE_DIR}/packaging/path-echo.service)
set(unit_out ${PROJECT_BINARY_DIR}/path-echo.service)
install(CODE "set(PATH_ECHO_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
configure_file(\"${unit_in}\" \"${unit_out}\" @ONLY)")
install(FILES ${unit_out} DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A package whose version has a Debian revision (0.1.0-1) keeps its changelog as changelog.Debian.gz
# (Debian policy 12.7).
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PATH_ECHO_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "${PATH_ECHO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "path-echo listens on TCP port 8080 (IPv4 and IPv6) and answers every HTTP/1.0
or HTTP/1.1 request, whatever its method or host, with one line naming the
percent-decoded path that was requested. It writes one line per request to
standard output. It has no options and no configuration; it is meant for
testing proxies, load balancers and ingress routing.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: computed by dpkg-shlibdeps from the libraries the program links (libc6, libstdc++6, libgcc-s1).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without dpkg-shlibdeps, or without the file program that CPack uses to find what to give it, CPack
# only warns and builds a package with no Depends at all: that script stops it instead.
# It also dates the package (with the changelog's newest entry) and refuses a umask that would give
# it other modes.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-tools.cmake)
set(CPACK_PATH_ECHO_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package from the program alone: what it installs (the program, the manual page, the
# changelog) is built, then packed; the tests are not built.
# Under umask 022, which gives the package its modes whatever the builder's.
add_custom_target(deb
  COMMAND sh -c "umask 022 && exec \"$0\" \"$@\"" ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
add_dependencies(deb path-echo compressed_docs)

# The systemd service's checks (systemd-analyze) and the proxies of examples/ in front of the
# program (nginx, HAProxy) run with the release build's tests, in seconds; the other packaging
# checks are in tests/. The examples take ports 8080 to 8082: as root they run in a private network
# namespace of their own (see packaging/check), else alone and under the port-8080 lock.
if(PATH_ECHO_TESTS AND NOT PATH_ECHO_SANITIZE AND NOT PATH_ECHO_TSAN)
  add_test(NAME packaging.service COMMAND ${PROJECT_SOURCE_DIR}/packaging/check service ${PROJECT_BINARY_DIR})
  add_test(NAME packaging.examples COMMAND ${PROJECT_SOURCE_DIR}/packaging/check examples ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging.examples PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
  # Neither needs the build: deploy/kubernetes.yaml against its schema and promises, and shellcheck
  # over every shell script of the project.
  add_test(NAME packaging.manifest COMMAND ${PROJECT_SOURCE_DIR}/packaging/check manifest)
  add_test(NAME packaging.scripts COMMAND ${PROJECT_SOURCE_DIR}/packaging/check scripts)
endif()
