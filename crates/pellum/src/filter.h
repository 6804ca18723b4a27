// Path filters: which walked files the index workers read, decided from the repository path alone.
//
//   auto kind = parse_filter_kind("ripgrep-default-filter");   // std::nullopt for any other text
//   std::unique_ptr<PathFilter> filter = make_filter(kind);    // no kind: NoFilter
//   filter->accept("src/main.rs");                              // true; ".github/ci.yml" false
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "types.h"

namespace pellum {

// One filter is shared by all workers of a build and called concurrently; accept has no side effects.
// Paths are byte strings (UTF-8 or WTF-8), "/" between tree levels and "\" after a submodule's path.
class PathFilter {
 public:
  virtual ~PathFilter() = default;
  virtual bool accept(std::string_view path) const = 0;
};

class NoFilter final : public PathFilter {
 public:
  bool accept(std::string_view) const override { return true; }
};

class HiddenFileFilter final : public PathFilter {
 public:
  bool accept(std::string_view path) const override;
};

// Admits the paths that are not hidden and whose file name belongs to one of the default file types.
class RipgrepDefaultFilter final : public PathFilter {
 public:
  // Compiles the default file types with every type selected. The table is fixed and valid, so a failure is a
  // broken invariant and ends the process (exit code 101).
  RipgrepDefaultFilter();

  bool accept(std::string_view path) const override;

 private:
  ignore::FileTypeMatcher matcher_;
};

// Whether an ordinary name component of the path that is valid UTF-8 begins with ".". Prefixes, roots, "."
// and ".." never hide a path; the components are split by the Windows rules on every host. Allocates nothing.
bool is_hidden_path(std::string_view path);

// The values of --filter, in the order the command line lists them.
enum class FilterKind { NoFilter, HiddenFileFilter, RipgrepDefaultFilter };

// "no-filter", "hidden-file-filter", "ripgrep-default-filter", in FilterKind order.
const std::array<std::string_view, 3>& filter_kind_value_names();
std::string_view filter_kind_name(FilterKind kind);
// Exact, case-sensitive; no aliases.
std::optional<FilterKind> parse_filter_kind(std::string_view text);

// The filter object for a kind; without one (no --filter) every path is admitted.
std::unique_ptr<PathFilter> make_filter(std::optional<FilterKind> kind);

}  // namespace pellum
