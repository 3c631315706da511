# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, against Debian's own
# arm64 C library and C++ runtime (multiarch libc6-dev:arm64, libstdc++-12-dev:arm64,
# libgcc-12-dev:arm64, after `dpkg --add-architecture arm64`): the same versions, security fixes
# included, as the amd64 build gets. Programs built here run on this machine through
# qemu-aarch64-static (package qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# The cross compiler looks first in its own tree, /usr/aarch64-linux-gnu and /usr/lib/gcc-cross,
# whose C library (libc6-dev-arm64-cross) is a snapshot that Debian's security updates never reach.
# So its standard directories are replaced, headers and libraries alike, by the multiarch ones, in
# the order the native compiler uses. The link's record (cmake/link-inputs.cmake) refuses any file
# of the cross tree, should one still slip in.
set(multiarch /usr/lib/${triple})
set(gcc_dir /usr/lib/gcc/${triple}/12)
set(multiarch_flags
    "-nostdinc -isystem /usr/include/c++/12 -isystem /usr/include/${triple}/c++/12"
    "-isystem /usr/include/c++/12/backward -isystem ${gcc_dir}/include"
    "-isystem /usr/include/${triple} -isystem /usr/include"
    # Start files (rcrt1.o, crti.o, crtbeginS.o...) and libraries: -B is searched before the
    # compiler's own directories, for both.
    "-B${multiarch}/ -B${gcc_dir}/ -L${gcc_dir} -L${multiarch}")
# Debian 12's cross compiler (gcc-12-aarch64-linux-gnu 12.2.0-14cross1, built from gcc-12 12.2.0-14)
# lacks the fix for CVE-2023-4039, which the native gcc-12 12.2.0-14+deb12u1 has: on AArch64, stack
# protection does not guard dynamic stack allocations. So none may be made: a variable-length array
# or an alloca is an error here (the build's record, dist/path-echo-VERSION-buildinfo.txt, says so).
list(APPEND multiarch_flags "-Werror=vla -Werror=alloca")
list(JOIN multiarch_flags " " multiarch_flags)
set(CMAKE_C_FLAGS_INIT "${multiarch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${multiarch_flags}")

# CMake's own searches look in the multiarch directories only; build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
