# Cross-builds for 64-bit Windows with Debian's MinGW-w64: the posix-thread
# compilers (std::thread and std::mutex need them), against the static
# libraries that scripts/windows-deps builds into a prefix of their own.
# scripts/setup windows passes that prefix as TAVRIN_WINDOWS_PREFIX; by hand:
#   cmake --preset windows -DTAVRIN_WINDOWS_PREFIX="$(scripts/windows-deps)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT TAVRIN_WINDOWS_PREFIX)
    message(FATAL_ERROR "TAVRIN_WINDOWS_PREFIX is not set: scripts/setup windows builds the Windows libraries "
                        "and passes it; by hand: -DTAVRIN_WINDOWS_PREFIX=\"$(scripts/windows-deps)\"")
endif()
# try_compile reads this file again and needs the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_WINDOWS_PREFIX)

# Libraries, headers and packages come from the prefix and the MinGW-w64
# sysroot only (zlib is Debian's libz-mingw-w64-dev there), never from the
# host; programs (python3, pkg-config, xvfb-run) come from the host.
set(CMAKE_FIND_ROOT_PATH "${TAVRIN_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRIN_WINDOWS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Static archives only (the rule is set once CMake's own Windows rules are
# loaded), so that no DLL's import library, such as zlib's libz.dll.a, makes
# an executable need a DLL beside it; Windows' import libraries are .a too.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/windows-static-archives.cmake")

# Each .exe stands alone: libgcc, libstdc++ and winpthread linked in, so it
# imports only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the tests (and gtest_discover_tests lists them) under Wine, in a
# prefix of the build tree's own, made on first use.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH tavrin_source)
set(CMAKE_CROSSCOMPILING_EMULATOR "${tavrin_source}/tests/support/wine-run;${CMAKE_BINARY_DIR}/wine-prefix")
