#include "index_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "filter.h"
#include "json.h"
#include "ngrams.h"
#include "repeat_filter.h"
#include "spillable_index.h"
#include "utf8.h"

namespace pellum {

namespace {

// Records are kept in chunks of this size; a record with a longer name has a chunk of its own.
constexpr std::size_t kDocumentChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kFirstDocumentSlots = 1024;
constexpr std::uint64_t kMaxPathBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

DocumentTable::Record DocumentTable::read_record(const char* record) {
  std::uint32_t dir;
  std::uint32_t length;
  std::memcpy(&dir, record, sizeof dir);
  std::memcpy(&length, record + sizeof dir, sizeof length);
  return {dir, {record + sizeof dir + sizeof length, length}};
}

std::size_t DocumentTable::slot_hash(std::uint32_t dir, std::string_view name) {
  // An odd multiplier spreads the directory's number over every bit the table's mask keeps.
  return std::hash<std::string_view>()(name) ^ static_cast<std::size_t>(dir * std::uint64_t{0x9E3779B97F4A7C15});
}

const char* DocumentTable::append_record(std::uint32_t dir, std::string_view name) {
  const auto length = static_cast<std::uint32_t>(name.size());
  const std::size_t need = sizeof dir + sizeof length + name.size();
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < need) {
    const std::size_t capacity = std::max(kDocumentChunkBytes, need);
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    bytes_ += capacity;
    if (held_) held_->set(bytes_);
  }
  Chunk& chunk = chunks_.back();
  char* record = chunk.bytes.get() + chunk.used;
  std::memcpy(record, &dir, sizeof dir);
  std::memcpy(record + sizeof dir, &length, sizeof length);
  if (!name.empty()) std::memcpy(record + sizeof dir + sizeof length, name.data(), name.size());
  chunk.used += need;
  return record;
}

void DocumentTable::grow_slots() {
  std::vector<const char*> slots(std::max(kFirstDocumentSlots, 2 * slots_.size()), nullptr);
  const std::size_t mask = slots.size() - 1;
  for (const char* record : slots_) {
    if (record == nullptr) continue;
    const Record read = read_record(record);
    std::size_t slot = slot_hash(read.dir, read.name) & mask;
    while (slots[slot] != nullptr) slot = (slot + 1) & mask;
    slots[slot] = record;
  }
  bytes_ += (slots.size() - slots_.size()) * sizeof(const char*);
  slots_.swap(slots);
  if (held_) held_->set(bytes_);
}

common::Result<std::optional<std::uint32_t>> DocumentTable::add(std::string_view path) {
  if (path.size() > kMaxPathBytes) return common::fail("a path of more than 4294967295 bytes cannot be a document");
  // Either separator ends the directory part: a submodule's documents have a backslash after its path.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view dir = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
  const std::string_view name = path.substr(dir.size());
  std::lock_guard lock(mutex_);
  const auto known = dir_numbers_.find(dir);
  // A directory not seen before gets the next number once its first path is added.
  const auto dir_number = known != dir_numbers_.end() ? known->second : static_cast<std::uint32_t>(dirs_.size());
  if (2 * (count_ + 1) > slots_.size()) grow_slots();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = slot_hash(dir_number, name) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == nullptr) {
      if (count_ >= kMaxDocuments) return common::fail("too many documents: an index holds at most 4294967296");
      if (known == dir_numbers_.end()) {
        dir_numbers_.emplace(dirs_.emplace_back(dir), dir_number);
        // The string, its node in the map and the map's bucket: about this much beside the bytes.
        constexpr std::uint64_t kPerDirectory = 80;
        bytes_ += dir.size() + kPerDirectory;
      }
      slots_[slot] = append_record(dir_number, name);
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(count_++));
    }
    const Record record = read_record(slots_[slot]);
    if (record.dir == dir_number && record.name == name) return std::optional<std::uint32_t>();
  }
}

std::vector<std::string> DocumentTable::take_paths() {
  std::lock_guard lock(mutex_);
  std::vector<const char*>().swap(slots_);
  std::vector<std::string> out;
  out.reserve(count_);
  // Records were appended in id order; each chunk goes as soon as its paths are copied out.
  for (Chunk& chunk : chunks_) {
    for (std::size_t at = 0; at < chunk.used;) {
      const Record record = read_record(chunk.bytes.get() + at);
      const std::string& dir = dirs_[record.dir];
      std::string& path = out.emplace_back();
      path.reserve(dir.size() + record.name.size());
      path.append(dir).append(record.name);
      at += 2 * sizeof(std::uint32_t) + record.name.size();
    }
    chunk = Chunk();
  }
  chunks_.clear();
  count_ = 0;
  dir_numbers_.clear();
  dirs_.clear();
  bytes_ = 0;
  if (held_) held_->set(0);
  return out;
}

