# IBM Z (big-endian, char unsigned): Debian's g++-s390x-linux-gnu, qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KORVANE_CROSS_TRIPLE s390x-linux-gnu)
set(KORVANE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
