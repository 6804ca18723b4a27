/*
 * Turns the program's arguments into strings without argv[0], and puts stdout and stderr into
 * binary mode on Windows. On other systems the arguments are copied as given, and the stream call
 * does nothing.
 */
#include "program_args.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "utf8.h"
#endif

namespace common {

#ifdef _WIN32
std::vector<std::string> program_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf16_to_wtf8(std::wstring_view(argv[i])));
  return args;
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
#else
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void use_binary_standard_streams() {}
#endif

}  // namespace common
