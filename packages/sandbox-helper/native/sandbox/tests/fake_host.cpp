/*
 * Keeps the fake machine as a map from upper-cased keys such as "C:\A\B" to nodes that keep each
 * name in the case it was made, with each directory listing its children's names in the order they
 * were added. Every FileSystem call goes resolve, then read, then walk: read turns the text into a
 * drive and names by Win32's rules, taking share and mapped-drive paths to the drive they expose,
 * and walk looks each name up, restarting at a link's target. Setup calls go through setup_path
 * and make instead, which keep names as written and never follow links. Writes that find nothing
 * go through new_entry, which makes entries only below the deepest folder the system would reach,
 * and each FileSystem call adds one to calls_.
 */
#include "fake_host.h"

#include <deque>
#include <stdexcept>

#include "unicode.h"
#include "utf8.h"
#include "win32/path_rules.h"

namespace sandbox::testing {
namespace {

// A drive path: the drive ("C:") and the names below its root.
struct Split {
  // Upper-case letter and colon, as drive_and_rest makes it: "C:".
  std::string drive;
  std::vector<std::string> parts;
};

// The components of `text`, empty ones included.
std::vector<std::string> components(std::string_view text, bool backslash_only) {
  // Starts with one empty name, so "" gives {""}, "a\\" gives {"a", ""} and "\\a" gives {"", "a"};
  // callers use that trailing empty name to spot a final separator.
  std::vector<std::string> out(1);
  for (char c : text) {
    // A verbatim path splits only at backslashes, so a "/" in it stays part of a name.
    if (c == '\\' || (!backslash_only && is_path_separator(c))) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The drive and the text below its root of a drive path, plain or verbatim; a plain relative path is taken
// against the fake current directory. Nothing else exists here.
std::optional<std::pair<std::string, std::string>> drive_and_rest(std::string_view path, bool verbatim) {
  std::string relative;
  // Only text starting with neither a separator nor "X:" is relative: "x\\y" becomes
  // "C:\\cwd\\x\\y", and path then views `relative`, which lives until the function returns.
  if (!verbatim && !path.empty() && !is_path_separator(path[0]) && (path.size() < 2 || path[1] != ':')) {
    relative = std::string(FakeFileSystem::kCurrentDir) + "\\" + std::string(path);
    path = relative;
  }
  // "C:foo", an empty path and anything shorter than "X:" plus a separator name nothing.
  if (path.size() < 3 || !common::is_windows_drive_letter(path[0]) || path[1] != ':') return std::nullopt;
  if (verbatim ? path[2] != '\\' : !is_path_separator(path[2])) return std::nullopt;
  // The letter is upper-cased so keys and share lookups match whatever case the caller wrote:
  // "c:/a/b" gives {"C:", "a/b"}.
  return std::pair{common::to_upper_ascii(path.substr(0, 1)) + ":", std::string(path.substr(3))};
}

// A path as Win32 reads it before any name is looked up.
std::optional<Split> read_path(std::string_view path) {
  // The system takes NUL-terminated UTF-16 text: nothing after the first NUL reaches it.
  path = path.substr(0, path.find('\0'));
  const bool verbatim = path.starts_with(kVerbatimPrefix);
  if (verbatim) path.remove_prefix(kVerbatimPrefix.size());
  auto root = drive_and_rest(path, verbatim);
  if (!root) return std::nullopt;
  auto& [drive, rest] = *root;
  std::vector<std::string> names = components(rest, /*backslash_only=*/verbatim);
  // components always returns at least one name, so back() is safe; a rest of "" leaves no names
  // at all.
  if (names.back().empty()) names.pop_back();           // a final separator
  if (verbatim) return Split{drive, std::move(names)};  // "", "." and ".." stay, and name nothing

  // GetFullPathNameW: "." and ".." go by the text alone, so a ".." never passes through a link; a name that
  // ends in one dot loses it; then the last name loses its trailing dots and spaces, unless a separator
  // follows it.
  Split out{drive, {}};
  // Trace for "C:\\a\\..\\b.\\c. ": names {"a", "..", "b.", "c. "} become {"b", "c. "} here, and
  // the trim below leaves {"b", "c"}; "x.." keeps both dots since it ends in two.
  for (std::string& name : names) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." above the root is dropped, so "C:\\..\\x" names "C:\\x".
      if (!out.parts.empty()) out.parts.pop_back();
      continue;
    }
    if (name.ends_with('.') && !name.ends_with("..")) name.pop_back();
    out.parts.push_back(std::move(name));
  }
  // Checked on the text, because the final empty component was already popped from names.
  const bool separator_follows = !rest.empty() && is_path_separator(rest.back());
  if (!out.parts.empty() && !separator_follows) {
    std::string& last = out.parts.back();
    // For a name of only dots and spaces find_last_not_of gives npos, and npos + 1 wraps to 0,
    // erasing the whole name.
    last.erase(last.find_last_not_of(". ") + 1);
    // A last name such as ". ." that trims to nothing leaves the folder above it as the entry
    // named.
    if (last.empty()) out.parts.pop_back();
  }
  return out;
}

// A path given to the add_* calls: names as written, as a verbatim path would take them.
Split setup_path(std::string_view path) {
  const bool verbatim = path.starts_with(kVerbatimPrefix);
  if (verbatim) path.remove_prefix(kVerbatimPrefix.size());
  // The verbatim prefix is dropped and the rest read as a plain drive path, so a relative setup
  // path also lands under kCurrentDir.
  auto root = drive_and_rest(path, /*verbatim=*/false);
  // Setup paths that are not drive paths or carry a NUL throw, rather than quietly naming some
  // other entry.
  if (!root || path.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("fake paths are drive paths without NUL: " + std::string(path));
  }
  Split out{root->first, {}};
  // Both separators split here and empty names from doubled or trailing separators are skipped,
  // but trailing dots and spaces are kept.
  for (std::string& name : components(root->second, /*backslash_only=*/false)) {
    if (name == "." || name == "..") throw std::invalid_argument("fake paths name each entry: " + std::string(path));
    if (!name.empty()) out.parts.push_back(std::move(name));
  }
  return out;
}

// "server\name" as a key: separators made one kind, letters upper case.
std::string share_key(std::string_view server_and_name) {
  std::string key;
  // "srv/Share" becomes "SRV\\SHARE", so read's lookups match add_share whatever case or separator
  // either used.
  for (char c : server_and_name) key.push_back(is_path_separator(c) ? '\\' : common::to_upper_ascii(c));
  return key;
}

// A name no entry can have: only a verbatim path passes one on.
bool unnameable(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Root keys already end in a backslash, so a child of "C:\\" is "C:\\a", not "C:\\\\a".
std::string child_key(const std::string& parent, const std::string& name) {
  return parent.ends_with('\\') ? parent + name : parent + "\\" + name;
}

// ("C:", {"a", "b"}) gives "C:\\a\\b"; no names gives the root key "C:\\".
std::string key_of(const std::string& drive, const std::vector<std::string>& parts) {
  std::string key = drive + "\\";
  for (const std::string& part : parts) key = child_key(key, part);
  return key;
}

// "C:\\a\\b" gives {"C:\\a", "b"}; "C:\\a" gives {"C:\\", "a"}, since a two-character parent is a
// bare drive that needs its root separator back.
std::pair<std::string, std::string> parent_and_name(const std::string& key) {
  size_t cut = key.find_last_of('\\');
  std::string parent = key.substr(0, cut);
  if (parent.size() == 2) parent += "\\";
  return {parent, key.substr(cut + 1)};
}

// Each error carries the system's own message and error code, so callers that report or match them
// see what a real machine gives.
common::Error not_found() { return common::Error("The system cannot find the file specified. (os error 2)"); }
common::Error path_not_found() { return common::Error("The system cannot find the path specified. (os error 3)"); }
common::Error access_denied() { return common::Error("Access is denied. (os error 5)"); }
common::Error invalid_name() {
  return common::Error("The filename, directory name, or volume label syntax is incorrect. (os error 123)");
}

}  // namespace

// Only C: and D: get roots: make throws for any other drive, and walk finds nothing on one.
FakeFileSystem::FakeFileSystem() {
  for (const char* root : {"C:\\", "D:\\"}) nodes_[common::to_upper_ascii(root)] = Node{};
}

// Every lookup upper-cases the key, so "c:\\A" and "C:\\a" find one node; std::map keeps node
// addresses stable until that node is erased.
FakeFileSystem::Node* FakeFileSystem::find(const std::string& key) {
  auto it = nodes_.find(common::to_upper_ascii(key));
  return it == nodes_.end() ? nullptr : &it->second;
}

FakeFileSystem::Node& FakeFileSystem::existing(const std::string& path, bool follow_last) {
  auto key = resolve(path, follow_last);
  if (!key) throw std::invalid_argument("no such fake entry: " + path);
  return *find(*key);
}

// Truncating at the first NUL before parsing keeps text after it from choosing a different prefix
// kind.
std::optional<FakeFileSystem::ReadPath> FakeFileSystem::read(std::string_view path) {
  path = path.substr(0, path.find('\0'));
  common::WindowsPath p = common::parse_windows_path(path);
  std::string_view server_and_name;  // "server\name" of a share path
  std::string_view rest = p.rest;
  if (p.kind == common::WindowsPrefixKind::kUnc) {
    // A UNC prefix is "\\\\server\\name", so dropping two characters leaves "server\\name".
    server_and_name = p.prefix.substr(2);
  } else if (p.kind == common::WindowsPrefixKind::kVerbatimUnc) {
    // The verbatim prefix and "UNC\\", four characters, come before the server.
    server_and_name = p.prefix.substr(kVerbatimPrefix.size() + 4);
  } else if (p.kind == common::WindowsPrefixKind::kDevice &&
             common::equals_ascii_ignoring_case(p.prefix, "\\\\.\\UNC")) {
    // "\\.\UNC\server\name\x": the device path of the redirector, its first two names the share's.
    size_t server_end = rest.find_first_of("\\/");
    // With no separator after the server, the whole rest is taken as server and name and nothing
    // remains below it.
    size_t name_end = server_end == std::string_view::npos ? server_end : rest.find_first_of("\\/", server_end + 1);
    server_and_name = rest.substr(0, name_end);
    rest = name_end == std::string_view::npos ? std::string_view() : rest.substr(name_end + 1);
  }
  // A six-character device prefix ending in a colon, such as "\\\\.\\C:", is a drive; substr(4)
  // keeps "C:".
  if (p.kind == common::WindowsPrefixKind::kDevice && p.prefix.size() == 6 && p.prefix[5] == ':') {
    // "\\.\C:\x": the device path of a drive, read as a plain path is.
    auto s = read_path(std::string(p.prefix.substr(4)) + "\\" + std::string(rest));
    if (!s) return std::nullopt;
    return ReadPath{s->drive, std::move(s->parts), {}};
  }
  if (!server_and_name.empty()) {
    auto share = shares_.find(share_key(server_and_name));
    // An unknown share reads as nothing, so callers see the same result as for a missing name.
    if (share == shares_.end()) return std::nullopt;
    const bool verbatim = p.kind == common::WindowsPrefixKind::kVerbatimUnc;
    // Keeping the verbatim prefix means "\\\\?\\UNC\\..." paths keep "." and ".." literally, while
    // plain and device share paths are normalized.
    auto s = read_path((verbatim ? std::string(kVerbatimPrefix) : std::string()) + share->second.drive + "\\" +
                       std::string(rest));
    if (!s) return std::nullopt;
    return ReadPath{s->drive, std::move(s->parts), share->second.root};
  }
  auto s = read_path(path);
  if (!s) return std::nullopt;
  if (auto mapped = mapped_.find(s->drive); mapped != mapped_.end()) {
    // The mapped drive's names were already normalized as its own; at() requires add_share to have
    // made the share before map_drive named it.
    const Share& share = shares_.at(mapped->second);
    return ReadPath{share.drive, std::move(s->parts), share.root};
  }
  return ReadPath{s->drive, std::move(s->parts), {}};
}

void FakeFileSystem::add_share(const std::string& unc_root, const std::string& drive) {
  shares_[share_key(std::string_view(unc_root).substr(2))] = Share{common::to_upper_ascii(drive), unc_root};
}

void FakeFileSystem::map_drive(const std::string& drive, const std::string& unc_root) {
  mapped_[common::to_upper_ascii(drive)] = share_key(std::string_view(unc_root).substr(2));
}

std::optional<std::string> FakeFileSystem::resolve(const std::string& path, bool follow_last) {
  auto s = read(path);
  if (!s) return std::nullopt;
  return walk(s->drive, s->names, follow_last);
}

std::optional<std::string> FakeFileSystem::walk(std::string drive, const std::vector<std::string>& names,
                                                bool follow_last) {
  // A drive with no root node names nothing.
  if (find(drive + "\\") == nullptr) return std::nullopt;
  std::vector<std::string> cur;  // the names as they were made
  std::deque<std::string> pending(names.begin(), names.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    // Only verbatim paths can pass "", "." or "..", and they name no entry.
    if (unnameable(part)) return std::nullopt;
    Node* node = find(child_key(key_of(drive, cur), part));
    if (node == nullptr) return std::nullopt;
    bool is_link = node->kind == Kind::kSymlink || node->kind == Kind::kJunction;
    // cur keeps the stored name, not the name asked for, so the returned key has the case the
    // entry was made with.
    if (!is_link || (pending.empty() && !follow_last)) {
      cur.push_back(node->name);
      continue;
    }
    // More than 40 link hops counts as missing, which ends loops of links that lead to each other.
    if (++hops > 40) return std::nullopt;
    // A relative target starts from the link's folder; the target is read as any other path.
    auto target = read_path(join_path(key_of(drive, cur), node->target));
    if (!target || find(target->drive + "\\") == nullptr) return std::nullopt;
    drive = target->drive;
    cur.clear();
    // The walk restarts at the target's root with its names ahead of what was left: for
    // "C:\\w\\j\\x" with j a junction to "C:\\elsewhere", {x} becomes {elsewhere, x} and the key
    // is "C:\\elsewhere\\x".
    pending.insert(pending.begin(), target->parts.begin(), target->parts.end());
  }
  return key_of(drive, cur);
}

std::string FakeFileSystem::add_child(const std::string& parent, const std::string& name, Kind kind) {
  std::string key = child_key(parent, name);
  // A case-insensitive match keeps the existing entry, its name's case and its kind, so re-adding
  // never lists a name twice.
  if (Node* node = find(key)) return child_key(parent, node->name);
  nodes_[common::to_upper_ascii(key)] = Node{.kind = kind, .name = name};
  // parent must already be a node; callers build keys from the root down.
  find(parent)->children.push_back(name);
  return key;
}

FakeFileSystem::Node& FakeFileSystem::make(const std::string& path, Kind kind) {
  Split s = setup_path(path);
  std::string key = s.drive + "\\";
  if (find(key) == nullptr) throw std::invalid_argument("the fake has drives C: and D: only: " + path);
  // Parents are matched by name only, never followed as links, and missing ones become
  // directories.
  for (const std::string& part : s.parts) key = add_child(key, part, Kind::kDir);
  Node& node = *find(key);
  // The last node takes `kind` even if it existed already, so add_file over an existing directory
  // makes it a file.
  node.kind = kind;
  return node;
}

common::Result<std::string> FakeFileSystem::new_entry(const std::string& path, Kind kind) {
  auto s = read_path(path);
  // The root itself, or text that is no drive path, cannot be made: error 123.
  if (!s || s->parts.empty()) return common::fail(invalid_name());
  // The missing names are made below the deepest folder that exists, reached through links as the system
  // reaches it.
  size_t have = s->parts.size();
  std::optional<std::string> key;
  // Shortens the prefix one name at a time until walk reaches something; at zero names it checks
  // the drive root, and a missing root gives error 3.
  while (!(key = walk(s->drive, std::vector(s->parts.begin(), s->parts.begin() + have), /*follow_last=*/true))) {
    if (have == 0) return common::fail(path_not_found());
    --have;
  }
  // Only directories get missing parents: for "C:\\a\\b\\f" with only "C:\\a" present, a file
  // fails with error 3 while a directory makes b and f.
  if (kind != Kind::kDir && have + 1 < s->parts.size()) return common::fail(path_not_found());
  for (size_t i = have; i < s->parts.size(); ++i) {
    Node* parent = find(*key);
    // The deepest entry reached may be a file, or a link walk followed to one; nothing can be made
    // below it.
    if (parent->kind != Kind::kDir) return common::fail(path_not_found());
    const std::string& name = s->parts[i];
    if (unnameable(name)) return common::fail(invalid_name());
    // An entry there already is a link that leads nowhere: the system would not make a second one.
    if (find(child_key(*key, name)) != nullptr) return common::fail(path_not_found());
    key = add_child(*key, name, i + 1 == s->parts.size() ? kind : Kind::kDir);
  }
  return *key;
}

common::Result<FakeFileSystem::Node*> FakeFileSystem::file_to_write(const std::string& path) {
  // Following the last name means a write through a link changes the content of the link's target.
  auto key = resolve(path, true);
  if (!key) {
    auto made = new_entry(path, Kind::kFile);
    if (!made) return common::fail(std::move(made.error()));
    key = std::move(*made);
  }
  Node* node = find(*key);
  if (node->kind == Kind::kDir) return common::fail(access_denied());
  return node;
}

void FakeFileSystem::add_dir(const std::string& path) { make(path, Kind::kDir); }

void FakeFileSystem::add_file(const std::string& path, std::string content) {
  make(path, Kind::kFile).data = std::move(content);
}

void FakeFileSystem::add_symlink(const std::string& path, const std::string& target, bool to_directory) {
  Node& node = make(path, Kind::kSymlink);
  node.target = target;
  node.link_to_directory = to_directory;
}

void FakeFileSystem::add_junction(const std::string& path, const std::string& target) {
  Node& node = make(path, Kind::kJunction);
  node.target = target;
  node.link_to_directory = true;
}

void FakeFileSystem::add_other_reparse_file(const std::string& path, std::string content) {
  make(path, Kind::kOtherReparse).data = std::move(content);
}

// Marks the entry itself without following a final link, while make_unlistable and content follow
// it.
void FakeFileSystem::make_unreadable(const std::string& path) { existing(path, false).unreadable = true; }

void FakeFileSystem::make_unlistable(const std::string& path) { existing(path, true).unlistable = true; }

std::string FakeFileSystem::content(const std::string& path) { return existing(path, true).data; }

// Only links and other reparse points set is_reparse_point; a symlink is a directory only when
// made as one, and a junction always is.
EntryInfo FakeFileSystem::info_of(const Node& node) const {
  EntryInfo info;
  switch (node.kind) {
    case Kind::kDir:
      info.is_directory = true;
      break;
    case Kind::kFile:
      break;
    case Kind::kSymlink:
      info.is_directory = node.link_to_directory;
      info.is_reparse_point = true;
      info.reparse_tag = kReparseTagSymlink;
      break;
    case Kind::kJunction:
      info.is_directory = true;
      info.is_reparse_point = true;
      info.reparse_tag = kReparseTagMountPoint;
      break;
    case Kind::kOtherReparse:
      info.is_reparse_point = true;
      info.reparse_tag = 0x9000001A;  // a cloud-files placeholder: no name-surrogate bit
      break;
  }
  return info;
}

std::optional<EntryInfo> FakeFileSystem::metadata(const std::string& path, bool follow_links) {
  ++calls_;
  auto key = resolve(path, follow_links);
  if (!key) return std::nullopt;
  Node* node = find(*key);
  // An unreadable entry looks exactly like a missing one here.
  if (node->unreadable) return std::nullopt;
  return info_of(*node);
}

common::Status FakeFileSystem::list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) {
  ++calls_;
  auto key = resolve(path, true);
  Node* node = key ? find(*key) : nullptr;
  if (node == nullptr) return common::fail(not_found());
  // A file or unlistable directory gives error 267, while a missing one gave error 2 above.
  if (node->kind != Kind::kDir || node->unlistable) return common::fail("The directory name is invalid. (os error 267)");
  std::vector<std::string> names = node->children;  // the visitor may not change the listing under us
  for (const std::string& name : names) {
    const Node& child = *find(child_key(*key, name));
    // Unreadable children are skipped; a visitor returning false stops the listing early, still
    // with success.
    if (child.unreadable) continue;
    if (!visit(DirEntry{name, common::is_valid_utf8(name), info_of(child)})) break;
  }
  return {};
}

common::Result<std::string> FakeFileSystem::read_file(const std::string& path) {
  ++calls_;
  auto key = resolve(path, true);
  Node* node = key ? find(*key) : nullptr;
  // An unreadable file reads as missing, error 2, and a directory as access denied, error 5.
  if (node == nullptr || node->unreadable) return common::fail(not_found());
  if (node->kind == Kind::kDir) return common::fail(access_denied());
  return node->data;
}

common::Result<std::string> FakeFileSystem::read_file_head(const std::string& path, std::size_t max_bytes) {
  // Counts once, through read_file; a max_bytes of 0 gives an empty string on success.
  auto bytes = read_file(path);
  if (bytes && bytes->size() > max_bytes) bytes->resize(max_bytes);
  return bytes;
}

common::Result<std::string> FakeFileSystem::canonicalize(const std::string& path) {
  ++calls_;
  auto key = resolve(path, true);
  if (!key) return common::fail(not_found());
  // What was reached through a share is named by the share, whatever drive exposes it.
  if (auto s = read(path); s && !s->share.empty()) {
    // Share "\\\\srv\\s" over C: with key "C:\\a\\b" gives "\\\\?\\UNC\\srv\\s\\a\\b": substr(2)
    // drops the share's leading backslashes and the key's "C:".
    return std::string(kVerbatimPrefix) + "UNC\\" + s->share.substr(2) + key->substr(2);
  }
  return std::string(kVerbatimPrefix) + *key;
}

common::Status FakeFileSystem::create_dir_all(const std::string& path) {
  ++calls_;
  if (fail_writes_) return common::fail(access_denied());
  // An existing directory, even one reached through a link, is success; any other kind there gives
  // error 183.
  if (auto key = resolve(path, true)) {
    if (find(*key)->kind == Kind::kDir) return {};
    return common::fail("Cannot create a file when that file already exists. (os error 183)");
  }
  auto made = new_entry(path, Kind::kDir);
  if (!made) return common::fail(std::move(made.error()));
  return {};
}

common::Status FakeFileSystem::write_file(const std::string& path, std::string_view bytes) {
  ++calls_;
  if (fail_writes_) return common::fail(access_denied());
  auto node = file_to_write(path);
  if (!node) return common::fail(std::move(node.error()));
  (*node)->data = bytes;
  return {};
}

common::Status FakeFileSystem::replace_file(const std::string& path, std::string_view bytes) {
  // A replace therefore counts once in replaces_ and once in calls_, through write_file.
  ++replaces_;
  return write_file(path, bytes);
}

common::Status FakeFileSystem::append_file(const std::string& path, std::string_view bytes) {
  ++calls_;
  // Recorded before the failure check, so appends() also lists appends that fail_writes refused.
  appends_.emplace_back(path, std::string(bytes));
  if (fail_writes_) return common::fail(access_denied());
  auto node = file_to_write(path);
  if (!node) return common::fail(std::move(node.error()));
  (*node)->data.append(bytes);
  return {};
}

common::Status FakeFileSystem::remove_file(const std::string& path) {
  ++calls_;
  if (fail_writes_) return common::fail(access_denied());
  // The last name is not followed, so a link is removed itself, not its target; only a directory
  // is refused.
  auto key = resolve(path, false);
  if (!key) return common::fail(not_found());
  if (find(*key)->kind == Kind::kDir) return common::fail(access_denied());
  // The key ends in the stored name, the same text the parent's children hold, so the listing
  // entry goes too.
  auto [parent, name] = parent_and_name(*key);
  std::erase(find(parent)->children, name);
  nodes_.erase(common::to_upper_ascii(*key));
  return {};
}

common::Status FakeFileSystem::remove_link(const std::string& path) {
  ++calls_;
  if (fail_writes_) return common::fail(access_denied());
  auto key = resolve(path, false);
  if (!key) return common::fail(not_found());
  Kind kind = find(*key)->kind;
  if (kind != Kind::kSymlink && kind != Kind::kJunction) return common::fail(common::Error("not a link"));
  auto [parent, name] = parent_and_name(*key);
  std::erase(find(parent)->children, name);
  nodes_.erase(common::to_upper_ascii(*key));
  return {};
}

// Names match here with case, unlike get and present: setting "Path" when "PATH" exists adds a
// second pair, and get returns whichever was set first.
void FakeEnvironment::set(const std::string& name, const std::string& value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  vars_.emplace_back(name, value);
}

// Names compare without case, as the platform's environment query does.
std::optional<std::string> FakeEnvironment::get(const std::string& name) {
  for (const auto& [n, v] : vars_) {
    if (common::equals_ascii_ignoring_case(n, name)) {
      // A value that is not valid UTF-8 reads as missing, though present still reports its name.
      if (!common::is_valid_utf8(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool FakeEnvironment::present(const std::string& name) {
  for (const auto& [n, v] : vars_) {
    if (common::equals_ascii_ignoring_case(n, name)) return true;
  }
  return false;
}

// Pairs whose name or value is not valid UTF-8 are left out; the rest come as "name=value" in the
// order they were first set.
std::vector<std::string> FakeEnvironment::entries() {
  std::vector<std::string> out;
  for (const auto& [n, v] : vars_) {
    if (common::is_valid_utf8(n) && common::is_valid_utf8(v)) out.push_back(n + "=" + v);
  }
  return out;
}

}  // namespace sandbox::testing
