// Named file types defined by globs on file names, a selection of them, and the compiled matcher that tells
// whether a path's file name belongs to a selected type.
//
//   FileTypeBuilder builder;
//   builder.add_default_types();
//   builder.include("all");
//   auto matcher = builder.build();                  // tl::expected<FileTypeMatcher, IgnoreError>
//   matcher->is_included("src/main.rs");             // true; "image.png" is false
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "glob_set.h"
#include "ignore_error.h"

namespace ignore {

struct FileTypeDefinition {
  std::string name;
  std::vector<std::string> globs;  // in the order added; a glob added twice stands twice

  friend bool operator==(const FileTypeDefinition&, const FileTypeDefinition&) = default;
};

enum class SelectionKind { Include, Exclude };

struct TypeSelection {
  SelectionKind kind;
  std::string name;
  std::optional<FileTypeDefinition> definition;  // set only in a matcher: the definition `name` denoted
};

class FileTypeMatcher {
 public:
  // Which selection, and which glob of its definition, contributed a compiled glob.
  struct GlobOrigin {
    std::size_t selection;
    std::size_t glob;
  };

  // Whether the path's file name (its last ordinary component; "/" and "\" both separate) is claimed by an
  // included type: the selection of the highest-numbered matching glob decides. False when nothing matches or
  // the path has no file name. Safe to call from many threads at once; allocates nothing unless the file name
  // is not valid UTF-8.
  bool is_included(std::string_view path) const;

  const std::vector<TypeSelection>& selections() const { return selections_; }
  const std::vector<GlobOrigin>& glob_to_selection() const { return glob_to_selection_; }
  const GlobSet& glob_set() const { return glob_set_; }

 private:
  friend class FileTypeBuilder;
  FileTypeMatcher() = default;

  std::vector<TypeSelection> selections_;
  std::vector<GlobOrigin> glob_to_selection_;  // entry i describes glob i of glob_set_
  GlobSet glob_set_;
};

class FileTypeBuilder {
 public:
  FileTypeBuilder() = default;

  // Adds one glob to the named type, creating it on first use. A name is refused (InvalidDefinition, nothing
  // changes) when it is "all" or holds a character that is neither alphabetic nor numeric; the empty name is
  // accepted. The glob is examined only by build().
  tl::expected<void, IgnoreError> add_glob(std::string_view name, std::string_view glob);

  // Adds every type of the built-in table. The table is fixed and valid: a failure ends the process.
  void add_default_types();

  // Selects a type by name; "all" selects every type defined so far.
  void include(std::string_view name);
  void exclude(std::string_view name);

  // Compiles the globs of every selection, in selection order, into one matcher. UnrecognizedFileType for a
  // selected name without a definition, Glob for a glob that does not compile. The builder is left unchanged.
  tl::expected<FileTypeMatcher, IgnoreError> build() const;

  const std::unordered_map<std::string, FileTypeDefinition>& types() const { return type_map_; }
  const std::vector<TypeSelection>& selections() const { return selections_; }

 private:
  void select(SelectionKind kind, std::string_view name);

  std::unordered_map<std::string, FileTypeDefinition> type_map_;
  std::vector<TypeSelection> selections_;
};

}  // namespace ignore
