# korvane_module_link_options(target exports): the link options of an extension module, each
# applied only where the toolchain has it, so that the modules link with GNU ld or lld on Linux,
# Apple's linker on macOS and MSVC's on Windows alike.
#
# `exports` is a version script (relative to the calling directory) that lists the one symbol the
# module exports, PyInit_<target>: not even the C++ library's template instances leave the module.
# Where there are no version scripts, the same list is said in the linker's own terms: on macOS an
# exported-symbols list of that one name; on Windows nothing, since a DLL exports only what is
# marked for export, and PyMODINIT_FUNC marks PyInit_<target>.
include_guard(GLOBAL)
include(CheckLinkerFlag)

function(korvane_module_link_options target exports)
  get_filename_component(exports "${exports}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(APPLE)
    target_link_options(${target} PRIVATE "LINKER:-exported_symbol,_PyInit_${target}")
  elseif(NOT WIN32)
    check_linker_flag(CXX "LINKER:--version-script=${exports}" KORVANE_LINKER_HAS_VERSION_SCRIPT)
    if(KORVANE_LINKER_HAS_VERSION_SCRIPT)
      target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${exports}")
    endif()
  endif()

  # The C++ runtime is linked in, not loaded beside the module. Its per-thread data (the exception
  # machinery's) then lives in the module's own static TLS block, which every thread gets when it
  # starts, instead of a dynamic TLS block that glibc allocates on first use and aborts the process
  # for when memory is short. It also frees the module from any particular libstdc++ on the
  # machine. Only where the runtime is GCC's (Linux, with g++ or clang++): macOS's libc++ and
  # Windows' runtime are the system's own.
  if(KORVANE_STATIC_CXX_RUNTIME AND NOT APPLE AND NOT WIN32
     AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    check_linker_flag(CXX "-static-libstdc++;-static-libgcc" KORVANE_LINKER_HAS_STATIC_RUNTIME)
    if(KORVANE_LINKER_HAS_STATIC_RUNTIME)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
      # Code that nothing reaches is dropped, and with it what it imports from glibc: libstdc++'s
      # exception classes bring its std::random_device object file along, whose arc4random would
      # raise the glibc the wheel needs by one release (2.36 instead of 2.35 with Debian 12's g++).
      # Not with libFuzzer, whose coverage tables nothing references.
      check_linker_flag(CXX "LINKER:--gc-sections" KORVANE_LINKER_HAS_GC_SECTIONS)
      if(KORVANE_LINKER_HAS_GC_SECTIONS AND NOT KORVANE_LIBFUZZER)
        target_link_options(${target} PRIVATE "LINKER:--gc-sections")
      endif()
    endif()
  endif()
endfunction()
