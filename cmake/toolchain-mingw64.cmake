# Cross toolchain: Windows x64 with Debian's mingw-w64 (posix thread model).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DCMAKE_PREFIX_PATH=/opt/pellum-tovel/mingw ...
#
# Libraries and headers are looked up only under the mingw sysroot and the
# prefixes passed in CMAKE_PREFIX_PATH (e.g. what scripts/build-mingw-deps.sh
# builds), never in the host's /usr/include or /usr/lib.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants provide std::thread/std::mutex (winpthreads); the
# default -win32 ones do not.
set(CMAKE_C_COMPILER   ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLET}-windres)

# Roots for find_*: the mingw sysroot plus every prefix handed in through
# CMAKE_PREFIX_PATH. A prefix must itself be a root, otherwise ONLY mode below
# would re-root it under the sysroot and find nothing there.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
foreach(_p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_p}")
endforeach()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)

# Target files come only from the roots; build tools (python, git, ...) come
# from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows-GNU prefers libz.dll.a over libz.a; the binaries are linked -static
# and ship without zlib1.dll, so ask FindZLIB for the static archive.
if(NOT DEFINED ZLIB_USE_STATIC_LIBS)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

# Keep pkg-config away from the host's .pc files (they describe Linux libs).
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(_pc_dirs "")
  foreach(_r IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND _pc_dirs "${_r}/lib/pkgconfig" "${_r}/share/pkgconfig")
  endforeach()
  string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# try_run() and tests run the .exe files under Wine through the repo's wrapper.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
  get_filename_component(_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_wine_run}")
endif()
