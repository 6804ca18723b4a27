#include "postings_merge.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "os_path.h"
#include "scarce_resources.h"

namespace pellum {
namespace {

// Takes every table apart into its sorted runs, the tables shared out among the threads on which
// `run_everywhere` runs the job it is given (returning once each has finished it).
template <class Run>
std::vector<std::vector<PostingTable::Sorted>> sort_tables(std::vector<PostingTable>& tables, Run&& run_everywhere) {
  std::vector<std::vector<PostingTable::Sorted>> parts(tables.size());
  std::atomic<std::size_t> next_table{0};
  run_everywhere([&] {
    PostingTable::SortBuffers buffers;
    for (std::size_t table = next_table++; table < tables.size(); table = next_table++) {
      parts[table] = tables[table].take_runs(&buffers);
    }
  });
  return parts;
}

}  // namespace

struct MergedPostingsIter::SegmentSource {
  SpillSegment segment;
  common::File file;
};

// The merge of one range: a reader over every segment's stretch of the range and the map's entries in it,
// with a min-heap of (key, source) holding one element for every source that has a record ahead. Kept by a
// thread from range to range, so that its buffers are allocated once.
class RangeCursor final : public PostingsRanges::Scratch {
 public:
  common::Status open(MergedPostingsIter& merge, std::size_t range) {
    close();
    merge_ = &merge;
    range_ = range;
    open_ = true;
    active_ = 0;
    heap_.clear();
    unread_head_ = false;
    view_ = {};

    std::size_t active = 0;
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      if (segment.range_records[range + 1] != segment.range_records[range]) ++active;
    }
    constexpr std::size_t kWord = sizeof(std::uint32_t);
    const std::size_t share = active == 0 ? 0 : std::max(kMinSourceBufferBytes, kMergeReadBudgetBytes / active) / kWord;
    std::size_t used = 0;
    slices_.clear();  // (offset in buffer_, length) per active source, in words
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      if (segment.range_records[range + 1] == segment.range_records[range]) continue;
      const std::uint64_t length = segment.range_offsets[range + 1] - segment.range_offsets[range];
      const auto size = static_cast<std::size_t>(
          std::min<std::uint64_t>(share, std::max<std::uint64_t>((length + kWord - 1) / kWord, 1)));
      slices_.emplace_back(used, size);
      used += size;
    }
    if (buffer_.size() < used) buffer_.resize(used);

    // The readers of the last range are turned to this one's stretches; only a range with more segments than
    // any before makes new ones.
    std::size_t slice = 0;
    for (const auto& source : merge.segments_) {
      const SpillSegment& segment = source.segment;
      const std::uint32_t records = segment.range_records[range + 1] - segment.range_records[range];
      if (records == 0) continue;
      const auto [at, size] = slices_[slice++];
      const std::span<std::uint32_t> buffer(buffer_.data() + at, size);
      const std::uint64_t begin = segment.range_offsets[range];
      const std::uint64_t end = segment.range_offsets[range + 1];
      if (active_ < sources_.size()) {
        SpillSegmentReader& reader = sources_[active_].reader;
        reader.file_->read_stretch(source.file, segment.path, begin, end, buffer);
        reader.records_left_ = records;
      } else {
        auto file = std::make_unique<SpillSegmentReader::File>(source.file, segment.path, begin, end, buffer);
        sources_.push_back(Source{SpillSegmentReader(std::move(file), records), {}});
      }
      ++active_;
      auto first = read_head(sources_[active_ - 1]);
      if (!first) return common::fail(std::move(first.error()));
      if (*first) push(entry(**first, active_ - 1));
    }

