// The writer of one commit's index files: postings.bin and index.bin (index_format.h) with the archived
// IndexMetadata (metadata_archive.h), and metadata.json, written into a staging directory that is renamed into
// place (disk_index.h).
//
//   auto index = write_disk_index(cache_dir, commit_id, commit_count, std::move(paths), std::move(merged),
//                                 "github-sparse-freq", /*extra_values=*/{});
//   if (!index) return common::fail(std::move(index.error()).context("failed to serialize index"));
//   report(index->final_dir());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disk_index.h"
#include "error.h"
#include "pool.h"
#include "postings_stream.h"

namespace pellum {

// Writes the index of one commit through a staging directory into <cache_dir>/<commit hex>, or returns the
// directory at once when it already holds a complete index. The postings stream is released before the call
// returns, and a failed write leaves no staging directory behind. With a pool, a stream that can be cut into
// ranges is merged, encoded and written on the pool's threads while the calling thread builds the metadata's
// archive; the files are the same.
common::Result<DiskIndex> write_disk_index(const std::filesystem::path& cache_dir, CommitIdView commit_id,
                                           std::uint64_t git_revision, std::vector<std::string> documents,
                                           std::unique_ptr<PostingsStream> postings, std::string_view scheme_name,
                                           std::vector<std::uint32_t> extra_values, ThreadPool* pool = nullptr);

}  // namespace pellum
