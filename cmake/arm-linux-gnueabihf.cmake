# SPDX-License-Identifier: MIT
# Cross build for the set: 32-bit ARM Linux, hard-float ABI (char unsigned; long, time_t and
# pointers 32 bits). Compilers from Debian's g++-arm-linux-gnueabihf; libraries and their
# headers from Debian's :armhf packages through multiarch, or from a sysroot; test executables
# run under user-mode emulation.
#   cmake --preset armhf   (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
#   ... -DCMAKE_SYSROOT=/path/to/sysroot   (libraries and headers from that tree only)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KAVOPLEX_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KAVOPLEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KAVOPLEX_TARGET_TRIPLET}-g++)

# Where the target's libraries and headers are: a sysroot given as CMAKE_SYSROOT (an embedded
# build system's staging tree), or else this machine's own root, where Debian's :armhf packages
# put them in the multiarch directories (/usr/lib/arm-linux-gnueabihf, beside shared headers
# under /usr/include). Libraries, headers and CMake packages are looked for there only; programs
# (the build's own tools) only on the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVOPLEX_TARGET_TRIPLET})
if(CMAKE_SYSROOT)
  set(kavoplex_target_root ${CMAKE_SYSROOT})
else()
  set(kavoplex_target_root /)
endif()
set(CMAKE_FIND_ROOT_PATH ${kavoplex_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the target's own .pc files, never the build machine's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  ${kavoplex_target_root}/usr/lib/${KAVOPLEX_TARGET_TRIPLET}/pkgconfig:${kavoplex_target_root}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target executables (tests, the tool) run through qemu-user with the multiarch root as the
# target's file system: the loader and the C library then come from the same :armhf package as
# the libraries the program loads. (The cross toolchain's own copy under /usr/arm-linux-gnueabihf
# is an older build of the C library; a program loaded by it crashes in its first new thread.)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# GCC notes that the ARM parameter passing of some standard-library iterators changed in GCC 7.1;
# everything here is built with one compiler, so the note says nothing about this project.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
