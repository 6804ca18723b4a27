#include "index_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "file_ops.h"
#include "index_format.h"
#include "metadata_archive.h"
#include "os_path.h"
#include "scarce_resources.h"

namespace pellum {
namespace {

// The stream's order without ranges is encoded in runs of about this size before they are written.
constexpr std::size_t kRunFlushBytes = 1 << 20;
// Ranges held encoded, per pool thread, from the earliest one not yet placed on: enough that no thread waits
// while one range takes longer, few enough that the encoded ranges held in memory stay small.
constexpr std::size_t kRangesInFlightPerThread = 2;
// postings.bin and index.bin are handed to the system for writing each time this many more bytes of them are
// written: the disk then works while the merge does, and the syncs at the end, which every thread waited for,
// find little left to write.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// A file's failure with what was being done to which file: a full disk or a failing device is then told with
// the file it struck.
common::Error about_file(common::Error error, std::string_view doing, const common::File& file) {
  return std::move(error).context(std::string(doing) + " '" + common::path_display(file.path()) + "'");
}

// Removes the staging directory of a write that did not reach its rename.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    if (armed_) remove_tree(dir_);
  }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path dir_;
  bool armed_ = true;
};

// Where one run goes: its blocks at `postings_offset` of postings.bin, the term entries of its first `kept`
// keys from entry `first_entry` of index.bin on.
struct RunPlace {
  std::uint64_t postings_offset = 0;
  std::uint64_t first_entry = 0;
  std::size_t kept = 0;
};

// postings.bin and index.bin while they are written side by side: the blocks go to postings.bin and their term
// entries straight to index.bin behind room for the header, which is written last, once the count is known.
// So no table of every key is held in memory. A run's place in both files follows from the runs before it, so
// runs are placed one after the other, in key order, and written at their places in any order, by any
// thread: place() needs the caller's lock, write() none.
class IndexFilesWriter {
 public:
  IndexFilesWriter(common::File postings, common::File index)
      : postings_(std::move(postings)), index_(std::move(index)) {}

  // The run's place after every run placed before it, checking every block against the 4 GB end first.
  common::Result<RunPlace> place(const EncodedRun& run) {
    const std::size_t keys = run.keys.size();
    if (running_offset_ + run.blocks.size() > kMaxFileOffset) {
      for (std::size_t i = 0; i < keys; ++i) {
        const std::uint64_t end = i + 1 < keys ? run.offsets[i + 1] : run.blocks.size();
        if (auto ok = check_postings_end(running_offset_ + run.offsets[i], end - run.offsets[i]); !ok) {
          return common::fail(std::move(ok.error()));
        }
      }
    }
    // Past the most entries index.bin can address the write fails at the end; the rest need not be kept.
    const RunPlace place{running_offset_, term_count_,
                         static_cast<std::size_t>(std::min<std::uint64_t>(
                             keys, kMaxTermCount - std::min<std::uint64_t>(term_count_, kMaxTermCount)))};
    term_count_ += keys;
    running_offset_ += run.blocks.size();
    return place;
  }

  // Writes a placed run; `entries` is the caller's buffer for its term entries. Several threads may write
  // different runs at once.
  common::Status write(const EncodedRun& run, const RunPlace& place, std::vector<std::uint8_t>& entries) {
    if (auto ok = postings_.write_all_at(std::as_bytes(std::span(run.blocks)), place.postings_offset); !ok) {
      return common::fail(about_file(std::move(ok.error()), "failed to write", postings_));
    }
    note_written(postings_, postings_written_, run.blocks.size());
    entries.resize(kTermEntrySize * place.kept);
    std::uint8_t* entry = entries.data();
    for (std::size_t i = 0; i < place.kept; ++i, entry += kTermEntrySize) {
      TermEntry::store(entry, run.keys[i], static_cast<std::uint32_t>(place.postings_offset + run.offsets[i]));
    }
    auto written = index_.write_all_at(std::as_bytes(std::span(entries)),
                                       kIndexHeaderSize + kTermEntrySize * place.first_entry);
    if (!written) return common::fail(about_file(std::move(written.error()), "failed to write", index_));
    note_written(index_, index_written_, entries.size());
    return {};
  }

  // The index is renamed into place right after its files are written: without the sync, a crash soon after
  // the rename could leave a directory that looks complete but holds truncated files.
  common::Status finish_postings() { return sync_and_close(postings_); }

  // The archive after the term entries, then the header in the room left for it.
  common::Status finish_index(std::span<const std::uint8_t> archive) {
    const std::uint64_t archive_offset = kIndexHeaderSize + kTermEntrySize * term_count_;
    if (auto ok = index_.write_all_at(std::as_bytes(archive), archive_offset); !ok) {
      return common::fail(about_file(std::move(ok.error()), "failed to write", index_));
    }
    const IndexHeader header{kIndexMagic, kIndexFormatVersion, static_cast<std::uint32_t>(term_count_),
                             static_cast<std::uint32_t>(archive_offset)};
    VectorSink bytes;
    if (auto ok = header.write(bytes); !ok) return ok;
    if (auto ok = index_.write_all_at(std::as_bytes(std::span(bytes.bytes())), 0); !ok) {
      return common::fail(about_file(std::move(ok.error()), "failed to write", index_));
    }
    return sync_and_close(index_);
  }

