// Random bytes from the operating system's cryptographic source, for names that others must not guess
// (temporary directories, pipe names, tokens).
//
//   std::array<std::byte, 16> nonce;
//   if (auto ok = common::fill_os_random(nonce); !ok) return common::fail(std::move(ok.error()));
//   std::string pipe = "\\\\.\\pipe\\tovel-" + std::to_string(common::os_random_u64());
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace common {

// Fills `out` completely: BCryptGenRandom with the system-preferred generator on Windows, getrandom on
// Linux (waiting for the pool to be initialised, retrying after signals and short reads).
Status fill_os_random(std::span<std::byte> out);

// Eight bytes from fill_os_random. The OS source failing means the machine cannot provide what every
// security decision here rests on, so this prints the reason to stderr and aborts rather than returning.
std::uint64_t os_random_u64();

}  // namespace common
