# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), against the libraries
# scripts/windows-toolchain.sh builds into FRAMELENS_WINDOWS_PREFIX, with Wine running whatever
# the build and ctest execute.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FRAMELENS_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${FRAMELENS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FRAMELENS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FRAMELENS_MINGW_TRIPLET}-windres)

# The prefix: a cache variable, else the environment, else the toolchain script's default.
if(NOT FRAMELENS_WINDOWS_PREFIX)
  if(DEFINED ENV{FRAMELENS_WINDOWS_PREFIX})
    set(FRAMELENS_WINDOWS_PREFIX "$ENV{FRAMELENS_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(FRAMELENS_WINDOWS_PREFIX "$ENV{XDG_CACHE_HOME}/framelens-windows")
  else()
    set(FRAMELENS_WINDOWS_PREFIX "$ENV{HOME}/.cache/framelens-windows")
  endif()
endif()
set(FRAMELENS_WINDOWS_PREFIX "${FRAMELENS_WINDOWS_PREFIX}" CACHE PATH
    "Prefix holding the mingw-w64 builds of OpenCV and the other dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRAMELENS_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${FRAMELENS_WINDOWS_PREFIX} /usr/${FRAMELENS_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC cannot align the stack to 32 or 64 bytes on 64-bit Windows, so the vector registers it
# spills there with aligned moves crash in AVX code (GCC bug 54412): the assembler writes
# unaligned moves instead, which cost nothing on aligned data.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# The paths the build writes into the tests are the build machine's; Wine shows its root as Z:.
set(FRAMELENS_HOST_PATH_PREFIX "Z:")

# Every program the build or ctest runs goes through Wine, finding the prefix's DLLs (the
# dependencies and the compiler's runtime, which the toolchain script gathers in bin/).
find_program(FRAMELENS_WINE NAMES wine wine64)
if(FRAMELENS_WINE)
  string(REPLACE "/" "\\" prefix_bin_in_wine "Z:${FRAMELENS_WINDOWS_PREFIX}/bin")
  # Wine has a zlib1.dll of its own in system32, found before WINEPATH: the prefix's goes first.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all "WINEPATH=${prefix_bin_in_wine}"
      WINEDLLOVERRIDES=zlib1=n,b ${FRAMELENS_WINE})
endif()