  std::uint64_t term_count() const { return term_count_; }

 private:
  static void note_written(const common::File& file, std::atomic<std::uint64_t>& written, std::uint64_t bytes) {
    const std::uint64_t before = written.fetch_add(bytes);
    if (before / kWritebackBytes != (before + bytes) / kWritebackBytes) file.start_writeback();
  }

  static common::Status sync_and_close(common::File& file) {
    if (auto ok = file.sync(); !ok) return common::fail(about_file(std::move(ok.error()), "failed to sync", file));
    if (auto ok = file.close(); !ok) return common::fail(about_file(std::move(ok.error()), "failed to close", file));
    return {};
  }

  common::File postings_;
  common::File index_;
  std::uint64_t running_offset_ = 0;
  std::uint64_t term_count_ = 0;
  // Bytes written so far by write(), from any thread.
  std::atomic<std::uint64_t> postings_written_{0};
  std::atomic<std::uint64_t> index_written_{0};
};

// Reads the stream key by key on this thread.
common::Status write_stream(PostingsStream& stream, IndexFilesWriter& out) {
  EncodedRun run;
  BlockScratch scratch;
  std::vector<std::uint8_t> entries;
  const auto write_run = [&]() -> common::Status {
    auto place = out.place(run);
    if (!place) return common::fail(std::move(place.error()));
    return out.write(run, *place, entries);
  };
  while (true) {
    auto more = stream.next();
    if (!more) {
      run.error = std::move(more.error());
      break;
    }
    if (!*more) break;
    if (auto ok = encode_block(stream.key(), stream.ids(), run, scratch); !ok) {
      run.error = std::move(ok.error());
      break;
    }
    if (run.blocks.size() >= kRunFlushBytes) {
      if (auto ok = write_run(); !ok) return ok;
      run.clear();
    }
  }
  if (auto ok = write_run(); !ok) return ok;
  if (run.error) return common::fail(std::move(*run.error));
  return {};
}

// Merges, encodes and writes the ranges on the pool's threads. A thread that has encoded a range places every
// range that is ready, in key order, under the lock (offsets only), and then writes the ranges it placed at
// their offsets outside it, so no thread waits for one writer. At most kRangesInFlightPerThread ranges per
// thread are held encoded, so memory stays bounded however slow the disk. The first error in key order is the
// result, as if read and written in order.
// `meanwhile` runs on the calling thread while the pool works.
common::Status write_ranges(PostingsRanges& ranges, ThreadPool& pool, IndexFilesWriter& out,
                            const std::function<void()>& meanwhile) {
  const std::size_t count = ranges.range_count();
  const std::size_t window = std::max<std::size_t>(1, std::min(count, kRangesInFlightPerThread * pool.size()));
  // A slot is taken by the thread that encodes its range, handed over when the range is ready, and belongs to
  // the thread that placed it until that thread has written it.
  enum class SlotState { kFree, kEncoding, kReady, kWriting };
  struct Slot {
    EncodedRun run;
    RunPlace place;
    SlotState state = SlotState::kFree;
  };
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable room;
  std::size_t next_range = 0;
  std::size_t placed = 0;
  bool stop = false;
  // The failure of the earliest range that failed, placed or written.
  std::size_t failed_range = count;
  common::Status result;
  std::exception_ptr thrown;

  // Called with the lock held.
  const auto fail_range = [&](std::size_t range, common::Error error) {
    if (range < failed_range) {
      failed_range = range;
      result = common::fail(std::move(error));
    }
    stop = true;
  };

  auto worker = [&](std::size_t) {
    try {
      auto scratch = ranges.make_scratch();
      EncodedRun run;
      BlockScratch block_scratch;
      std::vector<std::uint8_t> entries;
      std::vector<std::size_t> to_write;
      const EmitPosting encode = [&](std::uint32_t key, std::span<const std::uint32_t> ids) {
        return encode_block(key, ids, run, block_scratch);
      };
      while (true) {
        std::size_t range = 0;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] {
            return stop || next_range == count || slots[next_range % window].state == SlotState::kFree;
          });
          if (stop || next_range == count) return;
          range = next_range++;
          slots[range % window].state = SlotState::kEncoding;
        }
        run.clear();
        if (auto merged = ranges.merge_range(range, *scratch, encode); !merged) run.error = std::move(merged.error());
        to_write.clear();
        {
          std::lock_guard lock(mutex);
          Slot& slot = slots[range % window];
          std::swap(slot.run, run);  // the slot's emptied buffers come back for the next range
          slot.state = SlotState::kReady;
          while (!stop && placed < count && slots[placed % window].state == SlotState::kReady) {
            Slot& next = slots[placed % window];
            auto place = out.place(next.run);
            if (!place) {
              fail_range(placed, std::move(place.error()));
            } else if (next.run.error) {
              fail_range(placed, std::move(*next.run.error));
            } else {
              next.place = *place;
              next.state = SlotState::kWriting;
              to_write.push_back(placed++);
            }
          }
        }
        for (std::size_t written : to_write) {
          Slot& slot = slots[written % window];
          auto ok = out.write(slot.run, slot.place, entries);
          slot.run.clear();
          std::lock_guard lock(mutex);
          if (!ok) fail_range(written, std::move(ok.error()));
          slot.state = SlotState::kFree;
        }
        // Slots were freed, or the work stopped: either may let a waiting thread go on.
        room.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        if (!thrown) thrown = std::current_exception();
        stop = true;
      }
      room.notify_all();
    }
  };

  pool.start(worker);
  try {
    meanwhile();
  } catch (...) {
    pool.wait();  // the pool's job refers to this frame
    throw;
  }
  pool.wait();
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace

