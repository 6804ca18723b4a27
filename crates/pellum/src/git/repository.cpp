#include "git/repository.h"

#include <git2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_ops.h"
#include "hex.h"
#include "os_path.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pellum::git {
namespace {

// The Git library's pack windows, and the least it may keep mapped: four of them. Every page read in a mapped
// window stays resident until the window goes, so at a low limit the windows were a third of the peak: with
// windows of 8 MiB and 32 MiB mapped, a build at 64 MiB peaked 15 to 20 MiB higher (a history's commits, read
// by the count, filled whole windows) than with windows of 4 MiB and 16 MiB mapped, for the same time. Two
// windows of 8 MiB were slower: nine threads read at once.
constexpr std::size_t kPackWindowBytes = std::size_t{4} << 20;
constexpr std::uint64_t kLeastMappedPackBytes = 4 * kPackWindowBytes;

// Whether the user may not read the file at `path` for want of permission, as git asks: access() for reading,
// refused with EACCES (a folder on the way that may not be searched included).
bool read_denied(const std::string& path) {
#ifdef _WIN32
  (void)path;  // the library opens the user's configuration by its profile, which the user may read
  return false;
#else
  return ::access(path.c_str(), R_OK) != 0 && errno == EACCES;
#endif
}

// Git passes over a configuration file of the user's (~/.gitconfig, the XDG one) that it may not read and reads
// the repository as if it were not there; the library failed every open with "failed to stat" instead, for
// every build of a user whose HOME is another user's (`sudo -u` keeps HOME). The library's search paths of
// those levels keep only the folders whose file may be read or is missing.
void pass_over_unreadable_user_config() {
  const struct {
    git_config_level_t level;
    std::string_view file;
  } levels[] = {{GIT_CONFIG_LEVEL_GLOBAL, ".gitconfig"}, {GIT_CONFIG_LEVEL_XDG, "config"}};
  for (const auto& [level, file] : levels) {
    git_buf found = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &found) != 0) continue;
    const std::string path(found.ptr != nullptr ? found.ptr : "", found.size);
    git_buf_dispose(&found);
    std::string kept;
    bool passed_over = false;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(GIT_PATH_LIST_SEPARATOR, start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;
      if (read_denied(dir + "/" + std::string(file))) {
        passed_over = true;
        continue;
      }
      if (!kept.empty()) kept += GIT_PATH_LIST_SEPARATOR;
      kept += dir;
    }
    // An empty path is a level without folders, not the default's.
    if (passed_over) git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, kept.c_str());
  }
}

void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Pack files are read through mapped windows, and every page read stays resident while its window is
    // mapped: with the library's defaults (windows of 1 GiB, up to 8 GiB mapped) the whole pack of a large
    // repository counted against the build's memory. Small windows with a ceiling keep that bounded; a
    // build raises the ceiling with its memory limit (set_mapped_pack_limit).
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kPackWindowBytes);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(kLeastMappedPackBytes));
    // The library hashes every object it reads to compare it with its id: for an indexing run that was a
    // twentieth of all CPU time, spent on data that zlib's checksum has already checked on the way out of
    // the pack. `git cat-file` does not check either.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    // Nor are objects kept once read: a build reads each tree once and blobs are never kept anyway, but
    // every small tree of a pass stayed in its walker's cache until the pass was over, megabytes of a large
    // tree's directories on top of the postings map.
    git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
    pass_over_unreadable_user_config();
  });
}

}  // namespace

void set_mapped_pack_limit(std::uint64_t bytes) {
  ensure_library();
  const std::uint64_t limit = std::clamp<std::uint64_t>(bytes, kLeastMappedPackBytes, SIZE_MAX);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(limit));
}

namespace {

std::string last_git_error(std::string_view fallback) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return e->message;
  return std::string(fallback);
}

Oid from_git(const git_oid& id) {
  Oid out;
  std::memcpy(out.data(), id.id, out.size());
  return out;
}

git_oid to_git(const Oid& id) {
  git_oid out;
  std::memcpy(out.id, id.data(), id.size());
  return out;
}

ObjectKind kind_of(git_object_t type) {
  switch (type) {
    case GIT_OBJECT_COMMIT: return ObjectKind::kCommit;
    case GIT_OBJECT_TREE: return ObjectKind::kTree;
    case GIT_OBJECT_BLOB: return ObjectKind::kBlob;
    case GIT_OBJECT_TAG: return ObjectKind::kTag;
    default: return ObjectKind::kOther;
  }
}

