# 64-bit Arm (little-endian, char unsigned, no SSE2): Debian's g++-aarch64-linux-gnu, qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(KORVANE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
