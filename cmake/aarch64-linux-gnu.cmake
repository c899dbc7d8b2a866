# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the arm64 packages installed beside the
# host's through dpkg's multiarch; programs built here run under qemu's
# user-mode emulation, which also lets CMake list the tests of a test binary.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries under /usr/lib/aarch64-linux-gnu and
# shares /usr/include: the search stays in /usr, with this architecture's
# library folder, and never picks a host program's library.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VELMANE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(VELMANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMANE_QEMU_AARCH64})
endif()
