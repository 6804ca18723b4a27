// tovelsandbox with the profile folder taken from USERPROFILE, for the end-to-end tests: Wine answers the
// profile-folder query from its registry whatever the environment says, and the tests must not write the
// state and shim directories into the profile of the machine they run on. Everything else is the program's.
#include <windows.h>

#include <string>
#include <vector>

#include "program.h"
#include "program_args.h"
#include "utf8.h"

namespace {

class ProfileFromEnvironment : public sandbox::Environment {
 public:
  explicit ProfileFromEnvironment(sandbox::Environment& real) : real_(real) {}
  std::optional<std::string> get(const std::string& name) override { return real_.get(name); }
  bool present(const std::string& name) override { return real_.present(name); }
  std::vector<std::string> entries() override { return real_.entries(); }
  std::optional<std::string> profile_folder() override {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return common::utf16_to_wtf8(std::wstring_view(buffer, n));
  }

 private:
  sandbox::Environment& real_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  common::use_binary_standard_streams();
  const std::vector<std::string> args = common::program_arguments(argc, argv);
  sandbox::Host& real = sandbox::system_host();
  ProfileFromEnvironment env(real.env);
  sandbox::Host host{.fs = real.fs, .env = env, .err = real.err};
  return sandbox::run_program(args, host);
}
