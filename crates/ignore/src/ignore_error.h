// The error of the file-type module: what went wrong while defining, selecting or compiling file types.
//
//   auto matcher = builder.build();
//   if (!matcher) std::cerr << matcher.error().display() << "\n";   // "unrecognized file type: foo"
//   common::Error e = matcher.error().to_error();                    // at the boundary to the rest
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace ignore {

class IgnoreError;

// An operating-system I/O failure as the system reports it: its code and its message text.
struct IoError {
  int code = 0;
  std::string message;
};

class IgnoreError {
 public:
  struct Partial {
    std::vector<IgnoreError> errors;
  };
  struct WithLineNumber {
    std::uint64_t line = 0;
    std::unique_ptr<IgnoreError> err;
  };
  struct WithPath {
    std::string path;
    std::unique_ptr<IgnoreError> err;
  };
  struct WithDepth {
    std::uint64_t depth = 0;
    std::unique_ptr<IgnoreError> err;
  };
  struct Loop {
    std::string ancestor;
    std::string child;
  };
  struct Io {
    IoError error;
  };
  struct Glob {
    std::optional<std::string> glob;  // the glob that failed; absent when the whole set failed
    std::string err;
  };
  struct UnrecognizedFileType {
    std::string name;
  };
  struct InvalidDefinition {};

  using Variant = std::variant<Partial, WithLineNumber, WithPath, WithDepth, Loop, Io, Glob, UnrecognizedFileType,
                               InvalidDefinition>;

  // Each variant converts to the error, as in `return IgnoreError::InvalidDefinition{};`.
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, IgnoreError> &&
                                              std::is_constructible_v<Variant, T&&>>>
  IgnoreError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  IgnoreError(const IgnoreError& other);
  IgnoreError& operator=(const IgnoreError& other);
  IgnoreError(IgnoreError&&) noexcept = default;
  IgnoreError& operator=(IgnoreError&&) noexcept = default;
  ~IgnoreError() = default;

  // Wrapping constructors for the variants that own an inner error.
  static IgnoreError with_line_number(std::uint64_t line, IgnoreError err);
  static IgnoreError with_path(std::string path, IgnoreError err);
  static IgnoreError with_depth(std::uint64_t depth, IgnoreError err);

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The message that reaches a user.
  std::string display() const;
  // A short text without details.
  std::string description() const;
  // The debug form; `alternate` spreads it over lines, four spaces per level.
  std::string debug(bool alternate = false) const;

  // The same failure as the code base's one error type, for callers outside this module.
  common::Error to_error() const { return common::Error(display()); }

 private:
  Variant v_;
};

}  // namespace ignore
