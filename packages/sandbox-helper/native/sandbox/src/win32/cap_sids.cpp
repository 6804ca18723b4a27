#include "win32/cap_sids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "os_error.h"
#include "os_random.h"
#include "unicode.h"
#include "utf8.h"
#include "win32/sid.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "win_handle.h"

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace sandbox {

std::string CapSids::to_json() const {
  common::json::Writer w;
  w.begin_object();
  w.key("workspace");
  w.string(workspace);
  w.key("readonly");
  w.string(readonly);
  w.end_object();
  return w.take();
}

namespace {

// The current form, members in any order and others skipped; none when anything is off (syntax, a missing,
// repeated or non-string member, text after the object).
std::optional<CapSids> decode_object(std::string_view text) {
  common::json::Reader r(text);
  if (!r.begin_object("struct CapSids")) return std::nullopt;
  std::optional<std::string> workspace;
  std::optional<std::string> readonly;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    std::optional<std::string>* slot = nullptr;
    if (**key == "workspace") slot = &workspace;
    if (**key == "readonly") slot = &readonly;
    if (slot == nullptr) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    if (slot->has_value()) return std::nullopt;
    auto value = r.read_string("a string");
    if (!value) return std::nullopt;
    *slot = std::move(*value);
  }
  if (!r.end_object() || !r.end() || !workspace || !readonly) return std::nullopt;
  return CapSids{.workspace = std::move(*workspace), .readonly = std::move(*readonly)};
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

}  // namespace

CapSids decide_cap_sids(std::optional<std::string_view> content, const SidMaker& make_sid,
                        std::span<const std::string> account_sids) {
  std::optional<std::string> workspace;
  std::optional<std::string> readonly;
  if (content && common::is_valid_utf8(*content)) {
    std::string_view text = common::trim_white_space(*content);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      if (auto decoded = decode_object(text)) {
        workspace = std::move(decoded->workspace);
        readonly = std::move(decoded->readonly);
      }
    } else if (!text.empty()) {
      workspace = std::string(text);
    }
  }
  auto acceptable = [&](const std::string& sid) {
    if (!is_capability_sid_text(sid)) return false;
    auto domain = account_domain_of(sid);
    for (const std::string& account : account_sids) {
      if (account_domain_of(account) == domain) return false;
    }
    return true;
  };
  if (workspace && !acceptable(*workspace)) workspace.reset();
  if (readonly && !acceptable(*readonly)) readonly.reset();
  CapSids sids;
  sids.workspace = workspace ? std::move(*workspace) : make_sid();
  sids.readonly = readonly ? std::move(*readonly) : make_sid();
  return sids;
}

Xoshiro256PlusPlus::Xoshiro256PlusPlus(const std::array<std::uint8_t, 32>& seed) {
  for (size_t word = 0; word < 4; ++word) {
    std::uint64_t v = 0;
    for (size_t byte = 0; byte < 8; ++byte) v |= std::uint64_t{seed[word * 8 + byte]} << (8 * byte);
    s_[word] = v;
  }
  if (s_ == std::array<std::uint64_t, 4>{}) {
    std::uint64_t state = 0;
    for (auto& w : s_) w = splitmix64(state);
  }
}

std::uint64_t Xoshiro256PlusPlus::next() {
  std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::string sid_from_seed(const std::array<std::uint8_t, 32>& seed) {
  Xoshiro256PlusPlus rng(seed);
  std::array<std::uint32_t, kCapabilitySidNumbers> numbers{};
  for (auto& n : numbers) n = static_cast<std::uint32_t>(rng.next() >> 32);
  return format_capability_sid(numbers);
}

std::string generate_random_sid() {
  std::array<std::uint8_t, 32> seed{};
  auto filled = common::fill_os_random(std::as_writable_bytes(std::span(seed)));
  if (!filled) {
#ifdef _WIN32
    // The older generator of the same system, for machines where the preferred one is unavailable.
    if (SystemFunction036(seed.data(), static_cast<ULONG>(seed.size()))) return sid_from_seed(seed);
#endif
    // Every grant and the token rest on this SID being unguessable; there is nothing sound to fall back to.
    std::fprintf(stderr, "from_entropy failed: %s\n", filled.error().message().c_str());
    std::abort();
  }
  return sid_from_seed(seed);
}

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string cap_sid_path(const std::string& state_dir) {
  std::string path = state_dir;
  if (!path.empty() && path.back() != kSeparator && path.back() != '/') path.push_back(kSeparator);
  path += kCapSidFileName;
  return path;
}

namespace {

std::string temporary_sibling(const std::string& path) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(common::os_random_u64()));
  return path + suffix;
}

#ifdef _WIN32

std::optional<std::string> read_whole_file(const std::string& path) {
  std::wstring wide = common::wtf8_to_wstring(path);
  // Delete sharing lets a concurrent launch replace the file while this one reads it.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  common::UniqueHandle file(
      CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

common::Status write_new_file(const std::string& path, std::string_view bytes) {
  std::wstring wide = common::wtf8_to_wstring(path);
  common::UniqueHandle file(
      CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return common::fail(common::last_os_error_text());
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return common::fail(common::last_os_error_text());
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) return common::fail(common::last_os_error_text());
  return {};
}

common::Status replace_file(const std::string& from, const std::string& to) {
  std::wstring from_w = common::wtf8_to_wstring(from);
  std::wstring to_w = common::wtf8_to_wstring(to);
  if (!MoveFileExW(from_w.c_str(), to_w.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return common::fail(common::last_os_error_text());
  }
  return {};
}

void remove_file(const std::string& path) { DeleteFileW(common::wtf8_to_wstring(path).c_str()); }

#else

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

common::Status write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(common::last_os_error_text());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = common::last_os_error_text();
      ::close(fd);
      return common::fail(std::move(text));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return common::fail(common::last_os_error_text());
  return {};
}

common::Status replace_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return common::fail(common::last_os_error_text());
  return {};
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

#endif

}  // namespace

#ifdef _WIN32

std::vector<std::string> launcher_account_sids() {
  std::vector<std::string> sids;
  common::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return sids;
  auto add = [&](PSID sid) {
    common::LocalMemory<wchar_t> text;
    if (ConvertSidToStringSidW(sid, text.receive())) {
      sids.push_back(common::utf16_to_wtf8(std::wstring_view(text.get())));
    }
  };
  auto query = [&](TOKEN_INFORMATION_CLASS cls) {
    DWORD size = 0;
    GetTokenInformation(token.get(), cls, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), cls, buffer.data(), size, &size)) buffer.clear();
    return buffer;
  };
  if (auto user = query(TokenUser); !user.empty()) add(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  if (auto groups = query(TokenGroups); !groups.empty()) {
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) add(list->Groups[i].Sid);
  }
  return sids;
}

#else

std::vector<std::string> launcher_account_sids() { return {}; }

#endif

CapSids load_or_create_cap_sids(const std::string& state_dir) {
  std::optional<std::string> content = read_whole_file(cap_sid_path(state_dir));
  return decide_cap_sids(content, generate_random_sid, launcher_account_sids());
}

common::Status store_cap_sids(const std::string& state_dir, const CapSids& sids) {
  std::string path = cap_sid_path(state_dir);
  std::string temporary = temporary_sibling(path);
  auto written = write_new_file(temporary, sids.to_json());
  if (written) written = replace_file(temporary, path);
  if (!written) remove_file(temporary);
  return written;
}

}  // namespace sandbox
