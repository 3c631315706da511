# The Windows program's resources, compiled by MinGW-w64's windres (CMake's RC language) and linked
# into path-echo.exe: its version information and its application manifest
# (packaging/windows/). The version is the project's; the copyright holder, year and licence are
# those of packaging/copyright, which the Debian package ships too.
enable_language(RC)

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/copyright copyright REGEX "^Copyright: " LIMIT_COUNT 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/copyright licence REGEX "^License: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: +" "" copyright "${copyright}")
string(REGEX REPLACE "^License: +" "" licence "${licence}")
# "2026 path-echo maintainers": the holder is what follows the year (or years).
string(REGEX REPLACE "^[-0-9, ]+" "" copyright_holder "${copyright}")
if(copyright STREQUAL "" OR licence STREQUAL "" OR copyright_holder STREQUAL copyright)
  message(FATAL_ERROR "packaging/copyright: no 'Copyright: <year> <holder>' or 'License:' line")
endif()

set(resources ${PROJECT_BINARY_DIR}/windows-resources)
set(manifest ${resources}/path-echo.exe.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/path-echo.exe.manifest.in ${manifest} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/path-echo.rc.in ${resources}/path-echo.rc @ONLY)

# An object library of its own: the compile options of the C++ targets (warnings, -Wa,...) are not
# windres's. The resource script names the manifest, which windres reads: a change to it rebuilds.
add_library(path-echo-resources OBJECT ${resources}/path-echo.rc)
set_source_files_properties(${resources}/path-echo.rc PROPERTIES OBJECT_DEPENDS ${manifest})
