// The launcher's side of the proxy child: the handshake grammar, then real starts of a stand-in child that
// answers one way or another, with the child ended on every failure.
#include "network/proxy_child.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "json.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace sandbox::network {
namespace {

namespace fs = std::filesystem;

// The handshake is the child's first line: "OK" and a space followed by the HTTP and SOCKS ports
// as decimal tokens, or "ERR" and a reason; any other line is a handshake failure.
TEST(ProxyHandshake, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::uint16_t http = 0;
    std::uint16_t socks = 0;
    std::string error;  // empty: success
  };
  // Every failure, from a bad port to an ERR line, is reported under this startup prefix.
  const std::string fail = "proxy startup failed: ";
  // Blanks around the line are trimmed, runs of blanks separate tokens, only the first two tokens
  // are read, and a single port leaves the SOCKS port 0. A port may carry a plus sign and leading
  // zeros and must fit 16 bits: 65535 passes, 65536 fails. The first bad token decides the error,
  // so "x" before "99999" gives the digit error. ERR text after its one separating space becomes
  // one underscore per blank or unsafe character: "caf", the accented letter, the blank, the
  // escape and the bracket give "caf____0m".
  const Case cases[] = {
      {"plain", "OK 8080 1080\n", 8080, 1080},
      {"white space around", " \t OK 1 2 \r\n", 1, 2},
      {"unicode spaces around and between", "\u3000OK 1\u00a0\u2003 2\u2029", 1, 2},
      {"several spaces between", "OK 1     2\n", 1, 2},
      {"carriage return before feed", "OK 80 81\r\n", 80, 81},
      {"further tokens ignored", "OK 1 2 three -4\n", 1, 2},
      {"one port", "OK 8080\n", 8080, 0},
      {"plus sign, leading zeros, zero", "OK +0080 0\n", 80, 0},
      {"largest", "OK 65535 65535", 65535, 65535},
      {"too large", "OK 65536 1\n", 0, 0, fail + "number too large to fit in target type"},
      {"second too large", "OK 1 99999\n", 0, 0, fail + "number too large to fit in target type"},
      {"letter", "OK 80a 1\n", 0, 0, fail + "invalid digit found in string"},
      {"minus", "OK -1 1\n", 0, 0, fail + "invalid digit found in string"},
      {"plus alone", "OK + 1\n", 0, 0, fail + "invalid digit found in string"},
      {"minus alone", "OK - 1\n", 0, 0, fail + "invalid digit found in string"},
      {"overflow before the letter", "OK 70000x\n", 0, 0, fail + "number too large to fit in target type"},
      {"first error wins", "OK x 99999\n", 0, 0, fail + "invalid digit found in string"},
      {"err words", "ERR policy file not found\n", 0, 0, fail + "policy_file_not_found"},
      {"err keeps inner spaces", "ERR   a b\n", 0, 0, fail + "__a_b"},
      {"err sanitises", "ERR caf\u00e9 \x1b[0m\n", 0, 0, fail + "caf____0m"},
      {"lower-case ok", "ok 1 2\n", 0, 0, fail + "proxy startup handshake failed"},
      {"OK then tab", "OK\t1 2\n", 0, 0, fail + "proxy startup handshake failed"},
      {"OK alone", "OK\n", 0, 0, fail + "proxy startup handshake failed"},
      {"OK and spaces only", "OK    \n", 0, 0, fail + "proxy startup handshake failed"},
      {"ERR alone", "ERR\n", 0, 0, fail + "proxy startup handshake failed"},
      {"empty line", "\n", 0, 0, fail + "proxy startup handshake failed"},
      {"end of stream", "", 0, 0, fail + "proxy startup handshake failed"},
      {"other text", "listening on 8080\n", 0, 0, fail + "proxy startup handshake failed"},
  };
  // A success row checks both ports; an error row checks only the message, since no ports come
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = parse_proxy_handshake(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(ports) << ports.error().message();
      EXPECT_EQ(ports->http_port, c.http);
      EXPECT_EQ(ports->socks_port, c.socks);
    } else {
      ASSERT_FALSE(ports);
      EXPECT_EQ(ports.error().message(), c.error);
    }
  }
}