void DocumentTable::report_to(HeldMemory* held) {
  std::lock_guard lock(mutex_);
  held_.reset();
  if (held == nullptr) return;
  held_.emplace(*held);
  held_->set(bytes_);
}

std::size_t DocumentTable::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

IndexBuilder::IndexBuilder(std::string worktree, git::Oid commit_id, std::unique_ptr<NgramScheme> scheme,
                           std::unique_ptr<SpillableIndex> postings)
    : worktree(std::move(worktree)), commit_id(commit_id), scheme(std::move(scheme)), postings(std::move(postings)) {
  if (this->postings) documents.report_to(&this->postings->held_beside());
}

// The table's share must go before the index it reports to, which is destroyed first.
IndexBuilder::~IndexBuilder() { documents.report_to(nullptr); }

void IndexBuilder::fail(common::Error error) {
  std::lock_guard lock(failure_mutex_);
  if (!failure_) failure_ = std::move(error);
  failed_.store(true, std::memory_order_relaxed);
}

std::optional<common::Error> IndexBuilder::take_failure() {
  std::lock_guard lock(failure_mutex_);
  return std::exchange(failure_, std::nullopt);
}

void UnreadableFiles::add(std::string_view path) {
  count_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  const auto at = std::lower_bound(first_.begin(), first_.end(), path);
  if (at == first_.end() && first_.size() >= kShown) return;
  first_.emplace(at, path);
  if (first_.size() > kShown) first_.pop_back();
}

std::vector<std::string> UnreadableFiles::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::string unreadable_files_warning(std::uint64_t count, const std::vector<std::string>& first) {
  if (count == 0) return {};
  std::string out = "Warning: " + std::to_string(count) +
                    (count == 1 ? " file could not be read from the repository and is not indexed ("
                                : " files could not be read from the repository and are not indexed (");
  if (count > first.size()) out += "first: ";
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i > 0) out += ", ";
    common::json::append_quoted(out, first[i]);
  }
  if (count > first.size()) out += first.empty() ? "..." : ", ...";
  out += ")\n";
  return out;
}

std::string document_path(std::string_view prefix, std::string_view entry_path) {
  std::string out(prefix);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '\\';
  out += entry_path;
  return out;
}

