// The download bytes that the proxy holds at once across all its HTTP/2 streams: the pieces of a plain answer's
// body and of a CONNECT tunnel's downlink read from the upstream or target and not yet taken by the stream's
// client (network/out_queue.h). Each stream's queue holds a share that grows with every piece it starts and
// is given back as its pieces are taken.
//
//   OutQueue out(context.download_budget->share());
//   auto room = out.room(kChunkSize, kMinRoom);    // a full piece while the total has room, else the allowance
//   if (room.empty()) { /* wait for the client to take what the stream holds */ }
//
// Why: a client that grants a stream no flow-control window leaves its pieces with the proxy for as long as it
// likes, and one that opens many connections of many such streams would hold a piece pair on each, with no
// bound but its patience. Past the total a stream reads into its allowance only (one piece of
// kDownloadAllowance, never refused) and waits for its own client to take it before it reads on; each new
// piece asks the total again, so the stream is back to full pieces once others have given theirs back. It
// never waits for other streams to give anything back: the streams that hold the total may be those of a
// client that never reads, and a release on one connection's thread would have to wake waiters on all the
// others.
#pragma once

#include <cstddef>

#include "network/byte_budget.h"

namespace sandbox::network {

// In total, across all connections: a full pair of pieces (2 x 256 KiB) for 128 streams at once, far more
// downloads at full speed than a sandboxed command runs together.
inline constexpr std::size_t kDownloadBytesInFlightLimit = 64 * 1024 * 1024;
// Per stream, never refused: one small piece, enough for a read of the size the stream's reads start a new
// piece at (network/http2.cpp, kMinRoom).
inline constexpr std::size_t kDownloadAllowance = 16 * 1024;

class DownloadBudget final : public ByteBudget {
 public:
  explicit DownloadBudget(std::size_t limit = kDownloadBytesInFlightLimit) : ByteBudget(limit, kDownloadAllowance) {}
};

}  // namespace sandbox::network
