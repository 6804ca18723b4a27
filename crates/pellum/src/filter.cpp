#include "filter.h"

#include <cstdio>
#include <cstdlib>

#include "utf8.h"
#include "windows_path.h"

namespace pellum {
namespace {

// The exit code of a process that stops on a broken internal invariant.
constexpr int kInvariantExitCode = 101;

ignore::FileTypeMatcher default_types_matcher() {
  ignore::FileTypeBuilder builder;
  builder.add_default_types();
  builder.include("all");
  auto matcher = builder.build();
  if (!matcher) {
    std::fprintf(stderr, "the default file types do not compile: %s\n", matcher.error().debug().c_str());
    std::fflush(stderr);
    std::exit(kInvariantExitCode);
  }
  return std::move(*matcher);
}

constexpr std::array<std::string_view, 3> kFilterKindNames{"no-filter", "hidden-file-filter",
                                                           "ripgrep-default-filter"};

}  // namespace

bool is_hidden_path(std::string_view path) {
  // A name that hides a path starts the path or follows a separator or a prefix (the drive of "C:.x"); most
  // paths hold no such dot at all, and for them the split into components is skipped. A colon elsewhere
  // only costs the split.
  bool dot_after_separator = false;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (dot == 0 || path[dot - 1] == '/' || path[dot - 1] == '\\' || path[dot - 1] == ':') {
      dot_after_separator = true;
      break;
    }
  }
  if (!dot_after_separator) return false;

  ignore::PathComponents components(path);
  while (auto c = components.next()) {
    // Only the first byte decides, and a name that is not text can never hide a path, so the (rarer) check
    // of the whole name comes second.
    if (c->kind == ignore::PathComponentKind::Normal && !c->text.empty() && c->text.front() == '.' &&
        common::is_valid_utf8(c->text)) {
      return true;
    }
  }
  return false;
}

bool HiddenFileFilter::accept(std::string_view path) const { return !is_hidden_path(path); }

RipgrepDefaultFilter::RipgrepDefaultFilter() : matcher_(default_types_matcher()) {}

bool RipgrepDefaultFilter::accept(std::string_view path) const {
  return !is_hidden_path(path) && matcher_.is_included(path);
}

const std::array<std::string_view, 3>& filter_kind_value_names() { return kFilterKindNames; }

std::string_view filter_kind_name(FilterKind kind) { return kFilterKindNames[static_cast<std::size_t>(kind)]; }

std::optional<FilterKind> parse_filter_kind(std::string_view text) {
  for (std::size_t i = 0; i < kFilterKindNames.size(); ++i) {
    if (text == kFilterKindNames[i]) return static_cast<FilterKind>(i);
  }
  return std::nullopt;
}

std::unique_ptr<PathFilter> make_filter(std::optional<FilterKind> kind) {
  switch (kind.value_or(FilterKind::NoFilter)) {
    case FilterKind::NoFilter: return std::make_unique<NoFilter>();
    case FilterKind::HiddenFileFilter: return std::make_unique<HiddenFileFilter>();
    case FilterKind::RipgrepDefaultFilter: return std::make_unique<RipgrepDefaultFilter>();
  }
  return std::make_unique<NoFilter>();
}

}  // namespace pellum