template <class T, void (*Free)(T*)>
struct GitPtr {
  T* p = nullptr;
  GitPtr() = default;
  GitPtr(const GitPtr&) = delete;
  GitPtr& operator=(const GitPtr&) = delete;
  ~GitPtr() {
    if (p != nullptr) Free(p);
  }
};
using TreePtr = GitPtr<git_tree, git_tree_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using EntryPtr = GitPtr<git_tree_entry, git_tree_entry_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using BlobPtr = GitPtr<git_blob, git_blob_free>;
using ReferencePtr = GitPtr<git_reference, git_reference_free>;
using ObjectPtr = GitPtr<git_odb_object, git_odb_object_free>;

std::string blob_text(git_blob* blob) {
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
}

// HEAD's tree, or nothing on an unborn branch.
common::Result<std::optional<git_tree*>> head_tree(git_repository* repo) {
  ReferencePtr head;
  int rc = git_repository_head(&head.p, repo);
  if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return std::optional<git_tree*>();
  if (rc != 0) return common::fail(last_git_error("cannot read HEAD"));
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.p, GIT_OBJECT_TREE) != 0) return common::fail(last_git_error("cannot peel HEAD"));
  return std::optional<git_tree*>(reinterpret_cast<git_tree*>(peeled));
}

}  // namespace

const Oid kEmptyTreeId = *parse_hex("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
const Oid kEmptyBlobId = *parse_hex("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");

std::string to_hex(const Oid& id) { return common::to_hex(id); }

std::optional<Oid> parse_hex(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  Oid out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = common::hex_value(text[2 * i]);
    const int lo = common::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// ---- ObjectReader

ObjectReader::ObjectReader(git_repository* repo, git_odb* odb) : repo_(repo), odb_(odb) {}
ObjectReader::ObjectReader(ObjectReader&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      odb_(std::exchange(other.odb_, nullptr)),
      object_(std::exchange(other.object_, nullptr)) {}
ObjectReader& ObjectReader::operator=(ObjectReader&& other) noexcept {
  std::swap(repo_, other.repo_);
  std::swap(odb_, other.odb_);
  std::swap(object_, other.object_);
  return *this;
}
ObjectReader::~ObjectReader() {
  if (object_ != nullptr) git_odb_object_free(object_);
  if (odb_ != nullptr) git_odb_free(odb_);
  if (repo_ != nullptr) git_repository_free(repo_);
}

std::optional<ObjectReader::Header> ObjectReader::read_header(const Oid& id) {
  const git_oid oid = to_git(id);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb_, &oid) != 0) return std::nullopt;
  return Header{kind_of(type), size};
}

void ObjectReader::release() {
  if (object_ != nullptr) git_odb_object_free(object_);
  object_ = nullptr;
}

common::Result<ObjectKind> ObjectReader::read(const Oid& id) {
  release();
  const git_oid oid = to_git(id);
  if (git_odb_read(&object_, odb_, &oid) != 0) {
    object_ = nullptr;
    return common::fail(last_git_error("object " + to_hex(id) + " not found"));
  }
  return kind_of(git_odb_object_type(object_));
}

std::span<const std::uint8_t> ObjectReader::data() const {
  if (object_ == nullptr) return {};
  return {static_cast<const std::uint8_t*>(git_odb_object_data(object_)), git_odb_object_size(object_)};
}

// ---- Repository

namespace {

// The library reports a repository that it refuses for its owner as none found, with a message about some
// configuration value, so a failed open is tried again without the owner check: a repository found then is
// one that Git refuses, and Git's reason is the message. Runs only while no other thread opens a repository
// (main's steps and between the passes), since the check is a setting of the whole library.
std::optional<std::string> refused_for_owner(const std::string& path, unsigned int flags) {
  int checked = 0;
  if (git_libgit2_opts(GIT_OPT_GET_OWNER_VALIDATION, &checked) != 0 || checked == 0) return std::nullopt;
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  git_repository* repo = nullptr;
  const int rc = git_repository_open_ext(&repo, path.c_str(), flags, nullptr);
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 1);
  if (rc != 0) return std::nullopt;
  const char* workdir = git_repository_workdir(repo);
  std::string dir = workdir != nullptr ? workdir : git_repository_path(repo);
  git_repository_free(repo);
  if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return "detected dubious ownership in repository at '" + common::path_display(common::os_path(dir)) + "'";
}

}  // namespace