using TempDir = common::testing::ScratchDir;

// A helper program built beside this test.
std::string helper_path(const std::string& name) {
  // Helpers are looked up beside the running test executable, with ".exe" appended on Windows.
  auto self = current_executable_path();
  EXPECT_TRUE(self);
  fs::path dir = fs::path(*self).parent_path();
#ifdef _WIN32
  return (dir / (name + ".exe")).string();
#else
  return (dir / name).string();
#endif
}
std::string fake_child_path() { return helper_path("sandbox_fake_proxy_child"); }

// The decimal pid the child wrote; a missing or empty file leaves 0, which the callers read as no
// pid written.
std::uint32_t read_pid(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint32_t pid = 0;
  in >> pid;
  return pid;
}

// Whether the process has ended; waits for it a bounded while (ending is asynchronous on Windows, and an
// orphan is reaped by whoever adopts it).
bool has_ended(std::uint32_t pid) {
#ifdef _WIN32
  // A process that can no longer be opened counts as ended; otherwise it gets up to ten seconds to
  // end.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  // Up to 1000 checks 10 ms apart, about ten seconds in all. A pid that kill can no longer reach
  // is gone; one whose third /proc stat field, its state, is Z or X has ended and only waits to be
  // reaped, which counts as ended too.
  for (int i = 0; i < 1000; ++i) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int f = 0; f < 3 && stat >> field; ++f) {
    }
    if (field == "Z" || field == "X") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
#endif
}

bool is_running(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  // Signal 0 sends nothing; it only tests that the pid exists and may be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// Short: the stand-in writes at once, and the wait itself is not what these tests are about.
constexpr std::chrono::milliseconds kShortWait{1500};

TEST(ProxyChildStart, EveryFailureEndsTheChild) {
  struct Case {
    const char* mode;
    std::string error;
  };
  // Each mode is a way the helper child answers wrongly, and each expected message is the
  // launcher's reading of it; "partial" runs into the kShortWait timeout.
  const Case cases[] = {
      {"partial", "proxy startup failed: proxy startup timeout"},
      {"silent", "proxy startup failed: proxy startup handshake failed"},
      {"not-utf8", "proxy startup failed: stream did not contain valid UTF-8"},
      {"err", "proxy startup failed: policy_file_not_found"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path pid_file = dir.path() / (std::string(c.mode) + ".pid");
    auto child = start_proxy_child_process(fake_child_path(), {pid_file.string(), c.mode}, kShortWait);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.error);
    // Only the silent mode may leave no pid behind; every other mode must have written one, and
    // whatever pid was written must be gone once the start has failed.
    std::uint32_t pid = read_pid(pid_file);
    if (std::string_view(c.mode) != "silent") {
      ASSERT_NE(pid, 0u);
    }
    if (pid) {
      EXPECT_TRUE(has_ended(pid));
    }
  }
}

TEST(ProxyChildStart, FirstLineWinsAndDroppingEndsTheChild) {
  struct Case {
    const char* mode;
    std::uint16_t http;
    std::uint16_t socks;
  };
  // "two-lines" expects 10 and 20, so only the first line the child writes counts as the
  // handshake.
  const Case cases[] = {{"ok", 8080, 1080}, {"two-lines", 10, 20}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path pid_file = dir.path() / (std::string(c.mode) + ".pid");
    std::uint32_t pid = 0;
    {
      // The handle lives only in this block, so leaving it must end the child, which has_ended
      // checks afterwards.
      auto child = start_proxy_child_process(fake_child_path(), {pid_file.string(), c.mode}, kShortWait);
      ASSERT_TRUE(child) << child.error().message();
      EXPECT_EQ(child->ports().http_port, c.http);
      EXPECT_EQ(child->ports().socks_port, c.socks);
      pid = child->pid();
      // The pid the handle reports must match the one the child wrote for itself.
      EXPECT_EQ(pid, read_pid(pid_file));
      EXPECT_TRUE(is_running(pid));
    }
    EXPECT_TRUE(has_ended(pid));
  }
}

TEST(ProxyChildStart, MissingProgramIsAStartupError) {
  TempDir dir;
  // A program that cannot be started fails under the startup prefix; the rest of the message is
  // left unchecked.
  auto child = start_proxy_child_process((dir.path() / "no-such-program").string(), {}, kShortWait);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().message().starts_with("proxy startup failed: ")) << child.error().message();
}