common::Result<DiskIndex> write_disk_index(const std::filesystem::path& cache_dir, CommitIdView commit_id,
                                           std::uint64_t git_revision, std::vector<std::string> documents,
                                           std::unique_ptr<PostingsStream> postings, std::string_view scheme_name,
                                           std::vector<std::uint32_t> extra_values, ThreadPool* pool) {
  // Held in a local so that the stream (and the spill files behind it) is gone by the time any path returns.
  std::unique_ptr<PostingsStream> stream = std::move(postings);
  if (auto done = DiskIndex::find_complete(cache_dir, commit_id)) return std::move(*done);

  const std::uint64_t document_count = documents.size();
  auto index = DiskIndex::create_staging(cache_dir, commit_id);
  if (!index) return common::fail(std::move(index.error()));
  StagingCleanup cleanup(*index->staging_dir());
  const std::filesystem::path& dir = index->write_dir();

  // Both files are written at offsets only: every run at its place, the header last.
  const auto create = [](const std::filesystem::path& path, std::string_view what) -> common::Result<common::File> {
    auto file = common::File::open(path, common::FileMode::kCreateTruncate);
    if (!file) {
      return common::fail(std::move(file.error()).context(std::string(what) + " '" + common::path_display(path) + "'"));
    }
    return file;
  };
  auto postings_file = create(dir / kPostingsFileName, "failed to create postings file");
  if (!postings_file) return common::fail(std::move(postings_file.error()));
  auto index_file = create(dir / kIndexFileName, "failed to create index file");
  if (!index_file) return common::fail(std::move(index_file.error()));
  IndexFilesWriter out(std::move(*postings_file), std::move(*index_file));

  // The metadata's archive depends on the documents alone: with a pool it is built on this thread while the
  // pool merges, rather than on one thread after the merge while the others wait. The documents go once it
  // is built, so what is held through the merge hardly grows.
  std::optional<common::Result<std::vector<std::uint8_t>>> archive;
  const auto build_archive = [&] {
    IndexMetadata metadata;
    std::copy(commit_id.begin(), commit_id.end(), metadata.commit_id.begin());
    metadata.scheme_name = std::string(scheme_name);
    metadata.documents = std::move(documents);
    metadata.extra_values = std::move(extra_values);
    archive = serialize_index_metadata(metadata);
  };
  PostingsRanges* ranges = pool != nullptr ? stream->ranges() : nullptr;
  auto streamed = ranges != nullptr ? write_ranges(*ranges, *pool, out, build_archive) : write_stream(*stream, out);
  if (!streamed) return common::fail(std::move(streamed.error()));
  // postings.bin is complete: it is synced while the metadata is serialized and index.bin is finished, which
  // one after the other left every thread idle for the time of two syncs at the end of every build. Its
  // error, if any, still comes first, as it did when it was synced first.
  auto postings_synced = run_beside("the sync of postings.bin", [&out] { return out.finish_postings(); });
  // The merge's spill files are no longer needed once every key is out. Removed beside the syncs: the
  // system drops their cached pages on the calling thread, a third of a second for gcc's 300 MB at a limit
  // of 64 MiB, which came after the merge on one thread while the rest waited. Every path out waits for it.
  auto spill_removed = run_beside("the removal of the spill files", [&stream] { stream.reset(); });
  auto finished = [&]() -> common::Status {
    if (auto ok = check_term_count(out.term_count()); !ok) return ok;
    if (!archive) build_archive();
    if (!*archive) return common::fail("failed to serialize metadata");
    return out.finish_index(**archive);
  }();
  if (auto ok = postings_synced.get(); !ok) return common::fail(std::move(ok.error()));
  if (!finished) return common::fail(std::move(finished.error()));

  if (auto ok = index->write_metadata(git_revision); !ok) return common::fail(std::move(ok.error()));

  cleanup.disarm();  // from here on the staging directory belongs to finalize_staging
  return DiskIndex::finalize_staging(std::move(*index), document_count);
}

}  // namespace pellum