    memory_.clear();
    for (std::size_t at = merge.memory_range_starts_[range]; at < merge.memory_range_starts_[range + 1]; ++at) {
      const MergedPostingsIter::MemoryStretch& stretch = merge.memory_stretches_[at];
      push(entry(stretch.run->key(stretch.begin), kMemorySource | static_cast<std::uint32_t>(memory_.size())));
      memory_.push_back(stretch);
    }
    return {};
  }

  // The next key of the range into key() and ids(); false at its end. The range is closed at its end or error.
  common::Result<bool> next() {
    auto more = advance_key();
    if (!more || !*more) close();
    return more;
  }

  // Ends the range; the merge may then free the memory behind it.
  void close() {
    if (!open_) return;
    open_ = false;
    active_ = 0;
    memory_.clear();
    merge_->finish_range(range_);
  }

  std::uint32_t key() const { return key_; }
  std::span<const std::uint32_t> ids() const { return view_; }

 private:
  // Heap elements are (key, source) packed into one number, key high: one comparison orders by key, then
  // by source. The heap is written out because every step takes the top and puts the same source's next key
  // back, which one sift down does (a pop and a push would take two).
  // A source of the map left in memory: this bit and its place in memory_.
  static constexpr std::uint32_t kMemorySource = std::uint32_t{1} << 31;
  static std::uint64_t entry(std::uint32_t key, std::size_t source) {
    return (std::uint64_t{key} << 32) | static_cast<std::uint32_t>(source);
  }
  struct Source {
    SpillSegmentReader reader;
    RecordHead head;
  };

  void push(std::uint64_t value) {
    std::size_t at = heap_.size();
    heap_.push_back(value);
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent] <= value) break;
      heap_[at] = heap_[parent];
      at = parent;
    }
    heap_[at] = value;
  }
  void sift_down_top(std::uint64_t value) {
    const std::size_t size = heap_.size();
    std::size_t at = 0;
    while (true) {
      std::size_t child = 2 * at + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
      if (heap_[child] >= value) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = value;
  }
  void pop_top() {
    const std::uint64_t last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down_top(last);
  }

  // Reads the source's next head into its look-ahead; its key, or nothing at the end of the stretch.
  static common::Result<std::optional<std::uint32_t>> read_head(Source& source) {
    auto head = source.reader.next_head();
    if (!head) return common::fail(std::move(head.error()));
    if (!*head) return std::nullopt;
    source.head = **head;
    return source.head.key;
  }

  // Appends the ids of the source's look-ahead record, keeping ids_ sorted, and refills the look-ahead;
  // returns the source's next key, or nothing at its end.
  common::Result<std::optional<std::uint32_t>> take(std::uint32_t source) {
    const std::size_t run_start = ids_.size();
    common::Result<std::optional<std::uint32_t>> next_key = std::nullopt;
    if ((source & kMemorySource) != 0) {
      MergedPostingsIter::MemoryStretch& stretch = memory_[source & ~kMemorySource];
      const std::span<const std::uint32_t> ids = stretch.run->ids(stretch.begin);
      ids_.insert(ids_.end(), ids.begin(), ids.end());
      if (++stretch.begin < stretch.end) next_key = stretch.run->key(stretch.begin);
    } else {
      Source& from = sources_[source];
      if (auto read = from.reader.append_ids(from.head.count, ids_); !read) {
        return common::fail(std::move(read.error()));
      }
      next_key = read_head(from);
    }
    merge_run(run_start);
    return next_key;
  }

  // Merges the run just appended with the runs before it. Every run arrives sorted (segments are written
  // sorted, and the map's lists are sorted when the merge is made), so the sort only guards against a damaged
  // segment. Segments hold documents of ever later spills, so the runs mostly follow each other and the merge
  // is seldom needed.
  void merge_run(std::size_t run_start) {
    const auto begin = ids_.begin();
    const auto middle = begin + static_cast<std::ptrdiff_t>(run_start);
    if (!std::is_sorted(middle, ids_.end())) std::sort(middle, ids_.end());
    if (run_start == 0 || middle == ids_.end() || *(middle - 1) <= *middle) return;
    merged_.resize(ids_.size());
    std::merge(begin, middle, middle, ids_.end(), merged_.begin());
    ids_.swap(merged_);
  }

  // Whether a source other than the top one holds the top key: its element is then one of the top's children.
  bool top_key_shared() const {
    const std::size_t size = heap_.size();
    return (size > 1 && static_cast<std::uint32_t>(heap_[1] >> 32) == key_) ||
           (size > 2 && static_cast<std::uint32_t>(heap_[2] >> 32) == key_);
  }

  static bool strictly_ascending(std::span<const std::uint32_t> ids) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i - 1] >= ids[i]) return false;
    }
    return true;
  }

  // The key of the top source alone: its ids handed on where they lie, in the map or in the segment reader's
  // buffer, unless they must be read in pieces or put in order. A segment's next head is read at the next
  // call, as reading it now could refill the buffer under the ids handed on.
  common::Status take_alone(std::uint32_t source) {
    if ((source & kMemorySource) != 0) {
      MergedPostingsIter::MemoryStretch& stretch = memory_[source & ~kMemorySource];
      view_ = stretch.run->ids(stretch.begin);
      if (++stretch.begin < stretch.end) {
        sift_down_top(entry(stretch.run->key(stretch.begin), source));
      } else {
        pop_top();
      }
    } else {
      Source& from = sources_[source];
      if (auto in_buffer = from.reader.view_ids(from.head.count)) {
        view_ = *in_buffer;
      } else {
        if (auto read = from.reader.append_ids(from.head.count, ids_); !read) return read;
        view_ = ids_;
      }
      unread_head_ = true;
    }
    // Every list arrives ascending (segments are written so, and the map's lists are sorted when the merge is
    // made); only a damaged segment needs this.
    if (!strictly_ascending(view_)) {
      if (view_.data() != ids_.data()) ids_.assign(view_.begin(), view_.end());
      std::sort(ids_.begin(), ids_.end());
      ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
      view_ = ids_;
    }
    return {};
  }

  common::Result<bool> advance_key() {
    ids_.clear();
    if (unread_head_) {
      unread_head_ = false;
      const auto source = static_cast<std::uint32_t>(heap_.front());
      auto next_key = read_head(sources_[source]);
      if (!next_key) return common::fail(std::move(next_key.error()));
      if (*next_key) {
        sift_down_top(entry(**next_key, source));
      } else {
        pop_top();
      }
    }
    if (heap_.empty()) return false;
    key_ = static_cast<std::uint32_t>(heap_.front() >> 32);
    if (!top_key_shared()) {
      if (auto taken = take_alone(static_cast<std::uint32_t>(heap_.front())); !taken) {
        return common::fail(std::move(taken.error()));
      }
      return true;
    }
    do {
      const auto source = static_cast<std::uint32_t>(heap_.front());
      auto next_key = take(source);
      if (!next_key) return common::fail(std::move(next_key.error()));
      if (*next_key) {
        sift_down_top(entry(**next_key, source));
      } else {
        pop_top();
      }
    } while (!heap_.empty() && static_cast<std::uint32_t>(heap_.front() >> 32) == key_);
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    view_ = ids_;
    return true;
  }

  MergedPostingsIter* merge_ = nullptr;
  std::size_t range_ = 0;
  bool open_ = false;
  std::vector<std::uint32_t> buffer_;
  std::vector<std::pair<std::size_t, std::size_t>> slices_;
  // The readers of the open range are the first active_; the rest wait to be turned to a later range's.
  std::vector<Source> sources_;
  std::size_t active_ = 0;
  // The map's entries in the range not yet taken, run by run.
  std::vector<MergedPostingsIter::MemoryStretch> memory_;
  std::vector<std::uint64_t> heap_;
  std::uint32_t key_ = 0;
  // The current key's ids: ids_, or a list where it lies when one source alone held the key.
  std::span<const std::uint32_t> view_;
  // Whether the top source's next head is still to be read (see take_alone).
  bool unread_head_ = false;
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> merged_;
};