common::Result<Repository> Repository::open(const std::filesystem::path& dir) {
  ensure_library();
  git_repository* repo = nullptr;
  const std::string path = common::os_path_text(dir);
  const int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == GIT_ENOTFOUND) {
    if (auto refused = refused_for_owner(path, GIT_REPOSITORY_OPEN_NO_SEARCH)) return common::fail(*refused);
    return common::fail("\"" + common::path_display(dir) + "\" does not appear to be a git repository");
  }
  if (rc != 0) return common::fail(last_git_error("cannot open repository"));
  return Repository(repo);
}

common::Result<Repository> Repository::discover(const std::filesystem::path& start) {
  ensure_library();
  git_repository* repo = nullptr;
  const std::string path = common::os_path_text(start);
  const int rc = git_repository_open_ext(&repo, path.c_str(), 0, nullptr);
  if (rc == GIT_ENOTFOUND) {
    if (auto refused = refused_for_owner(path, 0)) return common::fail(*refused);
    return common::fail("Could not find a git repository in '" + common::path_display(start) +
                        "' or in any of its parents");
  }
  if (rc != 0) return common::fail(last_git_error("cannot open repository"));
  return Repository(repo);
}

Repository::Repository(Repository&& other) noexcept : repo_(std::exchange(other.repo_, nullptr)) {}
Repository& Repository::operator=(Repository&& other) noexcept {
  std::swap(repo_, other.repo_);
  return *this;
}
Repository::~Repository() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

common::Result<Oid> Repository::resolve_head() const {
  ReferencePtr head;
  const int rc = git_repository_head(&head.p, repo_);
  if (rc == GIT_EUNBORNBRANCH) {
    ReferencePtr symbolic;
    std::string branch = "HEAD";
    if (git_reference_lookup(&symbolic.p, repo_, "HEAD") == 0 && git_reference_symbolic_target(symbolic.p) != nullptr) {
      branch = git_reference_symbolic_target(symbolic.p);
    }
    return common::fail("Branch '" + branch + "' does not have any commits");
  }
  if (rc != 0) return common::fail(last_git_error("cannot resolve HEAD"));
  git_object* commit = nullptr;
  if (git_reference_peel(&commit, head.p, GIT_OBJECT_COMMIT) != 0) {
    return common::fail(last_git_error("HEAD does not name a commit"));
  }
  const Oid id = from_git(*git_object_id(commit));
  git_object_free(commit);
  return id;
}

std::string Repository::common_dir() const { return git_repository_commondir(repo_); }
std::string Repository::git_dir() const { return git_repository_path(repo_); }
bool Repository::is_shallow() const { return git_repository_is_shallow(repo_) == 1; }

std::uint64_t Repository::pack_index_bytes() const {
  std::uint64_t bytes = 0;
  std::error_code error;
  const std::filesystem::path packs = common::os_path(common_dir()) / "objects" / "pack";
  for (std::filesystem::directory_iterator it(packs, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".idx") continue;
    std::error_code size_error;
    const std::uintmax_t size = it->file_size(size_error);
    if (!size_error) bytes += size;
  }
  return bytes;
}

common::Result<Repository> Repository::open_again() const {
  // libgit2's repository objects are not for concurrent use, so every thread opens its own on the same
  // Git directory.
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, git_repository_path(repo_), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return common::fail(last_git_error("cannot open repository"));
  }
  return Repository(repo);
}

common::Result<ObjectReader> Repository::object_reader() const {
  auto again = open_again();
  if (!again) return common::fail(std::move(again.error()));
  git_repository* repo = std::exchange(again->repo_, nullptr);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) {
    git_repository_free(repo);
    return common::fail(last_git_error("cannot open object database"));
  }
  return ObjectReader(repo, odb);
}

