// tovelsandbox: the process entry. Arguments arrive as UTF-16 on Windows and are carried as WTF-8, so no
// argument passes through the ANSI code page.
#include <string>
#include <vector>

#include "program.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "utf8.h"

int wmain(int argc, wchar_t** argv) {
  // Messages end in a bare line feed, as the launcher's handshake reader and the host expect.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(common::utf16_to_wtf8(std::wstring_view(argv[i])));
  // All 32 bits of the command's status become the process's exit code.
  return sandbox::run_program(args, sandbox::system_host());
}
#else
int main(int argc, char** argv) {
  return sandbox::run_program(std::vector<std::string>(argv + 1, argv + argc), sandbox::system_host());
}
#endif
