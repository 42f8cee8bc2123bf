# A cross build with Debian's cross compiler for KORVANE_CROSS_TRIPLE (the packages g++-<triple>
# and the target's C library under /usr/<triple>), whose programs ctest runs through qemu's user
# mode emulation (qemu-user): the toolchain file of each target sets the triple and the emulator
# and includes this one. scripts/test-cross.sh installs the packages and runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KORVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVANE_CROSS_TRIPLE}-g++)

# Libraries, headers and packages of the target only; programs (the build's tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test program (gtest_discover_tests' listing too) runs under the emulator, which loads the
# target's dynamic loader and libraries from their cross folder.
find_program(KORVANE_CROSS_EMULATOR ${KORVANE_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_CROSS_EMULATOR} -L /usr/${KORVANE_CROSS_TRIPLE})

# No GoogleTest is built for the target: the suite builds it from Debian's sources.
set(KORVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "")
