# Cross-build for Windows x86-64 with mingw-w64 (posix thread model: it has
# std::thread). Programs are linked static and run under Wine for the tests.
# The libraries Debian lacks for mingw come from scripts/mingw-prefixes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

# Every prefix under the cache: OpenSSL, utf8proc and the Boost headers.
if(DEFINED ENV{LANBEAM_MINGW_CACHE})
  set(_lanbeam_mingw_cache "$ENV{LANBEAM_MINGW_CACHE}")
else()
  set(_lanbeam_mingw_cache "$ENV{HOME}/.cache/lanbeam-mingw")
endif()
file(GLOB _lanbeam_mingw_prefixes LIST_DIRECTORIES true "${_lanbeam_mingw_cache}/*")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${_lanbeam_mingw_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Asio and Beast objects exceed the default section count of PE objects.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# -O0 still overflows the assembler's string table: debug builds use -Og.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Release builds use -O2, as on Linux (set in the windows preset): -O3 brings
# false -Wrestrict warnings from this GCC.
