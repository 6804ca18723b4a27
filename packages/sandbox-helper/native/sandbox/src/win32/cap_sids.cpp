/*
 * Keeps the two per-user capability SIDs stable across launches. load_or_create_cap_sids reads the
 * state file through FileSystem and hands its content to decide_cap_sids, with generate_random_sid
 * as the maker of new SIDs and the launcher's own user and group SIDs as the ones to refuse.
 * decide_cap_sids accepts either a JSON object or a bare text, drops any SID that fails the
 * checks, and makes new ones for the gaps. Each new SID comes from an OS-random seed run through
 * xoshiro256++. store_cap_sids writes to_json's text back only when the file differs, so a load is
 * normally followed by a store.
 */
#include "win32/cap_sids.h"

#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "os_random.h"
#include "unicode.h"
#include "utf8.h"
#include "win32/path_rules.h"
#include "win32/sid.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "win_handle.h"

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);
#endif

namespace sandbox {

// The members are always written in this order. store_cap_sids compares these exact bytes with the
// file, so changing the order or spacing makes every launch rewrite the file once more.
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
    // The outer optional empty means a syntax error. The inner one empty means the closing brace
    // was reached.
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
    // A repeated member rejects the whole object instead of letting the last one win.
    if (slot->has_value()) return std::nullopt;
    auto value = r.read_string("a string");
    if (!value) return std::nullopt;
    *slot = std::move(*value);
  }
  // end() refuses any text after the object. Both members are required, so an object with only
  // "workspace" gives nothing at all.
  if (!r.end_object() || !r.end() || !workspace || !readonly) return std::nullopt;
  return CapSids{.workspace = std::move(*workspace), .readonly = std::move(*readonly)};
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix64(std::uint64_t& state) {
  // The state advances by a fixed step on each call. Here it only fills an all-zero xoshiro seed.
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
    // Braces at both ends commit to the object form. A malformed object such as "{bad}" gives two
    // new SIDs and is never taken as a bare text.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      if (auto decoded = decode_object(text)) {
        workspace = std::move(decoded->workspace);
        readonly = std::move(decoded->readonly);
      }
    } else if (!text.empty()) {
      // The older single-SID form keeps only the workspace SID, so the readonly SID is always made
      // new.
      workspace = std::string(text);
    }
  }
  // A SID is refused when its form is wrong or its account domain equals that of any launcher SID.
  // With an empty account_sids, only the form check applies.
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
  // The workspace SID is made before the readonly one, and make_sid runs zero, one or two times.
  sids.workspace = workspace ? std::move(*workspace) : make_sid();
  sids.readonly = readonly ? std::move(*readonly) : make_sid();
  return sids;
}

Xoshiro256PlusPlus::Xoshiro256PlusPlus(const std::array<std::uint8_t, 32>& seed) {
  for (size_t word = 0; word < 4; ++word) {
    std::uint64_t v = 0;
    // Little-endian: seed[0] is the lowest byte of s_[0], and seed[7] is its highest.
    for (size_t byte = 0; byte < 8; ++byte) v |= std::uint64_t{seed[word * 8 + byte]} << (8 * byte);
    s_[word] = v;
  }
  // An all-zero state stays zero under next(), so it would only ever yield 0.
  if (s_ == std::array<std::uint64_t, 4>{}) {
    std::uint64_t state = 0;
    for (auto& w : s_) w = splitmix64(state);
  }
}

std::uint64_t Xoshiro256PlusPlus::next() {
  // The output is taken from the state as it was before this call updates it.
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
  // Only the upper 32 bits of each 64-bit output become a SID number.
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
    // Stopping here is preferred to producing a predictable SID.
    std::abort();
  }
  return sid_from_seed(seed);
}

#ifdef _WIN32

std::vector<std::string> launcher_account_sids() {
  std::vector<std::string> sids;
  common::UniqueHandle token;
  // When the token cannot be opened, the empty list leaves only the form check in decide_cap_sids.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return sids;
  auto add = [&](PSID sid) {
    common::LocalMemory<wchar_t> text;
    if (ConvertSidToStringSidW(sid, text.receive())) {
      sids.push_back(common::utf16_to_wtf8(std::wstring_view(text.get())));
    }
  };
  auto query = [&](TOKEN_INFORMATION_CLASS cls) {
    DWORD size = 0;
    // The first call, with no buffer, only learns the needed size; its result is ignored.
    GetTokenInformation(token.get(), cls, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    // A zero size or a failed second call gives an empty buffer, which the callers skip.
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

std::string cap_sid_path(const std::string& state_dir) { return join_path(state_dir, kCapSidFileName); }

namespace {

// The whole file; none when it is missing or cannot be read.
std::optional<std::string> read_if_readable(const std::string& path, FileSystem& fs) {
  auto content = fs.read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

CapSids load_or_create_cap_sids(const std::string& state_dir, FileSystem& fs) {
  // A missing or unreadable file becomes nullopt, so decide_cap_sids makes two new SIDs.
  const std::optional<std::string> content = read_if_readable(cap_sid_path(state_dir), fs);
  return decide_cap_sids(content, generate_random_sid, launcher_account_sids());
}

common::Status store_cap_sids(const std::string& state_dir, const CapSids& sids, FileSystem& fs) {
  const std::string path = cap_sid_path(state_dir);
  const std::string text = sids.to_json();
  // Launches of one user nearly always find the file as they would write it; leaving it alone then keeps
  // concurrent launches, and anyone reading the file, out of each other's way.
  if (read_if_readable(path, fs) == text) return {};
  // The replacement is written whole, and its error is returned unchanged.
  return fs.replace_file(path, text);
}

}  // namespace sandbox
