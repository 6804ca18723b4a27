// The program the Windows tests start under the restricted token.
//
//   sandbox_echo_child echo [args...]   writes its command line and environment block to standard output
//   sandbox_echo_child exit C0000005    exits with that 32-bit status (hexadecimal)
//   sandbox_echo_child sleep            waits until something ends it
//   sandbox_echo_child make PATH...     creates each file (empty), or each folder when PATH ends in "\", with
//                                       the folders above it, relative to its working folder
//
// The echo record, in raw UTF-16 so that nothing is translated on the way: the command line's length in code
// units as four little-endian bytes, the command line, then the environment block up to and including its
// final two NUL units.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(HANDLE out, const void* data, DWORD size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(out, bytes, size, &written, nullptr)) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

int echo() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const wchar_t* line = GetCommandLineW();
  std::uint32_t units = static_cast<std::uint32_t>(wcslen(line));
  unsigned char length[4] = {static_cast<unsigned char>(units), static_cast<unsigned char>(units >> 8),
                             static_cast<unsigned char>(units >> 16), static_cast<unsigned char>(units >> 24)};
  wchar_t* block = GetEnvironmentStringsW();
  const wchar_t* end = block;
  while (*end != L'\0') end += wcslen(end) + 1;  // the empty string after the last entry ends the block
  DWORD block_bytes = static_cast<DWORD>((end - block + 1) * sizeof(wchar_t));
  if (*block == L'\0') block_bytes = 2 * sizeof(wchar_t);  // an empty block is still two NULs
  bool ok = write_all(out, length, sizeof length) && write_all(out, line, units * sizeof(wchar_t)) &&
            write_all(out, block, block_bytes);
  FreeEnvironmentStringsW(block);
  return ok ? 0 : 1;
}

// Makes every folder along `path` up to its last backslash; a folder that is there already is fine.
bool make_folders(const std::string& path) {
  for (std::size_t cut = path.find('\\'); cut != std::string::npos; cut = path.find('\\', cut + 1)) {
    if (cut == 0) continue;
    if (!CreateDirectoryA(path.substr(0, cut).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) return echo();
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
    ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)));
  }
  if (argc >= 3 && std::strcmp(argv[1], "make") == 0) {
    for (int i = 2; i < argc; ++i) {
      if (!make_folders(argv[i])) return 1;
      if (std::string(argv[i]).ends_with('\\')) continue;
      HANDLE file = CreateFileA(argv[i], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return 1;
      CloseHandle(file);
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  return 2;
}
