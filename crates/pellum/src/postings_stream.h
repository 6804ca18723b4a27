// The stream of merged postings that the index writer consumes: every n-gram hash once, ascending, with the
// ascending distinct ids of the documents that contain it.
//
//   while (true) { auto more = stream.next(); if (!more) return error; if (!*more) break; use(stream.key(), stream.ids()); }
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace pellum {

class PostingsStream {
 public:
  virtual ~PostingsStream() = default;

  // Advances to the next key. True when there is one, false at the end; an error ends the stream.
  virtual common::Result<bool> next() = 0;

  // The current key and its ids; valid after next() returned true, until the following call.
  virtual std::uint32_t key() const = 0;
  virtual std::span<const std::uint32_t> ids() const = 0;
};

}  // namespace pellum
