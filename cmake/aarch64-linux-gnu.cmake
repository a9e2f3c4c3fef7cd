# Cross-compiling the Linux arm64 program on Debian x86-64 with g++-aarch64-linux-gnu, against
# the arm64 libraries of Debian's multiarch (dpkg --add-architecture arm64; libssl-dev:arm64,
# liburing-dev:arm64, libgtest-dev:arm64). On an arm64 machine this file does nothing: the
# same preset then builds natively with the host's compiler and libraries.
cmake_host_system_information(RESULT _sweep_host_arch QUERY OS_PLATFORM)
if(_sweep_host_arch MATCHES "^(aarch64|arm64)$")
  return()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and packages of the target only (/usr/lib/aarch64-linux-gnu, /usr/include);
# programs (python3, cpack, gzip) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# FindOpenSSL asks pkg-config first: without this it would take the host's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Running the arm64 programs (tests, their discovery): where binfmt_misc has qemu-aarch64
# registered (qemu-user-binfmt, `update-binfmts --enable qemu-aarch64`) the kernel runs them
# directly, with the arm64 multiarch libraries, and no emulator is named. Otherwise the
# emulator is qemu-aarch64 itself, which finds the same libraries under /. Never
# `qemu-aarch64 -L /usr/aarch64-linux-gnu`: that folder's glibc is another build than the
# multiarch one libstdc++ comes with, and the program's threads then spin forever.
set(_sweep_binfmt "")
if(EXISTS /proc/sys/fs/binfmt_misc/qemu-aarch64)
  file(STRINGS /proc/sys/fs/binfmt_misc/qemu-aarch64 _sweep_binfmt LIMIT_COUNT 1)
endif()
if(NOT _sweep_binfmt STREQUAL "enabled")
  find_program(SWEEP_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(SWEEP_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SWEEP_QEMU_AARCH64})
  endif()
endif()
