#include "index_builder.h"

#include <algorithm>

#include "filter.h"
#include "ngrams.h"
#include "spillable_index.h"
#include "utf8.h"

namespace pellum {

common::Result<std::optional<std::uint32_t>> DocumentTable::add(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (seen_.contains(path)) return std::optional<std::uint32_t>();
  if (paths_.size() >= kMaxDocuments) {
    return common::fail("too many documents: an index holds at most 4294967296");
  }
  const auto id = static_cast<std::uint32_t>(paths_.size());
  seen_.insert(paths_.emplace_back(path));
  return std::optional<std::uint32_t>(id);
}

std::vector<std::string> DocumentTable::take_paths() {
  std::lock_guard lock(mutex_);
  seen_.clear();
  std::vector<std::string> out(std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
  paths_.clear();
  return out;
}

std::size_t DocumentTable::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

IndexBuilder::IndexBuilder(std::string worktree, git::Oid commit_id, std::unique_ptr<NgramScheme> scheme,
                           std::unique_ptr<SpillableIndex> postings)
    : worktree(std::move(worktree)), commit_id(commit_id), scheme(std::move(scheme)), postings(std::move(postings)) {}

IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::fail(common::Error error) {
  std::lock_guard lock(failure_mutex_);
  if (!failure_) failure_ = std::move(error);
  failed_.store(true, std::memory_order_relaxed);
}

std::optional<common::Error> IndexBuilder::take_failure() {
  std::lock_guard lock(failure_mutex_);
  return std::exchange(failure_, std::nullopt);
}

std::string document_path(std::string_view prefix, std::string_view entry_path) {
  std::string out(prefix);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '\\';
  out += entry_path;
  return out;
}

// Below this many hashes a comparison sort is quicker than the radix passes.
constexpr std::size_t kRadixSortThreshold = 1024;

// A large file gives millions of hashes; three radix passes of 11 bits sort
// them several times faster than a comparison sort, which was most of a worker's time.
void sort_unique(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch) {
  if (values.size() < kRadixSortThreshold) {
    std::sort(values.begin(), values.end());
  } else {
    constexpr int kBits = 11;
    constexpr std::uint32_t kBuckets = 1u << kBits;
    scratch.resize(values.size());
    std::uint32_t* from = values.data();
    std::uint32_t* to = scratch.data();
    for (int shift = 0; shift < 32; shift += kBits) {
      std::size_t counts[kBuckets + 1] = {};
      for (std::size_t i = 0; i < values.size(); ++i) ++counts[((from[i] >> shift) & (kBuckets - 1)) + 1];
      for (std::uint32_t b = 1; b <= kBuckets; ++b) counts[b] += counts[b - 1];
      for (std::size_t i = 0; i < values.size(); ++i) to[counts[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
      std::swap(from, to);
    }
    // Three passes leave the result in the scratch buffer.
    if (from != values.data()) values.swap(scratch);
  }
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

namespace {

// Everything a worker reuses from one entry to the next.
struct WorkerState {
  git::ObjectReader reader;
  std::vector<std::uint32_t> hashes;
  std::vector<std::uint32_t> scratch;
};


// Indexes one entry; every reason not to is a silent skip.
void index_entry(WorkerState& state, const TreeEntryTask& task, std::optional<std::string_view> prefix,
                 const PathFilter& filter, std::atomic<std::uint64_t>& admitted, IndexBuilder& builder) {
  if (!common::is_valid_utf8(task.path)) return;
  const std::string path = prefix ? document_path(*prefix, task.path) : task.path;
  if (!filter.accept(path)) return;
  admitted.fetch_add(1, std::memory_order_relaxed);

  std::string_view content;
  if (task.id != git::kEmptyBlobId) {
    // The header tells the size before anything is read, so large blobs never are.
    const auto header = state.reader.read_header(task.id);
    if (!header || header->size > kMaxBlobBytes) return;
    const auto kind = state.reader.read(task.id);
    if (!kind || *kind != git::ObjectKind::kBlob) return;
    content = {reinterpret_cast<const char*>(state.reader.data().data()), state.reader.data().size()};
  }
  if (!common::is_valid_utf8(content)) return;

  state.hashes.clear();
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  for_each_line(content, [&](std::string_view line) {
    ++lines;
    bytes += line.size();
    builder.scheme->gram_hashes(line, state.hashes);
  });
  if (lines == 0 || state.hashes.empty() || bytes / lines > kMaxAverageLineBytes) return;

  auto id = builder.documents.add(path);
  if (!id) {
    builder.fail(std::move(id.error()));
    return;
  }
  if (!*id) return;  // the same path is already a document

  sort_unique(state.hashes, state.scratch);
  if (auto added = builder.postings->add_document(**id, state.hashes); !added) builder.fail(std::move(added.error()));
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
  WorkerState state{std::move(*reader), {}, {}};
  while (auto task = channel.receive()) {
    // Once the index is known to be incomplete, the rest is only drained.
    if (builder.failed()) continue;
    index_entry(state, *task, prefix, filter, admitted, builder);
  }
}

}  // namespace pellum