TEST(ProxyChildStart, ChildDiesWithAKilledLauncher) {
  // A stand-in launcher starts its own child and is then killed outright: no destructor of its runs, and
  // still its child must go (the job's kill-on-close on Windows, the parent-death signal on Linux).
  TempDir dir;
  fs::path grandchild_pid_file = dir.path() / "grandchild.pid";
  // No wait is passed, so the default applies; in launcher mode the helper starts a child of its
  // own and writes that pid to the given file.
  auto launcher = start_proxy_child_process(
      fake_child_path(), {(dir.path() / "launcher.pid").string(), "launcher", grandchild_pid_file.string()});
  ASSERT_TRUE(launcher) << launcher.error().message();
  std::uint32_t pid = read_pid(grandchild_pid_file);  // written before the launcher's own line
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(is_running(pid));
  // Only the launcher is ended here; its child is then checked by pid alone.
  launcher->terminate();
  EXPECT_TRUE(has_ended(pid));
}

// The launcher against the real proxy in a child process: a SOCKS5 client is let through to a loopback
// server and refused elsewhere, the decision log holds both, and once the child is ended both ports refuse.
void socks_through_proxy_child(const std::string& program) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  TempDir dir;
  fs::path log = dir.path() / "decisions.jsonl";
  std::string policy = R"({"default":"deny","allow":["127.0.0.1"],"logging":{"decisionLogPath":)";
  common::json::append_quoted(policy, log.string());
  policy += "}}";

  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back from the acceptor.
  tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t target_port = target.local_endpoint().port();
  // Accepts one connection and echoes what its first read brings, at most 64 bytes.
  std::thread echo([&target] {
    boost::system::error_code ec;
    tcp::socket s = target.accept(ec);
    if (ec) return;
    char buf[64];
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (!ec) asio::write(s, asio::buffer(buf, n), ec);
  });
  // However the test ends, the echo thread gets its one connection and is joined.
  struct JoinEcho {
    std::thread& thread;
    tcp::endpoint at;
    // Had the test stopped before any connection reached the echo thread, its accept would block
    // for good and join with it; a throwaway connect ends that wait. After the normal join the
    // thread is not joinable and nothing is done.
    ~JoinEcho() {
      if (!thread.joinable()) return;
      asio::io_context poke_io;
      tcp::socket poke(poke_io);
      boost::system::error_code ignored;
      poke.connect(at, ignored);
      poke.close(ignored);
      thread.join();
    }
  } join_echo{echo, target.local_endpoint()};

  // Both ports must be non-zero, or the probes after the child ends would prove nothing.
  auto child = start_proxy_child_process(program, {"--run-proxy", "--policy-json", policy});
  ASSERT_TRUE(child) << child.error().message();
  ProxyPorts ports = child->ports();
  ASSERT_NE(ports.http_port, 0);
  ASSERT_NE(ports.socks_port, 0);
  tcp::endpoint socks(asio::ip::make_address("127.0.0.1"), ports.socks_port);

  auto connect_request = [&](std::array<std::uint8_t, 4> address, std::uint16_t port) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(socks);
    // The greeting and the CONNECT request to an IPv4 address go out in one write, the port's high
    // byte first; reading 12 bytes takes the method choice and the CONNECT reply together, so
    // reply[1] is the chosen method and reply[3] the reply code.
    std::vector<std::uint8_t> hello{5, 1, 0, 5, 1, 0, 1, address[0], address[1], address[2], address[3],
                                    static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    asio::write(*s, asio::buffer(hello));
    std::array<std::uint8_t, 12> reply{};
    asio::read(*s, asio::buffer(reply));
    return std::make_pair(std::move(s), reply);
  };
  {
    auto [s, reply] = connect_request({127, 0, 0, 1}, target_port);
    EXPECT_EQ(reply[1], 0) << "selection";
    EXPECT_EQ(reply[3], 0) << "allowed";
    // Seven bytes out and the same seven back show the tunnel carries data both ways to the echo
    // server.
    asio::write(*s, asio::buffer(std::string("through")));
    std::string back(7, '\0');
    asio::read(*s, asio::buffer(back));
    EXPECT_EQ(back, "through");
  }
  {
    // An address outside the allow list: the proxy refuses the CONNECT and the echo server sees no
    // second connection.
    auto [s, reply] = connect_request({192, 0, 2, 1}, 80);
    EXPECT_EQ(reply[3], 2) << "refused by the policy";
  }
  // The echo thread has served its one connection by now, so this join returns and the guard's
  // destructor then does nothing.
  echo.join();

  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string records = text.str();
  // One newline-ended record per decision, one allow and one deny.
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
  EXPECT_NE(records.find(R"("decision":"allow")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("decision":"deny")"), std::string::npos) << records;

  // The pid is taken before terminate so the process can still be followed once the handle has
  // ended it.
  std::uint32_t pid = child->pid();
  child->terminate();
  ASSERT_TRUE(has_ended(pid));
  // With the child gone, connecting to either port must fail; a port still open would mean a
  // listener outlived the child.
  for (std::uint16_t port : {ports.http_port, ports.socks_port}) {
    SCOPED_TRACE(port);
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "port still open";
  }
}

