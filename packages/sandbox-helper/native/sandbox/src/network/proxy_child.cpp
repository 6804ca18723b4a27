#include "network/proxy_child.h"

#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "network/logging.h"
#include "network/proxy_child_system.h"
#include "network/proxy_error.h"
#include "os_process.h"
#include "unicode.h"
#include "utf8.h"

namespace sandbox::network {
namespace {

// One buffered read of the child's standard output; the line is far shorter.
constexpr std::size_t kReadBufferSize = 8 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

common::Error startup_error(std::string_view message) { return proxy_error(ProxyErrorKind::Startup, message); }

// The white-space separated pieces of `text` (Unicode White_Space), none empty.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto step = common::decode_utf8(text, pos);
    bool blank = step.valid && common::is_white_space(step.code_point);
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Unsigned 16-bit decimal with an optional leading '+'; the first offending character decides the error.
common::Result<std::uint16_t> parse_port(std::string_view token) {
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return common::fail(std::string(kInvalidDigit));
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return common::fail(std::string(kInvalidDigit));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return common::fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// The reader thread's body: the first line (with its line feed, if any) or the read's error text.
common::Result<std::string> read_proxy_stdout_line(PipeReader& output) {
  std::string line;
  std::string buffer(kReadBufferSize, '\0');
  for (;;) {
    auto n = output.read(buffer);
    if (!n) return common::fail(std::move(n.error()));
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    auto feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));  // what follows the first line is not read as handshake
      break;
    }
    line.append(chunk);
  }
  if (!common::is_valid_utf8(line)) return common::fail(std::string(kNotUtf8));
  return line;
}

struct LineResult {
  common::Result<std::string> line = std::string();
  bool timed_out = false;
};

// The reader owns the pipe end and closes it when it has read; the caller waits on a one-message channel
// until the deadline, never on the thread itself.
common::Result<LineResult> read_handshake_line_with_timeout(std::unique_ptr<PipeReader> output,
                                                            std::chrono::milliseconds timeout) {
  auto channel = std::make_shared<std::promise<common::Result<std::string>>>();
  auto received = channel->get_future();
  try {
    // A thread that cannot start drops its function, and the pipe end with it.
    std::thread([output = std::move(output), channel]() mutable {
      auto line = read_proxy_stdout_line(*output);
      output.reset();
      channel->set_value(std::move(line));
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(startup_error(std::string("cannot start the handshake reader: ") + e.what()));
  }
  // std::future measures wait_for on the steady clock: a change of the wall clock cannot stretch the wait.
  if (received.wait_for(timeout) != std::future_status::ready) return LineResult{std::string(), true};
  try {
    return LineResult{received.get(), false};
  } catch (const std::future_error&) {
    return LineResult{std::string(), true};  // the reader died without a result
  }
}

// The child learns its launcher through its environment; the launcher's own environment is not changed.
std::vector<std::string> child_environment() {
  const std::string marker_prefix = std::string(kLauncherPidVariable) + "=";
  std::vector<std::string> environment;
  for (std::string& entry : launcher_environment()) {
    if (!entry.starts_with(marker_prefix)) environment.push_back(std::move(entry));
  }
  environment.push_back(marker_prefix + std::to_string(common::current_process_id()));
  return environment;
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------------------------------------

ChildProcess::ChildProcess(std::unique_ptr<RunningChild> running) : running_(std::move(running)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    running_ = std::move(other.running_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::terminate() {
  if (running_) running_->end();
}

std::uint32_t ChildProcess::pid() const { return running_ ? running_->pid() : 0; }

// ---- Parsing ---------------------------------------------------------------------------------------------

common::Result<ProxyPorts> parse_proxy_handshake(std::string_view line) {
  std::string_view trimmed = common::trim_white_space(line);
  if (trimmed.size() >= 3 && trimmed.starts_with("OK ")) {
    auto tokens = split_white_space(common::trim_white_space(trimmed.substr(3)));
    if (!tokens.empty()) {
      ProxyPorts ports;
      auto http = parse_port(tokens[0]);
      if (!http) return common::fail(startup_error(http.error().message()));
      ports.http_port = *http;
      if (tokens.size() > 1) {
        auto socks = parse_port(tokens[1]);
        if (!socks) return common::fail(startup_error(socks.error().message()));
        ports.socks_port = *socks;
      }
      return ports;
    }
  }
  if (trimmed.size() >= 4 && trimmed.starts_with("ERR ")) {
    return common::fail(startup_error(sanitize_label(trimmed.substr(4))));
  }
  return common::fail(startup_error("proxy startup handshake failed"));
}

// ---- Start -----------------------------------------------------------------------------------------------

common::Result<ProxyChild> start_proxy_child_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout) {
  auto spawned = spawn_child(program, args, child_environment());
  if (!spawned) return common::fail(std::move(spawned.error()));
  ChildProcess process(std::move(spawned->process));
  // From here on every failure ends the child: `process` is dropped with the error.
  auto waited = read_handshake_line_with_timeout(std::move(spawned->output), timeout);
  if (!waited) return common::fail(std::move(waited.error()));
  if (waited->timed_out) return common::fail(startup_error("proxy startup timeout"));
  if (!waited->line) return common::fail(startup_error(waited->line.error().message()));
  auto ports = parse_proxy_handshake(*waited->line);
  if (!ports) return common::fail(std::move(ports.error()));
  return ProxyChild(std::move(process), *ports);
}

common::Result<ProxyChild> start_proxy_child(std::string_view policy_json) {
  auto self = current_executable_path();
  if (!self) return common::fail(std::move(self.error()));
  return start_proxy_child_process(*self, {"--run-proxy", "--policy-json", std::string(policy_json)});
}

common::Result<ProxyChild> start_proxy_child_from_policy_file(const std::string& path) {
  auto self = current_executable_path();
  if (!self) return common::fail(std::move(self.error()));
  return start_proxy_child_process(*self, {"--run-proxy", "--policy", path});
}

}  // namespace sandbox::network
