#include "fake_host.h"

#include <deque>
#include <stdexcept>

#include "utf8.h"

namespace sandbox::testing {
namespace {

struct Split {
  std::string drive;  // "C:"
  std::vector<std::string> parts;
};

// Drive paths (plain or verbatim) and paths relative to the fake current directory; nothing else exists.
std::optional<Split> split(std::string_view path) {
  if (path.starts_with(kVerbatimPrefix)) path.remove_prefix(kVerbatimPrefix.size());
  std::string relative;
  if (!path.empty() && !is_path_separator(path[0]) && (path.size() < 2 || path[1] != ':')) {
    relative = std::string(FakeFileSystem::kCurrentDir) + "\\" + std::string(path);
    path = relative;
  }
  if (path.size() < 3 || path[1] != ':' || !is_path_separator(path[2])) return std::nullopt;
  Split out{ascii_upper(path.substr(0, 1)) + ":", {}};
  std::string part;
  for (char c : path.substr(3)) {
    if (is_path_separator(c)) {
      if (!part.empty()) out.parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out.parts.push_back(part);
  return out;
}

std::string key_of(const std::string& drive, const std::vector<std::string>& parts) {
  std::string key = drive + "\\";
  for (size_t i = 0; i < parts.size(); ++i) key += (i ? "\\" : "") + parts[i];
  return key;
}

std::pair<std::string, std::string> parent_and_name(const std::string& key) {
  size_t cut = key.find_last_of('\\');
  std::string parent = key.substr(0, cut);
  if (parent.size() == 2) parent += "\\";
  return {parent, key.substr(cut + 1)};
}

common::Error not_found() { return common::Error("The system cannot find the file specified. (os error 2)"); }

}  // namespace

FakeFileSystem::FakeFileSystem() {
  nodes_["C:\\"] = Node{};
  nodes_["D:\\"] = Node{};
}

FakeFileSystem::Node* FakeFileSystem::find(const std::string& key) {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::optional<std::string> FakeFileSystem::resolve(const std::string& path, bool follow_last) {
  auto s = split(path);
  if (!s) return std::nullopt;
  std::string drive = s->drive;
  std::vector<std::string> cur;
  std::deque<std::string> pending(s->parts.begin(), s->parts.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!cur.empty()) cur.pop_back();
      continue;
    }
    cur.push_back(part);
    Node* node = find(key_of(drive, cur));
    if (node == nullptr) return std::nullopt;
    bool is_link = node->kind == Kind::kSymlink || node->kind == Kind::kJunction;
    if (is_link && (!pending.empty() || follow_last)) {
      if (++hops > 40) return std::nullopt;
      auto target = split(node->target);
      if (!target) return std::nullopt;
      drive = target->drive;
      cur.clear();
      pending.insert(pending.begin(), target->parts.begin(), target->parts.end());
    }
  }
  return key_of(drive, cur);
}

FakeFileSystem::Node& FakeFileSystem::make(const std::string& path, Kind kind) {
  auto s = split(path);
  if (!s) throw std::invalid_argument("fake paths are absolute drive paths: " + path);
  std::vector<std::string> cur;
  for (size_t i = 0; i < s->parts.size(); ++i) {
    std::string parent = key_of(s->drive, cur);
    cur.push_back(s->parts[i]);
    std::string key = key_of(s->drive, cur);
    if (find(key) == nullptr) {
      nodes_[key].kind = i + 1 == s->parts.size() ? kind : Kind::kDir;
      nodes_[parent].children.push_back(s->parts[i]);
    }
  }
  Node& node = nodes_[key_of(s->drive, cur)];
  node.kind = kind;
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

void FakeFileSystem::make_unreadable(const std::string& path) { nodes_.at(*resolve(path, false)).unreadable = true; }

void FakeFileSystem::make_unlistable(const std::string& path) { nodes_.at(*resolve(path, true)).unlistable = true; }

std::string FakeFileSystem::content(const std::string& path) { return nodes_.at(*resolve(path, true)).data; }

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
  if (node->unreadable) return std::nullopt;
  return info_of(*node);
}

common::Status FakeFileSystem::list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) {
  ++calls_;
  auto key = resolve(path, true);
  Node* node = key ? find(*key) : nullptr;
  if (node == nullptr) return common::fail(not_found());
  if (node->kind != Kind::kDir || node->unlistable) return common::fail("The directory name is invalid. (os error 267)");
  std::vector<std::string> names = node->children;  // the visitor may not change the listing under us
  for (const std::string& name : names) {
    const Node& child = nodes_.at(key->ends_with('\\') ? *key + name : *key + "\\" + name);
    if (child.unreadable) continue;
    if (!visit(DirEntry{name, common::is_valid_utf8(name), info_of(child)})) break;
  }
  return {};
}

common::Result<std::string> FakeFileSystem::read_file(const std::string& path) {
  ++calls_;
  auto key = resolve(path, true);
  Node* node = key ? find(*key) : nullptr;
  if (node == nullptr || node->unreadable) return common::fail(not_found());
  if (node->kind == Kind::kDir) return common::fail("Access is denied. (os error 5)");
  return node->data;
}

common::Result<std::string> FakeFileSystem::read_file_head(const std::string& path, std::size_t max_bytes) {
  auto bytes = read_file(path);
  if (bytes && bytes->size() > max_bytes) bytes->resize(max_bytes);
  return bytes;
}

common::Result<std::string> FakeFileSystem::canonicalize(const std::string& path) {
  ++calls_;
  auto key = resolve(path, true);
  if (!key) return common::fail(not_found());
  return std::string(kVerbatimPrefix) + *key;
}

common::Status FakeFileSystem::create_dir_all(const std::string& path) {
  ++calls_;
  if (fail_writes_) return common::fail("Access is denied. (os error 5)");
  if (auto key = resolve(path, true)) {
    if (find(*key)->kind == Kind::kDir) return {};
    return common::fail("Cannot create a file when that file already exists. (os error 183)");
  }
  make(path, Kind::kDir);
  return {};
}

common::Status FakeFileSystem::write_file(const std::string& path, std::string_view bytes) {
  ++calls_;
  if (fail_writes_) return common::fail("Access is denied. (os error 5)");
  if (auto key = resolve(path, true)) {
    Node* node = find(*key);
    if (node->kind == Kind::kDir) return common::fail("Access is denied. (os error 5)");
    node->data = bytes;
    return {};
  }
  auto s = split(path);
  if (!s || s->parts.empty()) return common::fail("The filename is invalid. (os error 123)");
  auto parent = resolve(parent_and_name(key_of(s->drive, s->parts)).first, true);
  if (!parent || find(*parent)->kind != Kind::kDir) {
    return common::fail("The system cannot find the path specified. (os error 3)");
  }
  add_file(path, std::string(bytes));
  return {};
}

common::Status FakeFileSystem::replace_file(const std::string& path, std::string_view bytes) {
  ++replaces_;
  return write_file(path, bytes);
}

common::Status FakeFileSystem::append_file(const std::string& path, std::string_view bytes) {
  ++calls_;
  appends_.emplace_back(path, std::string(bytes));
  if (fail_writes_) return common::fail("Access is denied. (os error 5)");
  if (auto key = resolve(path, true)) {
    Node* node = find(*key);
    if (node->kind == Kind::kDir) return common::fail("Access is denied. (os error 5)");
    node->data.append(bytes);
    return {};
  }
  add_file(path, std::string(bytes));
  return {};
}

common::Status FakeFileSystem::remove_file(const std::string& path) {
  ++calls_;
  if (fail_writes_) return common::fail("Access is denied. (os error 5)");
  auto key = resolve(path, false);
  if (!key) return common::fail(not_found());
  if (find(*key)->kind == Kind::kDir) return common::fail("Access is denied. (os error 5)");
  auto [parent, name] = parent_and_name(*key);
  auto& siblings = nodes_.at(parent).children;
  std::erase(siblings, name);
  nodes_.erase(*key);
  return {};
}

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
    if (ascii_upper(n) == ascii_upper(name)) {
      if (!common::is_valid_utf8(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool FakeEnvironment::present(const std::string& name) {
  for (const auto& [n, v] : vars_) {
    if (ascii_upper(n) == ascii_upper(name)) return true;
  }
  return false;
}

std::vector<std::string> FakeEnvironment::entries() {
  std::vector<std::string> out;
  for (const auto& [n, v] : vars_) {
    if (common::is_valid_utf8(n) && common::is_valid_utf8(v)) out.push_back(n + "=" + v);
  }
  return out;
}

}  // namespace sandbox::testing
