// The error of the file-type module: a type name refused, a selected type without a definition, or a glob
// that does not compile. The built-in table meets none of them; a caller that meets one anyway stops the
// process and prints the error's debug form.
//
//   auto matcher = builder.build();
//   if (!matcher) std::fprintf(stderr, "%s\n", matcher.error().debug().c_str());   // UnrecognizedFileType("foo")
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ignore {

class IgnoreError {
 public:
  struct Glob {
    std::string glob;  // the glob that failed
    std::string err;   // the compiler's description of the fault
  };
  struct UnrecognizedFileType {
    std::string name;
  };
  struct InvalidDefinition {};

  using Variant = std::variant<Glob, UnrecognizedFileType, InvalidDefinition>;

  // Each variant converts to the error, as in `return IgnoreError::InvalidDefinition{};`.
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, IgnoreError> &&
                                              std::is_constructible_v<Variant, T&&>>>
  IgnoreError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  // The debug form: the variant's name and its fields, the texts quoted and escaped
  // ("Glob { glob: Some(\"[\"), err: \"unclosed character class; missing ']'\" }").
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace ignore