namespace {

// Below this many hashes a comparison sort is quicker than the radix passes.
constexpr std::size_t kRadixSortThreshold = 64;
// From this many hashes on, three passes of 11-bit digits beat four of 8 bits; below, clearing and summing
// their larger count tables costs more than the pass they save.
constexpr std::size_t kWideDigitsThreshold = 4096;

// A least-significant-digit radix sort of kDigits digits of kBits bits. The counts of every digit are taken in
// one read of the list rather than one read before each pass. 32-bit counts keep the count tables in a
// core's first-level cache.
template <int kBits, int kDigits>
void radix_sort(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch) {
  static_assert(kBits * kDigits >= 32);
  constexpr std::uint32_t kBuckets = 1u << kBits;
  constexpr std::uint32_t kMask = kBuckets - 1;
  const std::size_t n = values.size();
  scratch.resize(n);
  std::uint32_t* from = values.data();
  std::uint32_t* to = scratch.data();
  std::uint32_t counts[kDigits][kBuckets] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = from[i];
    for (int d = 0; d < kDigits; ++d) ++counts[d][(v >> (d * kBits)) & kMask];
  }
  for (auto& digit : counts) {
    std::uint32_t sum = 0;
    for (std::uint32_t& count : digit) sum += std::exchange(count, sum);
  }
  for (int d = 0; d < kDigits; ++d) {
    const int shift = d * kBits;
    std::uint32_t* next = counts[d];
    for (std::size_t i = 0; i < n; ++i) to[next[(from[i] >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
  // An odd number of passes leaves the result in the scratch buffer.
  if (from != values.data()) values.swap(scratch);
}

}  // namespace

// A large file gives millions of hashes, and even a small one hundreds: radix passes sort them several times
// faster than a comparison sort, which was most of a worker's time.
void sort_unique(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch) {
  if (values.size() < kRadixSortThreshold || values.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(values.begin(), values.end());
  } else if (values.size() < kWideDigitsThreshold) {
    radix_sort<8, 4>(values, scratch);
  } else {
    radix_sort<11, 3>(values, scratch);
  }
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

namespace {

// A file's hash list is cut back to its distinct hashes whenever it reaches this length.
constexpr std::size_t kCompactHashesAt = std::size_t{1} << 18;
// Buffers beyond this many hashes are given back after the file that needed them.
constexpr std::size_t kKeptHashCapacity = std::size_t{1} << 16;

// Everything a worker reuses from one entry to the next.
struct WorkerState {
  git::ObjectReader reader;
  std::vector<std::uint32_t> hashes;
  std::vector<std::uint32_t> scratch;
  RepeatFilter repeats;
  SpillableIndex::Batch batch;
  // The blob and the hash lists, counted against the memory limit.
  HeldMemory::Share held;

  std::uint64_t buffer_bytes() const { return (hashes.capacity() + scratch.capacity()) * sizeof(std::uint32_t); }
};

// Sorts the file's hashes and drops repeats; a large scratch buffer goes at once rather than after the file.
// Between two sorts a worker on a large file only appends to its list, and at the start of a large tree,
// where a directory of large files comes in a row, every worker held both buffers at once.
void compact_hashes(WorkerState& state) {
  sort_unique(state.hashes, state.scratch);
  if (state.scratch.capacity() > kKeptHashCapacity) std::vector<std::uint32_t>().swap(state.scratch);
}


// Indexes one entry; every reason not to is a silent skip.
void index_entry(WorkerState& state, const TreeEntryTask& task, std::optional<std::string_view> prefix,
                 const PathFilter& filter, std::atomic<std::uint64_t>& admitted, IndexBuilder& builder) {
  if (!common::is_valid_utf8(task.path)) return;
  const std::string path = prefix ? document_path(*prefix, task.path) : task.path;
  if (!filter.accept(path)) return;
  admitted.fetch_add(1, std::memory_order_relaxed);

  std::string_view content;
  if (task.id != git::kEmptyBlobId) {
    // A file whose blob is missing, damaged or of another kind is counted for the warning; a submodule's commit
    // lives in the submodule's repository, so not finding it here is no fault.
    const auto unreadable = [&] {
      if (!task.gitlink) builder.unreadable.add(path);
    };
    // The header tells the size before anything is read, so large blobs never are.
    const auto header = state.reader.read_header(task.id);
    if (!header) return unreadable();
    if (header->size > kMaxBlobBytes) return;
    state.held.set(header->size + state.buffer_bytes());
    const auto kind = state.reader.read(task.id);
    if (!kind || *kind != git::ObjectKind::kBlob) return unreadable();
    content = {reinterpret_cast<const char*>(state.reader.data().data()), state.reader.data().size()};
  }
  if (!common::is_valid_utf8(content)) return;

  state.hashes.clear();
  state.repeats.start_document();
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::size_t compact_at = kCompactHashesAt;
  for_each_line(content, [&](std::string_view line) {
    ++lines;
    bytes += line.size();
    builder.scheme->unseen_gram_hashes(line, state.repeats, state.hashes);
    // A large file repeats most of its grams: dropping the repeats as the list grows keeps a worker's
    // memory near the file's distinct grams rather than two hashes per byte.
    if (state.hashes.size() >= compact_at) {
      compact_hashes(state);
      compact_at = std::max(kCompactHashesAt, 2 * state.hashes.size());
      state.held.set(content.size() + state.buffer_bytes());
    }
  });
  // The content is hashed: its bytes (up to kMaxBlobBytes) are not held while the document is added, which
  // may take a spill's time.
  state.reader.release();
  state.held.set(state.buffer_bytes());
  if (lines == 0 || state.hashes.empty() || bytes / lines > kMaxAverageLineBytes) return;

  auto id = builder.documents.add(path);
  if (!id) {
    builder.fail(std::move(id.error()));
    return;
  }
  if (!*id) return;  // the same path is already a document

  compact_hashes(state);
  if (auto added = state.batch.add_document(**id, state.hashes); !added) builder.fail(std::move(added.error()));
}

}  // namespace

void run_index_worker(BoundedChannel<TreeEntryTask>& channel, const git::Repository& repo,
                      std::optional<std::string_view> prefix, const PathFilter& filter,
                      std::atomic<std::uint64_t>& admitted, IndexBuilder& builder) {
  auto reader = repo.object_reader();
  if (!reader) {
    // Without a handle of its own this worker would silently leave its share of the files out, so the
    // build fails; the channel is still drained so the walk never waits on it.
    builder.fail(std::move(reader.error()).context("failed to open the repository for indexing"));
    while (channel.receive()) {
    }
    return;
  }
  WorkerState state{std::move(*reader), {}, {}, {}, SpillableIndex::Batch(*builder.postings),
                    HeldMemory::Share(builder.postings->held_beside())};
  while (auto task = channel.receive()) {
    // Once the index is known to be incomplete, the rest is only drained.
    if (builder.failed()) continue;
    index_entry(state, *task, prefix, filter, admitted, builder);
    // One large file must not leave every worker holding its buffers for the rest of the build.
    if (state.hashes.capacity() > kKeptHashCapacity) std::vector<std::uint32_t>().swap(state.hashes);
    if (state.scratch.capacity() > kKeptHashCapacity) std::vector<std::uint32_t>().swap(state.scratch);
    state.held.set(state.buffer_bytes());
  }
  // The documents still in the worker's batches go into the map before the pass ends.
  if (auto finished = state.batch.finish(); !finished) builder.fail(std::move(finished.error()));
}

}  // namespace pellum
