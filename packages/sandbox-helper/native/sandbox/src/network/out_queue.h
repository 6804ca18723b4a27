// The download bytes of one HTTP/2 stream that the session has not yet taken, in pieces that reads go straight
// into, and what those pieces hold of memory, drawn from the process's total (network/download_budget.h).
//
//   network::OutQueue out(context.download_budget->share());
//   auto room = out.room(kChunkSize, kMinRoom);          // where the next read from the source goes
//   if (room.empty()) co_await taken;                    // the total is held by others: the client takes first
//   auto [ec, n] = co_await source.async_read_some(asio::buffer(room), use_tuple);
//   out.commit(n);
//   while (out.held() > kChunkSize) co_await taken;      // what bounds the stream
//   std::size_t k = out.take(frame_payload, length);     // the session's side, from the front
//
// Why reads go into the last piece's free room rather than into a buffer of their own each: a buffer handed
// over with one byte in it holds all its memory, so a source that sends a byte at a time would pin one read
// buffer per byte. Here small reads fill one piece, no byte is moved within the queue, and the bound counts
// what the pieces hold (held), not the bytes in them (size). The share of the total is always what the pieces
// hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "network/byte_budget.h"

namespace sandbox::network {

class OutQueue {
 public:
  // Without a share every piece is granted (a queue of its own, as in the tests).
  OutQueue() = default;
  explicit OutQueue(ByteBudget::Share share) : share_(std::move(share)) {}

  // Room at the end of the queue for the next read: the free room of the last piece when it has at least
  // `min_room`, else a new piece of `capacity` bytes when the share may grow by that much, else a piece of the
  // share's allowance when it may grow by that (it always may while the queue holds nothing), else none: what
  // the queue holds has to be taken first. None of it is download until commit(). Between room() and commit()
  // only take() may be called, which never frees the piece the room lies in.
  std::span<char> room(std::size_t capacity, std::size_t min_room) {
    if (pieces_.size() == 1 && size_ == 0) {
      // Everything read has been taken and no read is under way: the piece starts over.
      pieces_.front().size = 0;
      front_taken_ = 0;
    }
    if (pieces_.empty() || pieces_.back().capacity - pieces_.back().size < min_room) {
      if (may_grow(capacity)) {
        add_piece(capacity);
      } else if (std::size_t allowance = share_.allowance(); allowance >= min_room && may_grow(allowance)) {
        add_piece(allowance);
      } else {
        return {};
      }
    }
    Piece& back = pieces_.back();
    return {back.data.get() + back.size, back.capacity - back.size};
  }

  // The first `n` bytes of the last room() are download now.
  void commit(std::size_t n) {
    pieces_.back().size += n;
    size_ += n;
  }

  // Copies `bytes` in whole, as one read would have brought them; never refused, since they are in memory
  // already (an answer of the proxy's own).
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (pieces_.empty() || pieces_.back().capacity - pieces_.back().size < bytes.size()) {
      if (share_.bound()) share_.grow_unrefused_to(held_ + bytes.size());
      pieces_.push_back({std::make_unique_for_overwrite<char[]>(bytes.size()), 0, bytes.size()});
      held_ += bytes.size();
    }
    Piece& back = pieces_.back();
    std::memcpy(back.data.get() + back.size, bytes.data(), bytes.size());
    commit(bytes.size());
  }

  std::size_t size() const { return size_; }
  std::size_t held() const { return held_; }
  bool empty() const { return size_ == 0; }

  // Copies up to `length` bytes from the front to `to` and drops them; how many. A piece is freed once taken
  // whole, unless it is the last one and has room left, where a read may be going.
  std::size_t take(std::uint8_t* to, std::size_t length) {
    std::size_t done = 0;
    while (done < length && size_ - done > 0) {
      Piece& front = pieces_.front();
      std::size_t n = std::min(length - done, front.size - front_taken_);
      std::memcpy(to + done, front.data.get() + front_taken_, n);
      done += n;
      front_taken_ += n;
      if (front_taken_ == front.size && (pieces_.size() > 1 || front.size == front.capacity)) {
        held_ -= front.capacity;
        pieces_.pop_front();
        front_taken_ = 0;
      }
    }
    size_ -= done;
    if (share_.size() > held_) share_.grow_to(held_);
    return done;
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size;  // filled from the start
    std::size_t capacity;
  };
  bool may_grow(std::size_t bytes) { return !share_.bound() || share_.grow_to(held_ + bytes); }
  void add_piece(std::size_t capacity) {
    pieces_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    held_ += capacity;
  }

  ByteBudget::Share share_;
  std::deque<Piece> pieces_;
  std::size_t front_taken_ = 0;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
};

}  // namespace sandbox::network