namespace {

// The worktree's ".gitmodules" as Git reads it: nothing when there is none, its bytes when it is a regular
// file of a sane size, an error for anything else that is there (a directory, a link, a device, a file that
// cannot be opened). The read itself is bounded too, so a file swapped for an endless one meanwhile cannot
// exhaust memory.
common::Result<std::optional<std::string>> read_worktree_gitmodules(const std::filesystem::path& file) {
  const std::string shown = "'" + common::path_display(file) + "'";
  // One message with the system's reason in it: only the outermost message reaches the user.
  const auto failed = [&](const common::Error& error) {
    return common::fail("cannot read " + shown + ": " + error.message());
  };
  auto type = entry_type(file);
  if (!type) return failed(type.error());
  switch (*type) {
    case EntryType::kMissing:
      return std::optional<std::string>();
    case EntryType::kLink:
      return common::fail("cannot read " + shown + ": it is a symbolic link, and Git reads only a regular file there");
    case EntryType::kDirectory:
    case EntryType::kOther:
      return common::fail("cannot read " + shown + ": it is not a regular file");
    case EntryType::kRegular:
      break;
  }
  auto size = regular_file_size(file);
  if (!size) return failed(size.error());
  if (*size > kMaxGitmodulesSize) {
    return common::fail("cannot read " + shown + ": it is larger than " + std::to_string(kMaxGitmodulesSize) +
                        " bytes");
  }
  // One byte more than the size, to see a file that grew (or was swapped) since: the read stays bounded.
  auto text = read_file_range(file, 0, static_cast<std::size_t>(*size) + 1);
  if (!text) return failed(text.error());
  if (text->size() > *size) return common::fail("cannot read " + shown + ": it changed while it was read");
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

common::Result<std::optional<std::string>> Repository::read_gitmodules(const std::filesystem::path& worktree) const {
  auto from_worktree = read_worktree_gitmodules(worktree / ".gitmodules");
  if (!from_worktree || *from_worktree) return from_worktree;

  IndexPtr index;
  if (git_repository_index(&index.p, repo_) != 0) return common::fail(last_git_error("cannot read the index"));
  if (const git_index_entry* entry = git_index_get_bypath(index.p, ".gitmodules", 0); entry != nullptr) {
    BlobPtr blob;
    if (git_blob_lookup(&blob.p, repo_, &entry->id) != 0) return common::fail(last_git_error("cannot read .gitmodules"));
    return std::optional<std::string>(blob_text(blob.p));
  }

  auto tree = head_tree(repo_);
  if (!tree) return common::fail(std::move(tree.error()));
  if (!*tree) return std::optional<std::string>();
  TreePtr owned;
  owned.p = **tree;
  EntryPtr entry;
  if (git_tree_entry_bypath(&entry.p, owned.p, ".gitmodules") != 0) return std::optional<std::string>();
  BlobPtr blob;
  if (git_blob_lookup(&blob.p, repo_, git_tree_entry_id(entry.p)) != 0) {
    return common::fail(last_git_error("cannot read .gitmodules"));
  }
  return std::optional<std::string>(blob_text(blob.p));
}

common::Result<std::optional<Oid>> Repository::head_gitlink(const std::string& path) const {
  auto tree = head_tree(repo_);
  if (!tree) return common::fail(std::move(tree.error()));
  if (!*tree) return common::fail("HEAD does not name a commit");
  TreePtr owned;
  owned.p = **tree;
  EntryPtr entry;
  const int rc = git_tree_entry_bypath(&entry.p, owned.p, path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<Oid>();
  if (rc != 0) return common::fail(last_git_error("cannot read tree"));
  if (git_tree_entry_filemode_raw(entry.p) != GIT_FILEMODE_COMMIT) return std::optional<Oid>();
  return std::optional<Oid>(from_git(*git_tree_entry_id(entry.p)));
}

// ---- Object decoding

common::Result<Oid> commit_tree(std::span<const std::uint8_t> commit) {
  constexpr std::string_view kTree = "tree ";
  const std::string_view text(reinterpret_cast<const char*>(commit.data()), commit.size());
  if (!text.starts_with(kTree) || text.size() < kTree.size() + 41 || text[kTree.size() + 40] != '\n') {
    return common::fail("failed to parse commit: missing tree");
  }
  auto id = parse_hex(text.substr(kTree.size(), 40));
  if (!id) return common::fail("failed to parse commit: malformed tree id");
  return *id;
}

std::uint64_t commit_parents(std::span<const std::uint8_t> commit, std::vector<Oid>& parents) {
  constexpr std::string_view kParent = "parent ";
  constexpr std::string_view kCommitter = "committer ";
  const std::string_view text(reinterpret_cast<const char*>(commit.data()), commit.size());
  bool in_parents = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.empty()) break;  // the headers end at the first empty line
    if (in_parents && pos != 0 && line.starts_with(kParent)) {
      if (auto parent = parse_hex(line.substr(kParent.size()))) parents.push_back(*parent);
    } else if (pos != 0) {
      in_parents = false;
      if (line.starts_with(kCommitter)) {
        // The seconds after the last '>' of "committer <name> <<email>> <seconds> <zone>".
        const std::size_t close = line.rfind('>');
        if (close == std::string_view::npos) return 0;
        std::uint64_t seconds = 0;
        for (std::size_t at = line.find_first_not_of(' ', close + 1);
             at < line.size() && line[at] >= '0' && line[at] <= '9' && seconds < (std::uint64_t{1} << 56); ++at) {
          seconds = seconds * 10 + static_cast<std::uint64_t>(line[at] - '0');
        }
        return seconds;
      }
    }
    pos = end + 1;
  }
  return 0;
}

common::Result<std::optional<TreeEntry>> TreeEntries::next() {
  if (rest_.empty()) return std::optional<TreeEntry>();
  // "<octal mode> <name>\0<20-byte id>"
  std::uint32_t mode = 0;
  std::size_t i = 0;
  while (i < rest_.size() && rest_[i] != ' ') {
    if (rest_[i] < '0' || rest_[i] > '7' || i >= 7) return common::fail("failed to parse tree: malformed mode");
    mode = mode << 3 | (rest_[i] - '0');
    ++i;
  }
  if (i == 0 || i == rest_.size()) return common::fail("failed to parse tree: malformed mode");
  const std::size_t name_start = i + 1;
  std::size_t name_end = name_start;
  while (name_end < rest_.size() && rest_[name_end] != 0) ++name_end;
  if (name_end == rest_.size() || name_end == name_start || rest_.size() - name_end - 1 < 20) {
    return common::fail("failed to parse tree: truncated entry");
  }
  TreeEntry entry{mode, std::string_view(reinterpret_cast<const char*>(rest_.data() + name_start), name_end - name_start), {}};
  std::memcpy(entry.id.data(), rest_.data() + name_end + 1, 20);
  rest_ = rest_.subspan(name_end + 21);
  return std::optional<TreeEntry>(entry);
}

// ---- The tree walk

namespace {

// Reads `id` and checks its kind; the reader's message when it cannot be read.
common::Status read_as(ObjectReader& reader, const Oid& id, ObjectKind want, std::string_view what) {
  if (want == ObjectKind::kTree && id == kEmptyTreeId) return {};
  auto kind = reader.read(id);
  if (!kind) return common::fail(std::move(kind.error()));
  if (*kind != want) return common::fail("object " + to_hex(id) + " is not a " + std::string(what));
  return {};
}

// Whether a name of the tree's entries appears twice; `sorted` is scratch space reused from tree to tree.
bool has_repeated_name(std::span<const std::uint8_t> tree, std::vector<std::string_view>& sorted) {
  sorted.clear();
  TreeEntries entries(tree);
  // The entries up to one that does not decode: those are the ones the walk visits.
  for (auto entry = entries.next(); entry && *entry; entry = entries.next()) sorted.push_back((*entry)->name);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

common::Status walk_tree(ObjectReader& reader, const Oid& commit, const TreeVisitor& visit) {
  if (auto read = read_as(reader, commit, ObjectKind::kCommit, "commit"); !read) return read;
  auto root = commit_tree(reader.data());
  if (!root) return common::fail(std::move(root.error()));

  struct Pending {
    Oid id;
    std::string path;
    bool below_slashed_name;  // the path holds a stored name with '/' in it
  };
  std::deque<Pending> queue{{*root, std::string(), false}};
  std::string path;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  // The paths visited for entries at or below a stored name that holds '/': such a path has more components
  // than its tree's depth, so it is visited before the ordinary entry that may reach it one level further down.
  std::unordered_set<std::string> slashed_paths;
  while (!queue.empty()) {
    Pending tree = std::move(queue.front());
    queue.pop_front();
    if (auto read = read_as(reader, tree.id, ObjectKind::kTree, "tree"); !read) return read;
    if (tree.id == kEmptyTreeId) continue;

    path = std::move(tree.path);
    const std::size_t base = path.size();
    // Names in a tree are sorted and distinct unless the tree was written around Git's checks.
    const bool repeats = has_repeated_name(reader.data(), names);
    seen.clear();
    TreeEntries entries(reader.data());
    while (true) {
      auto entry = entries.next();
      if (!entry) return common::fail(std::move(entry.error()));
      if (!*entry) break;
      const TreeEntry& e = **entry;
      if (repeats && !seen.insert(e.name).second) continue;
      // Cut back to the saved length rather than at the last '/': a stored name may itself hold '/'.
      path.resize(base);
      if (!path.empty()) path += '/';
      path += e.name;
      const bool slashed = tree.below_slashed_name || e.name.find('/') != std::string_view::npos;
      if (e.is_tree()) {
        queue.push_back({e.id, path, slashed});
        continue;
      }
      if (slashed) {
        if (!slashed_paths.insert(path).second) continue;
      } else if (!slashed_paths.empty() && slashed_paths.contains(path)) {
        continue;
      }
      visit(path, e);
    }
    path.resize(base);
  }
  return {};
}

}  // namespace pellum::git
