# Cross-building for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# variant with POSIX threads, which std::thread needs). Programs built here run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORB_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${QUORB_MINGW_TRIPLE}-gcc-posix)

# Libraries and headers come from the mingw-w64 tree and from the prefixes given
# (CMAKE_PREFIX_PATH, <Package>_ROOT), never from the build machine's own /usr; programs
# (openssl, osslsigncode) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORB_MINGW_TRIPLE})
# A prefix that is itself a root is searched as it is, not below the mingw-w64 tree.
foreach(prefix IN LISTS CURL_ROOT CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${prefix}")
endforeach()
if(DEFINED ENV{CURL_ROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{CURL_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's zlib for mingw-w64 (libz-mingw-w64-dev) is both a static library and the import library
# of a zlib1.dll that no Windows machine has: a libcurl that decodes gzip, and every program that
# links it, take the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and other programs the build runs are Windows programs: wine runs them.
find_program(QUORB_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUORB_WINE64)
  find_program(QUORB_WINE64 NAMES wine64)
endif()
if(QUORB_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORB_WINE64}")
endif()
