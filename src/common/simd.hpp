// Which vector instructions the code may use, decided once at compile time. Every path that uses
// them has a portable one beside it that gives the same answers; KORVANE_NO_SIMD (the build option
// KORVANE_PORTABLE) selects the portable paths everywhere, so that they are tested on machines that
// would otherwise never run them.
#pragma once

// SSE2: part of every x86-64 target. GCC and Clang announce it with __SSE2__; MSVC announces the
// target instead (ARM64EC, which also says _M_X64, emulates the intrinsics and is left out).
#if !defined(KORVANE_NO_SIMD) &&                                       \
    (defined(__SSE2__) || (defined(_M_X64) && !defined(_M_ARM64EC)) || \
     (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define KORVANE_SSE2 1
#else
#define KORVANE_SSE2 0
#endif