TEST(ProxyChildEndToEnd, SocksThroughTheProxyChild) {
  socks_through_proxy_child(helper_path("sandbox_proxy_mode_child"));
}

TEST(ProxyChildEndToEnd, SocksThroughTovelsandbox) {
  // The program itself, once its entry has a proxy mode: it answers a missing policy with its ERR line.
  std::string program = helper_path("tovelsandbox");
  // Started with no policy at all: a build with proxy mode answers with its ERR line, one without
  // sends no valid handshake and the test is skipped.
  auto probe = start_proxy_child_process(program, {"--run-proxy"});
  if (!probe && probe.error().message() == "proxy startup failed: proxy startup handshake failed") {
    GTEST_SKIP() << "this build of tovelsandbox has no proxy mode";
  }
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "proxy startup failed: missing_policy");
  socks_through_proxy_child(program);
}

TEST(ProxyChildEndToEnd, BadPolicyIsAnErrLine) {
  // An empty name in the allow list makes the child refuse its policy on an ERR line, read as a
  // proxy_policy_error startup failure.
  auto child = start_proxy_child_process(helper_path("sandbox_proxy_mode_child"),
                                         {"--run-proxy", "--policy-json", R"({"allow":[""]})"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().message().starts_with("proxy startup failed: proxy_policy_error")) << child.error().message();
}

#ifndef _WIN32
TEST(ProxyChildStart, DebugVariableLetsTheChildsStandardErrorThrough) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: absent
    bool shown;
  };
  // An empty value counts as set: only an absent variable keeps the child's standard error hidden.
  const Case cases[] = {{"absent", nullptr, false}, {"empty", "", true}, {"set", "0", true}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or removed before the start and removed again right after, so later
    // tests see it absent.
    if (c.value) ::setenv("HALCYRA_SANDBOX_DEBUG", c.value, 1);
    else ::unsetenv("HALCYRA_SANDBOX_DEBUG");
    testing::internal::CaptureStderr();
    auto child = start_proxy_child_process(fake_child_path(), {(dir.path() / "e.pid").string(), "stderr"}, kShortWait);
    // Only what reached standard error during the start call is captured and searched for the
    // child's diagnostic.
    std::string captured = testing::internal::GetCapturedStderr();
    ::unsetenv("HALCYRA_SANDBOX_DEBUG");
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(captured.find("fake-child-diagnostic") != std::string::npos, c.shown) << captured;
  }
}
#endif

}  // namespace
}  // namespace sandbox::network
