// An in-memory Windows machine for the launcher's decisions: drive-letter paths, directories listed in the
// order their entries were made, symbolic links and junctions (which Wine cannot make), entries that cannot
// be read, listings that cannot be opened, and an environment with a profile folder.
//
//   FakeFileSystem fs;
//   fs.add_dir("C:\\w\\.vscode");
//   fs.add_junction("C:\\w\\.tovel", "C:\\elsewhere");
//   FakeEnvironment env({{"TEMP", "C:\\t"}}, "C:\\Users\\u");
//
// The decisions tested against it guard what a command may write, so the FileSystem calls read a path the way
// Win32 does wherever that differs from POSIX: the text ends at its first NUL; a plain path loses its "." and
// ".." components by the text alone, before any name is looked up (a ".." never leads back out of a link, nor
// above the root), and its last name loses trailing dots and spaces unless a separator follows; a verbatim
// ("\\?\") path is taken literally, and a "." or ".." in it names nothing. Names compare without ASCII case,
// as NTFS compares them by default, and are reported in the case they were made with. Link targets are read
// by the same rules, a relative one from the link's folder.
//
// The add_* calls describe the machine: their names are taken as written (a trailing dot or space stays), and
// a name that exists in another case is the existing entry.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "win32/host.h"

namespace sandbox::testing {

class FakeFileSystem : public FileSystem {
 public:
  enum class Kind { kFile, kDir, kSymlink, kJunction, kOtherReparse };

  // What relative paths are resolved against.
  static constexpr std::string_view kCurrentDir = "C:\\cwd";

  FakeFileSystem();

  // Parents are made as needed.
  void add_dir(const std::string& path);
  void add_file(const std::string& path, std::string content = "");
  void add_symlink(const std::string& path, const std::string& target, bool to_directory);
  void add_junction(const std::string& path, const std::string& target);
  // A reparse point whose tag has no name-surrogate bit (a cloud placeholder, say): a plain entry otherwise.
  void add_other_reparse_file(const std::string& path, std::string content = "");
  // The entry's metadata cannot be read, and listings skip it.
  void make_unreadable(const std::string& path);
  // Listing the directory fails.
  void make_unlistable(const std::string& path);
  // A share "\\server\name" that exposes the root of `drive` ("C:"): paths through it ("\\server\name\x",
  // "\\?\UNC\server\name\x", "\\.\UNC\server\name\x") reach that drive's entries, and canonicalize names them
  // as the redirector does, "\\?\UNC\server\name\x".
  void add_share(const std::string& unc_root, const std::string& drive);
  // A drive letter ("Z:") mapped onto a share made by add_share: its paths reach the share's entries, and
  // canonicalize names them by the share.
  void map_drive(const std::string& drive, const std::string& unc_root);
  // Every write, append and directory creation fails from now on.
  void fail_writes() { fail_writes_ = true; }

  bool exists(const std::string& path) { return resolve(path, true).has_value(); }
  std::string content(const std::string& path);
  // Every append_file call in order, with the bytes of that one call.
  const std::vector<std::pair<std::string, std::string>>& appends() const { return appends_; }
  // Number of FileSystem calls made so far, and of replace_file calls among them.
  int calls() const { return calls_; }
  int replaces() const { return replaces_; }

  std::optional<EntryInfo> metadata(const std::string& path, bool follow_links) override;
  common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) override;
  common::Result<std::string> read_file(const std::string& path) override;
  common::Result<std::string> read_file_head(const std::string& path, std::size_t max_bytes) override;
  common::Result<std::string> canonicalize(const std::string& path) override;
  common::Status create_dir_all(const std::string& path) override;
  common::Status write_file(const std::string& path, std::string_view bytes) override;
  common::Status append_file(const std::string& path, std::string_view bytes) override;
  // Writes in place (no rename to fake): only the content and the count of replacements matter here.
  common::Status replace_file(const std::string& path, std::string_view bytes) override;
  common::Status remove_file(const std::string& path) override;
  common::Status remove_link(const std::string& path) override;

 private:
  struct Node {
    Kind kind = Kind::kDir;
    std::string name;     // as it was made; the map's key ignores case
    std::string data;     // file content
    std::string target;   // link target
    bool link_to_directory = false;
    bool unreadable = false;
    bool unlistable = false;
    std::vector<std::string> children;  // names in listing order
  };

  // The key ("C:\a\b", each name as it was made) of the entry that `path` names, following links on the way
  // (and at the end when follow_last); none when some component is missing.
  std::optional<std::string> resolve(const std::string& path, bool follow_last);
  // A path as Win32 reads it, a share or mapped drive taken to the drive it exposes.
  struct ReadPath {
    std::string drive;               // "C:"
    std::vector<std::string> names;  // below its root
    std::string share;               // the share the path went through ("\\server\name"), if any
  };
  std::optional<ReadPath> read(std::string_view path);
  std::optional<std::string> walk(std::string drive, const std::vector<std::string>& names, bool follow_last);
  Node* find(const std::string& key);
  // The entry that `path` names, for the test's own setup: a missing one is the test's mistake.
  Node& existing(const std::string& path, bool follow_last);
  // The key of the entry `name` in the directory `parent`, made when missing.
  std::string add_child(const std::string& parent, const std::string& name, Kind kind);
  Node& make(const std::string& path, Kind kind);
  // Makes what a FileSystem call names (and for a directory, its missing parents) where the system would.
  common::Result<std::string> new_entry(const std::string& path, Kind kind);
  common::Result<Node*> file_to_write(const std::string& path);
  EntryInfo info_of(const Node& node) const;

  std::map<std::string, Node> nodes_;  // by key in upper case
  struct Share {
    std::string drive;  // what it exposes ("C:")
    std::string root;   // "\\server\name" as add_share was given it
  };
  std::map<std::string, Share> shares_;        // by "SERVER\NAME"
  std::map<std::string, std::string> mapped_;  // "Z:" -> the key of its share
  std::vector<std::pair<std::string, std::string>> appends_;
  bool fail_writes_ = false;
  int calls_ = 0;
  int replaces_ = 0;
};

class FakeEnvironment : public Environment {
 public:
  FakeEnvironment(std::vector<std::pair<std::string, std::string>> vars = {},
                  std::optional<std::string> profile = "C:\\Users\\u")
      : vars_(std::move(vars)), profile_(std::move(profile)) {}

  void set(const std::string& name, const std::string& value);
  std::optional<std::string> get(const std::string& name) override;
  bool present(const std::string& name) override;
  std::vector<std::string> entries() override;
  std::optional<std::string> profile_folder() override { return profile_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
  std::optional<std::string> profile_;
};

// A Host over a fake file system and environment, capturing standard error.
struct FakeHost {
  FakeFileSystem fs;
  FakeEnvironment env;
  std::ostringstream err;
  Host host{fs, env, err};

  explicit FakeHost(FakeEnvironment e = FakeEnvironment()) : env(std::move(e)) {}
};

}  // namespace sandbox::testing
