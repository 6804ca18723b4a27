// Commit-graph files made byte by byte, and the means to damage them: the tests of the graph reader build
// exactly the file a case needs, and the count's tests damage the files Git wrote in place.
//
//   std::string file = graph_bytes({{id(0x10), {}}, {id(0x20), {0}}});     // two commits, the second on the first
//   put_be32(file, find_chunk(file, "CDAT") + 20, 7);                       // the first's parent: position 7
//
// A file is a std::string of bytes so that a damage is one line of string editing.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "git/repository.h"

namespace pellum::testing {

// An id whose first byte files it under `first` in the fan-out; `second` tells apart ids under one first byte.
inline git::Oid graph_id(std::uint8_t first, std::uint8_t second = 0) {
  git::Oid id{};
  id.fill(0x5a);
  id[0] = first;
  id[1] = second;
  return id;
}

struct GraphCommit {
  git::Oid id;
  std::vector<std::uint32_t> parents;  // positions: those of the layers below, then this file's in id order
};

inline void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

inline std::uint32_t get_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The offset of the chunk `id` (four letters) in the file, from its chunk table; 0 when it has none.
inline std::size_t find_chunk(const std::string& bytes, const char* id) {
  const std::size_t chunks = static_cast<std::uint8_t>(bytes[6]);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t entry = 8 + 12 * i;
    if (bytes.compare(entry, 4, id) == 0) {
      return static_cast<std::size_t>(std::uint64_t{get_be32(bytes, entry + 4)} << 32 | get_be32(bytes, entry + 8));
    }
  }
  return 0;
}

// A commit-graph file of `commits`, which must be given in id order (their order is their positions, after
// the `base_hashes.size()` layers below that hold `base` commits). Octopus merges get EDGE lists; a layer on
// bases gets BASE; the trailer is `trailer` (a chain names each layer by it).
inline std::string graph_bytes(const std::vector<GraphCommit>& commits, std::span<const git::Oid> base_hashes = {},
                               const git::Oid& trailer = {}) {
  constexpr std::uint32_t kNoParent = 0x70000000, kFlag = 0x80000000;
  std::string fanout(1024, '\0'), ids, data, edges, bases;
  std::uint32_t counts[256] = {};
  for (const auto& commit : commits) {
    ++counts[commit.id[0]];
    ids.append(reinterpret_cast<const char*>(commit.id.data()), 20);
    std::string row(36, '\0');
    const auto& p = commit.parents;
    put_be32(row, 20, p.empty() ? kNoParent : p[0]);
    if (p.size() <= 2) {
      put_be32(row, 24, p.size() < 2 ? kNoParent : p[1]);
    } else {
      put_be32(row, 24, kFlag | static_cast<std::uint32_t>(edges.size() / 4));
      for (std::size_t i = 1; i < p.size(); ++i) {
        std::string entry(4, '\0');
        put_be32(entry, 0, p[i] | (i + 1 == p.size() ? kFlag : 0));
        edges += entry;
      }
    }
    data += row;
  }
  std::uint32_t running = 0;
  for (int b = 0; b < 256; ++b) put_be32(fanout, 4 * b, running += counts[b]);
  for (const auto& hash : base_hashes) bases.append(reinterpret_cast<const char*>(hash.data()), 20);

  std::vector<std::pair<const char*, const std::string*>> chunks = {{"OIDF", &fanout}, {"OIDL", &ids}, {"CDAT", &data}};
  if (!edges.empty()) chunks.push_back({"EDGE", &edges});
  if (!bases.empty()) chunks.push_back({"BASE", &bases});
  std::string out = "CGPH";
  out += '\1';
  out += '\1';
  out += static_cast<char>(chunks.size());
  out += static_cast<char>(base_hashes.size());
  std::uint64_t offset = 8 + 12 * (chunks.size() + 1);
  const auto put_entry = [&out](const char* id, std::uint64_t at) {
    std::string entry(12, '\0');
    std::memcpy(entry.data(), id, 4);
    put_be32(entry, 4, static_cast<std::uint32_t>(at >> 32));
    put_be32(entry, 8, static_cast<std::uint32_t>(at));
    out += entry;
  };
  for (const auto& [id, chunk] : chunks) {
    put_entry(id, offset);
    offset += chunk->size();
  }
  put_entry("\0\0\0\0", offset);
  for (const auto& chunk : chunks) out += *chunk.second;
  out.append(reinterpret_cast<const char*>(trailer.data()), 20);
  return out;
}

inline std::string read_graph_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the file whole; Git leaves its graph files read-only, so what is there is removed first.
inline void write_graph_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace pellum::testing
