# Cross-build for 64-bit Windows with mingw-w64's posix-thread compilers
# (std::thread needs them), against the static libraries that
# tools/windows_deps.sh builds. Pass the cache it prints as
# -DTALLOWMARCH_WINDOWS_DEPS=DIR or in the environment of the same name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALLOWMARCH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALLOWMARCH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALLOWMARCH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TALLOWMARCH_MINGW_TRIPLE}-windres)

if(NOT TALLOWMARCH_WINDOWS_DEPS AND DEFINED ENV{TALLOWMARCH_WINDOWS_DEPS})
  set(TALLOWMARCH_WINDOWS_DEPS "$ENV{TALLOWMARCH_WINDOWS_DEPS}")
endif()
set(TALLOWMARCH_WINDOWS_DEPS "${TALLOWMARCH_WINDOWS_DEPS}"
    CACHE PATH "Static Windows libraries built by tools/windows_deps.sh")
# try_compile projects get a fresh cache: hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALLOWMARCH_WINDOWS_DEPS)

# The dependency cache comes first so its libraries win over any the
# mingw-w64 packages ship (zlib comes from libz-mingw-w64-dev).
set(CMAKE_FIND_ROOT_PATH ${TALLOWMARCH_WINDOWS_DEPS} /usr/${TALLOWMARCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs must need no DLLs beside them under Wine, but CMake's Windows
# platform files prefer import libraries, and libz-mingw-w64-dev ships one.
set(ZLIB_USE_STATIC_LIBS ON)

# libgcc, libstdc++ and winpthread linked in as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# CTest runs the test programs through Wine; WINEPREFIX and WINEDEBUG come
# from the environment of the ctest run.
find_program(TALLOWMARCH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TALLOWMARCH_WINE64 NAMES wine64)
if(TALLOWMARCH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLOWMARCH_WINE64})
endif()