MergedPostingsIter::MergedPostingsIter() = default;

common::Result<std::unique_ptr<MergedPostingsIter>> MergedPostingsIter::create(SpillableIndex&& index,
                                                                               ThreadPool* pool) {
  static_assert(kMergeRangeBits >= SpillableIndex::kShardBits, "a merge range must lie within one shard");
  constexpr std::size_t kRangesPerShard = kMergeRanges / SpillableIndex::kShards;

  // Every part leaves the index here; `merged` owns the spill directory from the start, so a failure below
  // closes the segments opened so far and then removes the directory, in that order.
  std::unique_ptr<MergedPostingsIter> merged(new MergedPostingsIter());
  std::optional<common::Error> failed_spill;
  std::vector<SpillSegment> segments;
  {
    std::lock_guard lock(index.segments_mutex_);
    failed_spill = std::exchange(index.failed_spill_, std::nullopt);
    segments = std::exchange(index.segments_, {});
  }
  index.estimated_bytes_.store(0);
  std::vector<PostingTable> tables = index.take_tables();
  if (pool != nullptr) {
    merged->memory_ = sort_tables(tables, [pool](const std::function<void()>& job) {
      pool->broadcast([&job](std::size_t) { job(); });
    });
  } else {
    merged->memory_ = sort_tables(tables, [](const std::function<void()>& job) { job(); });
  }
  merged->spill_dir_ = std::move(index.spill_dir_);

  // Postings were lost with a failed spill: a merge would yield an index that silently lacks them.
  if (failed_spill) return common::fail(std::move(*failed_spill));

  merged->segments_.reserve(segments.size());
  std::vector<std::uint32_t> first_ids;
  for (SpillSegment& segment : segments) {
    auto handle = common::File::open(segment.path, common::FileMode::kRead);
    if (!handle) {
      return common::fail(
          std::move(handle.error()).context("failed to open spill file: " + common::path_display(segment.path)));
    }
    // The file's own record count and first record must be readable before the merge starts.
    std::uint32_t small_buffer[64];
    SpillSegmentReader check(
        std::make_unique<SpillSegmentReader::File>(*handle, segment.path, 0, std::numeric_limits<std::uint64_t>::max(),
                                                   std::span<std::uint32_t>(small_buffer)),
        /*records=*/0);
    std::uint32_t records = 0;
    if (auto read = check.file_->read_exact(&records, sizeof records); !read) {
      return common::fail(std::move(read.error()));
    }
    if (records == 0) {
      // A segment of no records is a source with nothing to give, whatever its ranges once held.
      std::fill(segment.range_records.begin(), segment.range_records.end(), 0);
    } else if (records != segment.records) {
      return common::fail("spill file does not hold what was written: " + common::path_display(segment.path));
    } else {
      check.records_left_ = records;
      auto head = check.next_head();
      if (!head) return common::fail(std::move(head.error()));
      first_ids.clear();
      if (auto read = check.append_ids((*head)->count, first_ids); !read) return common::fail(std::move(read.error()));
    }
    merged->segments_.push_back(SegmentSource{std::move(segment), std::move(*handle)});
  }

  merged->memory_range_starts_.assign(kMergeRanges + 1, 0);
  merged->shard_ranges_left_ = std::make_unique<std::atomic<std::uint32_t>[]>(SpillableIndex::kShards);
  for (std::size_t shard = 0; shard < SpillableIndex::kShards; ++shard) {
    merged->shard_ranges_left_[shard].store(kRangesPerShard);
    const std::vector<PostingTable::Sorted>& runs = merged->memory_[shard];
    std::vector<std::size_t> begins(runs.size(), 0);
    for (std::size_t r = shard * kRangesPerShard; r < (shard + 1) * kRangesPerShard; ++r) {
      merged->memory_range_starts_[r] = merged->memory_stretches_.size();
      for (std::size_t run = 0; run < runs.size(); ++run) {
        std::size_t end = begins[run];
        while (end < runs[run].size() && merge_range_of(runs[run].key(end)) == r) ++end;
        if (end != begins[run]) merged->memory_stretches_.push_back(MemoryStretch{&runs[run], begins[run], end});
        begins[run] = end;
      }
    }
  }
  merged->memory_range_starts_[kMergeRanges] = merged->memory_stretches_.size();
  merged->sequential_ = merged->make_scratch();
  return merged;
}

