// The one failure type of the code base: a chain of context messages, the outermost one first.
//
//   common::Result<Config> load(const Path& p) {
//     auto text = read_file(p);
//     if (!text) return common::fail(std::move(text.error()).context("cannot load config"));
//     ...
//   }
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace common {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message; the outer one is what a user sees.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Every message, the outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain as one text, each message followed by its cause after ": ", so that what failed is
  // told with why ("failed to serialize index: failed to write \"/c/x/postings.bin\": No space left on
  // device (os error 28)").
  std::string text() const {
    std::string out = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace common
