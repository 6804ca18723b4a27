// pellumctl: builds the search index of one Git commit. Prints one JSON result line and exits 0 once the
// command line is accepted; a command-line error exits 2, a broken invariant 101 (with the line when it can),
// and a result line that could not be written 74.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "build_command.h"
#include "owner_lock.h"

#include "program_args.h"

namespace {

constexpr int kInternalErrorExit = 101;
// The result line did not reach standard output whole (closed, a full device, a reader gone): whoever runs the
// build must not take silence for an answer. EX_IOERR of sysexits.h.
constexpr int kResultLineLostExit = 74;

// Whether the stream took the whole text.
bool write(std::FILE* stream, std::string_view text) {
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

// Prints the result line and returns `exit_code`, or kResultLineLostExit when the line was lost.
int print_result(const std::string& line, int exit_code) {
  if (write(stdout, line + "\n")) return exit_code;
  write(stderr, "pellumctl: the result line could not be written to standard output\n");
  return kResultLineLostExit;
}

int run_checked(const std::vector<std::string>& args) {
  auto outcome = common::cli::parse(pellum::cli_command(), args);
  if (auto* exit = std::get_if<common::cli::Exit>(&outcome)) return common::cli::finish(*exit);
  const pellum::Build build = pellum::build_options(std::get<common::cli::Matches>(outcome));
  const std::string line = pellum::run_build(build, [](std::string_view note) { write(stderr, note); });
  return print_result(line, 0);
}

// A broken invariant unwinds to here, so every owner on the way (the spill directory among them) cleans up
// before the process ends; the result line says it too.
int run(const std::vector<std::string>& args) {
  std::string what = "internal error";
  try {
    return run_checked(args);
  } catch (const std::exception& e) {
    what += std::string(": ") + e.what();
  } catch (...) {
  }
  write(stderr, "pellumctl: " + what + "\n");
  return print_result(pellum::format_build_output(std::nullopt, what), kInternalErrorExit);
}

#ifndef _WIN32
// A standard stream the caller closed gets /dev/null in its place, so that no file the build opens takes its
// number and receives the result line or the notes. Standard output's stand-in is opened for reading: the
// result line then fails to be written and is told as lost, as on a closed stream.
void fill_closed_standard_streams() {
  for (int fd : {0, 1, 2}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
#ifndef _WIN32
  fill_closed_standard_streams();
  // A reader of the result line that went away is told by a failed write, not by a signal that ends the build
  // untold.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // First, while this is the only thread: every later one inherits the blocked signals.
  pellum::install_interrupt_cleanup();
  common::use_binary_standard_streams();
#ifdef __GLIBC__
  // Every worker fills the postings map and whichever one spills frees it. With an allocator arena per
  // thread, each arena kept the high-water mark of its own share of freed maps, and the resident size crept
  // up with every spill to a third above what one arena needs. With a single arena, though, the workers
  // queued on its lock for the Git library's many small allocations of every file read. Two arenas cost a
  // few MiB at a limit of 64 MiB (a tenth of the limit at 256) and take a few percent off the time.
  mallopt(M_ARENA_MAX, 2);
  // The map's tables (up to a few MiB each) are then reused from the heap rather than mapped and unmapped
  // around every growth and spill: each unmapping held up the page faults of every worker, which cost a
  // fifth of the time at a limit of 256 MiB. 32 MiB is the largest threshold the allocator accepts.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Nor is the heap's freed top handed back after each spill only to be faulted in again by the next map
  // (a fifteenth of the time at 64 MiB); the peak is the limit's either way, and the process ends soon after.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  return run(common::program_arguments(argc, argv));
}
