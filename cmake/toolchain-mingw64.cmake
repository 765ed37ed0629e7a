# Cross build for 64-bit Windows with mingw-w64 (posix thread model) on Debian.
#
# The libraries come from a prefix built by scripts/build-windows-deps. Pass it as
#   -DDOVRIN_WINDOWS_DEPS=$(scripts/build-windows-deps)
# or in the environment variable of the same name (the `windows` preset reads the environment).
# cmake/windows-deps.cmake turns that prefix into the imported targets the project links.
#
# Executables are linked fully static (they import only system DLLs) and run through Wine
# wherever CMake runs a target program: add_test, gtest_discover_tests(... DISCOVERY_MODE
# PRE_TEST). Source scripts/wine-env before ctest so that Wine gets a prepared headless prefix.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The win32-thread compilers lack std::thread and std::mutex; the -posix ones have them.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT DOVRIN_WINDOWS_DEPS AND NOT "$ENV{DOVRIN_WINDOWS_DEPS}" STREQUAL "")
  set(DOVRIN_WINDOWS_DEPS "$ENV{DOVRIN_WINDOWS_DEPS}" CACHE PATH
      "Prefix built by scripts/build-windows-deps" FORCE)
endif()
if(NOT DOVRIN_WINDOWS_DEPS OR NOT EXISTS "${DOVRIN_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR
    "DOVRIN_WINDOWS_DEPS must name a complete prefix from scripts/build-windows-deps "
    "(got '${DOVRIN_WINDOWS_DEPS}'). Run\n"
    "  export DOVRIN_WINDOWS_DEPS=$(scripts/build-windows-deps)\n"
    "and configure again.")
endif()
# try_compile() projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOVRIN_WINDOWS_DEPS)

# Libraries, headers and package files come only from the mingw sysroot and the prefix; programs
# (wine, msgfmt, code generators) always from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${DOVRIN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# /usr/bin/wine picks wine64 by itself when there is no 32-bit Wine; wine64 is the fallback for
# installations without that wrapper.
find_program(DOVRIN_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
             DOC "Wine, used to run the Windows test programs")
if(DOVRIN_WINE)
  # Through a wrapper that starts a program a second time only when Wine did not start it at all.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${DOVRIN_WINE}")
endif()
