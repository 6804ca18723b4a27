// pellumctl: builds the search index of one Git commit. Prints one JSON result line and exits 0 once the
// command line is accepted; only a command-line error (2) or a broken invariant ends it otherwise.
#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "build_command.h"
#include "owner_lock.h"

#include "program_args.h"

namespace {

constexpr int kInternalErrorExit = 101;

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int run_checked(const std::vector<std::string>& args) {
  auto outcome = common::cli::parse(pellum::cli_command(), args);
  if (auto* exit = std::get_if<common::cli::Exit>(&outcome)) return common::cli::finish(*exit);
  const pellum::Build build = pellum::build_options(std::get<common::cli::Matches>(outcome));
  const std::string line = pellum::run_build(build, [](std::string_view note) { write(stderr, note); });
  write(stdout, line + "\n");
  return 0;
}

// A broken invariant unwinds to here, so every owner on the way (the spill directory among them) cleans up
// before the process ends.
int run(const std::vector<std::string>& args) {
  try {
    return run_checked(args);
  } catch (const std::exception& e) {
    write(stderr, std::string("pellumctl: internal error: ") + e.what() + "\n");
  } catch (...) {
    write(stderr, "pellumctl: internal error\n");
  }
  return kInternalErrorExit;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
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
