/*
 * Fills a span with bytes from the operating system's random source, calling it repeatedly until
 * the span is used up. os_random_u64 builds on it and turns any failure into a message and an
 * abort rather than a Status.
 */
#include "os_random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>
#else
#include <cerrno>

#include <sys/random.h>

#include "os_error.h"
#endif

namespace common {

#ifdef _WIN32

Status fill_os_random(std::span<std::byte> out) {
  // BCryptGenRandom takes a ULONG length, so large buffers go in slices.
  constexpr std::size_t kMaxChunk = 0x7FFFFFFF;
  while (!out.empty()) {
    const std::size_t chunk = std::min(out.size(), kMaxChunk);
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                            static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS means failure; its code goes into the message as eight upper-case hex
    // digits.
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return fail(std::string("cannot read random bytes from the system: BCryptGenRandom returned ") + code);
    }
    out = out.subspan(chunk);
  }
  return {};
}

#else

Status fill_os_random(std::span<std::byte> out) {
  while (!out.empty()) {
    // getrandom may hand back fewer bytes than asked for, so the loop moves past what it got and
    // asks again for the rest.
    const ssize_t got = getrandom(out.data(), out.size(), /*flags=*/0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read random bytes from the system: " + os_error_text(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

#endif

std::uint64_t os_random_u64() {
  std::byte bytes[sizeof(std::uint64_t)];
  if (auto filled = fill_os_random(bytes); !filled) {
    std::fprintf(stderr, "fatal: %s\n", filled.error().message().c_str());
    std::abort();
  }
  std::uint64_t value;
  // Copying the bytes, rather than casting the pointer, keeps the read well defined whatever the
  // array's alignment; the byte order is the machine's own.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace common
