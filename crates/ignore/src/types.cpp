/*
 * Builds named file types from globs, records include and exclude selections, and compiles them
 * into one matcher. add_glob and add_default_types fill type_map_, while include and exclude
 * append to selections_; "all" expands over the types defined at that moment, so call order
 * matters. build walks the selections in order, compiles each definition's globs into one GlobSet,
 * and records in glob_to_selection_ which selection and glob produced each compiled glob.
 * is_included matches the file name and lets the selection of the highest matching glob index
 * decide, so a later selection overrides an earlier one.
 */
#include "types.h"

#include <cstdio>
#include <cstdlib>

#include "default_types.h"
#include "utf8.h"
#include "type_name_chars.h"
#include "windows_path.h"

namespace ignore {
namespace {

// The exit code of a process that stops on a broken internal invariant.
constexpr int kInvariantExitCode = 101;

// The empty name passes because the loop never runs, and any byte that is not well-formed UTF-8
// refuses the name.
bool is_valid_type_name(std::string_view name) {
  if (name == "all") return false;  // "all" means every type when selecting, so no type may carry it
  for (std::size_t i = 0; i < name.size();) {
    const common::Utf8Step step = common::decode_utf8(name, i);
    if (!step.valid || !is_type_name_char(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kInvariantExitCode);
}

}  // namespace

tl::expected<void, IgnoreError> FileTypeBuilder::add_glob(std::string_view name, std::string_view glob) {
  if (!is_valid_type_name(name)) return tl::unexpected(IgnoreError(IgnoreError::InvalidDefinition{}));
  // The definition is created only on the first use of a name, and its name is set only then;
  // later globs are appended, duplicates included.
  auto [it, created] = type_map_.try_emplace(std::string(name));
  if (created) it->second.name = std::string(name);
  it->second.globs.emplace_back(glob);
  return {};
}

void FileTypeBuilder::add_default_types() {
  for (const DefaultFileType& row : DEFAULT_FILE_TYPES) {
    for (std::string_view name : row.names) {
      for (std::string_view glob : row.globs) {
        // A row may list several names, and every name receives every glob of the row.
        if (auto added = add_glob(name, glob); !added) {
          stop("adding a default type should never fail: " + added.error().debug());
        }
      }
    }
  }
}

void FileTypeBuilder::select(SelectionKind kind, std::string_view name) {
  // "all" becomes one selection per type already in type_map_, in the map's unspecified order.
  // Other names go unchecked here; an unknown one fails only in build().
  if (name == "all") {
    for (const auto& [type_name, definition] : type_map_) selections_.push_back({kind, type_name, std::nullopt});
  } else {
    selections_.push_back({kind, std::string(name), std::nullopt});
  }
}

void FileTypeBuilder::include(std::string_view name) { select(SelectionKind::Include, name); }
void FileTypeBuilder::exclude(std::string_view name) { select(SelectionKind::Exclude, name); }

tl::expected<FileTypeMatcher, IgnoreError> FileTypeBuilder::build() const {
  FileTypeMatcher matcher;
  std::vector<Glob> globs;
  // Compiled glob indices follow selection order, then definition order. For example, selections
  // [Include rust, Exclude rust] with one glob each give globs 0 and 1, with origins {0,0} and
  // {1,0}.
  for (std::size_t s = 0; s < selections_.size(); ++s) {
    const TypeSelection& selection = selections_[s];
    const auto it = type_map_.find(selection.name);
    if (it == type_map_.end()) {
      return tl::unexpected(IgnoreError(IgnoreError::UnrecognizedFileType{selection.name}));
    }
    const FileTypeDefinition& definition = it->second;
    for (std::size_t g = 0; g < definition.globs.size(); ++g) {
      auto glob = Glob::compile(definition.globs[g]);
      if (!glob) return tl::unexpected(IgnoreError(IgnoreError::Glob{definition.globs[g], std::move(glob.error())}));
      globs.push_back(std::move(*glob));
      matcher.glob_to_selection_.push_back({s, g});
    }
    // The selection keeps a copy of its definition, so the matcher holds what the name denoted at
    // build time.
    matcher.selections_.push_back({selection.kind, selection.name, definition});
  }
  matcher.glob_set_ = GlobSet(std::move(globs));
  return matcher;
}

bool FileTypeMatcher::is_included(std::string_view path) const {
  // With nothing selected, every path is refused before its name is extracted.
  if (glob_set_.empty()) return false;
  const auto name = path_file_name(path);
  if (!name) return false;
  // A backslash separates in every form of path, so the name holds none; only ill-formed text needs a new
  // candidate.
  std::string lossy;
  std::string_view candidate = *name;
  if (!common::is_valid_utf8(candidate)) {
    lossy = common::utf8_lossy(candidate);
    candidate = lossy;
  }
  // In the example above, "main.rs" matches globs 0 and 1. The highest is 1, and selection 1 is
  // Exclude, so the result is false.
  const auto glob = glob_set_.highest_match(candidate);
  if (!glob) return false;
  return selections_[glob_to_selection_[*glob].selection].kind == SelectionKind::Include;
}

}  // namespace ignore
