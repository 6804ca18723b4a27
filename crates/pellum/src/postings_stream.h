// The stream of merged postings that the index writer consumes: every n-gram hash once, ascending, with the
// ascending distinct ids of the documents that contain it.
//
//   while (true) { auto more = stream.next(); if (!more) return error; if (!*more) break; use(stream.key(), stream.ids()); }
//
// A stream that can be cut into key ranges also offers ranges(): each range merged on its own thread,
//   auto scratch = ranges->make_scratch();  ranges->merge_range(r, *scratch, [&](key, ids) { ...; return ok; });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error.h"

namespace pellum {

// Takes one key and its ids; an error stops the range.
using EmitPosting = std::function<common::Status(std::uint32_t key, std::span<const std::uint32_t> ids)>;

// The same postings as independent key ranges: range 0, 1, ... in order give the whole stream, and different
// ranges may be merged at the same time on different threads.
class PostingsRanges {
 public:
  // What one thread reuses from range to range (buffers); never shared between threads.
  class Scratch {
   public:
    virtual ~Scratch() = default;
  };

  virtual ~PostingsRanges() = default;
  virtual std::size_t range_count() const = 0;
  virtual std::unique_ptr<Scratch> make_scratch() const = 0;
  // Emits the keys of `range` in ascending order. Each range is merged at most once, and not while next() is
  // used; an error (a segment that cannot be read, or emit's own) ends the range.
  virtual common::Status merge_range(std::size_t range, Scratch& scratch, const EmitPosting& emit) = 0;
};

class PostingsStream {
 public:
  virtual ~PostingsStream() = default;

  // Advances to the next key. True when there is one, false at the end; an error ends the stream.
  virtual common::Result<bool> next() = 0;

  // The current key and its ids; valid after next() returned true, until the following call.
  virtual std::uint32_t key() const = 0;
  virtual std::span<const std::uint32_t> ids() const = 0;

  // The stream as ranges, when it can be cut into them; then it is read either way, not both.
  virtual PostingsRanges* ranges() { return nullptr; }
};

}  // namespace pellum