MergedPostingsIter::~MergedPostingsIter() {
  // Windows cannot delete an open file: close every segment before the directory goes.
  sequential_.reset();
  std::vector<std::filesystem::path> files;
  for (const SegmentSource& source : segments_) files.push_back(source.segment.path);
  segments_.clear();
  // Removing a file drops its cached pages on the thread that removes it: the segments of gcc at a limit of
  // 64 MiB took a third of a second one after another, at the end of the build with every other thread idle.
  // They go side by side; the directory then takes whatever is left.
  try {
    std::atomic<std::size_t> next{0};
    const auto remove_files = [&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        std::error_code ignored;
        std::filesystem::remove(files[i], ignored);
      }
    };
    const std::size_t helpers = std::min(files.size(), ThreadPool::available_processors()) - (files.empty() ? 0 : 1);
    std::vector<std::jthread> removers;
    for (std::size_t i = 0; i < helpers; ++i) removers.push_back(start_thread("a spill file's removal", remove_files));
    remove_files();
  } catch (const std::system_error&) {
    // No thread to spare: the directory's removal takes the files one by one.
  }
  spill_dir_.remove();
}

void MergedPostingsIter::finish_range(std::size_t range) {
  const std::size_t shard = range / (kMergeRanges / SpillableIndex::kShards);
  if (shard_ranges_left_[shard].fetch_sub(1) == 1) memory_[shard].clear();
}

std::unique_ptr<PostingsRanges::Scratch> MergedPostingsIter::make_scratch() const {
  return std::make_unique<RangeCursor>();
}

common::Status MergedPostingsIter::merge_range(std::size_t range, Scratch& scratch, const EmitPosting& emit) {
  auto& cursor = static_cast<RangeCursor&>(scratch);
  auto merged = [&]() -> common::Status {
    if (auto opened = cursor.open(*this, range); !opened) return opened;
    while (true) {
      auto more = cursor.next();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) return {};
      if (auto ok = emit(cursor.key(), cursor.ids()); !ok) return ok;
    }
  }();
  cursor.close();
  return merged;
}

common::Result<bool> MergedPostingsIter::next() {
  // The writer stops at the first error; a later call must not pretend the stream went on normally.
  if (failed_) return common::fail("the merged postings stream failed earlier");
  auto& cursor = static_cast<RangeCursor&>(*sequential_);
  while (true) {
    if (!in_range_) {
      if (next_range_ == kMergeRanges) return false;
      in_range_ = true;
      if (auto opened = cursor.open(*this, next_range_++); !opened) {
        failed_ = true;
        cursor.close();
        return common::fail(std::move(opened.error()));
      }
    }
    auto more = cursor.next();
    if (!more) {
      failed_ = true;
      return common::fail(std::move(more.error()));
    }
    if (*more) return true;
    in_range_ = false;
  }
}

std::uint32_t MergedPostingsIter::key() const { return static_cast<const RangeCursor&>(*sequential_).key(); }

std::span<const std::uint32_t> MergedPostingsIter::ids() const {
  return static_cast<const RangeCursor&>(*sequential_).ids();
}

}  // namespace pellum
