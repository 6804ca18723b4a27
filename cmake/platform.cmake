# Compiler flags and third-party libraries for the two builds: native Linux and Windows x64 (mingw, static).
# Designated initializers that leave defaulted members out are the point of them, not a slip.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(WIN32)
  # Both programs are Unicode console programs; a static link keeps them free of mingw runtime DLLs.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 NGHTTP2_STATICLIB)
  # Asio picks its threads, mutexes and events from whether the POSIX thread header came first: the standard
  # library of this compiler brings it in, so a file that includes <thread> before Asio saw the pthread ones
  # and one that does not the Win32 ones, and the linker kept one file's idea of each shared class for all
  # (the I/O context shut down on a layout another file built, and hung or crashed). One choice for every file.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
  add_link_options(-static)
  # Header-only libraries (Boost, tl::expected) reach the cross compiler through a directory that
  # exposes only them, never the whole of the host's /usr/include.
  find_path(TOVEL_HEADER_ONLY_DIR tl/expected.hpp PATHS ${CMAKE_PREFIX_PATH} PATH_SUFFIXES header-only/include
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  include_directories(SYSTEM ${TOVEL_HEADER_ONLY_DIR})
else()
  find_package(Threads REQUIRED)
endif()
