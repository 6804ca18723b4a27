// The system half of starting the proxy child, one implementation per system (proxy_child_posix.cpp,
// proxy_child_win32.cpp; the build takes the one of its system). proxy_child.cpp holds what is the same on
// both: the child's environment, the handshake and its deadline, and the owner of the running child.
//
//   auto spawned = spawn_child(program, args, environment);        // running; its output is a pipe
//   auto n = spawned->output->read(buffer);                         // 0 once the child's end is closed
//
// Why a seam: the portable half is tested against the real child on both systems, and keeps no #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace sandbox::network {

// The child as the system knows it; a ChildProcess owns one.
class RunningChild {
 public:
  virtual ~RunningChild() = default;
  // Ends the process with exit code 1, waits until it is gone and lets go of it; a process that has exited
  // already counts as ended. Idempotent.
  virtual void end() = 0;
  virtual std::uint32_t pid() const = 0;
};

// The launcher's end of the pipe that is the child's standard output, closed with its owner.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads what has arrived, at most buffer.size() bytes, waiting for the first; 0 at the end of the stream
  // (every writer's end closed); the system's error text otherwise.
  virtual common::Result<std::size_t> read(std::span<char> buffer) = 0;
};

struct SpawnedChild {
  std::unique_ptr<RunningChild> process;
  std::unique_ptr<PipeReader> output;
};

// `program` with `args`, running, as start_proxy_child_process describes it; `environment` is the child's
// whole environment ("name=value" each). Fails with a startup error holding the system's text.
common::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment);

// The launcher's environment ("name=value" each; WTF-8 on Windows, so nothing is lost).
std::vector<std::string> launcher_environment();

}  // namespace sandbox::network
