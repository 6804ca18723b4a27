// tovelsandbox: the process entry. All 32 bits of the command's status become the process's exit code.
#include "program.h"
#include "program_args.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  common::use_binary_standard_streams();
  return sandbox::run_program(common::program_arguments(argc, argv), sandbox::system_host());
}
