// The built-in file types: rows of one or two type names sharing a list of globs on file names, in the
// order the table gives them. The data is generated (default_types.cpp); see crates/ignore/scripts.
//
//   for (const auto& row : DEFAULT_FILE_TYPES)
//     for (auto name : row.names) for (auto glob : row.globs) builder.add_glob(name, glob);
#pragma once

#include <span>
#include <string_view>

namespace ignore {

struct DefaultFileType {
  std::span<const std::string_view> names;
  std::span<const std::string_view> globs;
};

extern const std::span<const DefaultFileType> DEFAULT_FILE_TYPES;

}  // namespace ignore
