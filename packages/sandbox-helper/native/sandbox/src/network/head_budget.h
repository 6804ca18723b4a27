// The bytes of HTTP/1.1 message heads that the proxy holds at once, across all its connections: a head being
// read, and a head waiting for its destination's lookup, connection and write. Each head holds a share that
// grows as its bytes come in and is given back when the head is done with.
//
//   auto share = context.head_budget->share();
//   if (!share.grow_to(buffer.size() + room)) { /* answer 503: the proxy holds too many heads */ }
//   ...                                      // the share goes back when it ends
//
// Why: every head may be up to a megabyte, and a client that opens a thousand connections and never ends
// their heads would otherwise hold a gigabyte. Past the total a new head is refused rather than made to wait:
// a waiting head would still hold what it has read, and the heads it waits for may never end. The first bytes
// of every head (kHeadAllowance) are never refused, so that an ordinary request, whose head is a few hundred
// bytes, is served however many large heads are in flight; they still count towards the total.
#pragma once

#include <cstddef>

#include "network/byte_budget.h"

namespace sandbox::network {

// In total, across all connections: 64 such heads of the largest size at once, far more than ordinary clients
// ever send together.
inline constexpr std::size_t kHeadBytesInFlightLimit = 64 * 1024 * 1024;
// Per head, never refused: a browser's head with its cookies fits, and a connection's share of the total costs
// no more than the socket buffers the system already holds for it.
inline constexpr std::size_t kHeadAllowance = 16 * 1024;

class HeadBudget final : public ByteBudget {
 public:
  explicit HeadBudget(std::size_t limit = kHeadBytesInFlightLimit) : ByteBudget(limit, kHeadAllowance) {}
};

}  // namespace sandbox::network
