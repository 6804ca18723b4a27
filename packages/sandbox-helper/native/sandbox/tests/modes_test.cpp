/*
 * Tests the program's entry point, run_main, and its option parser, parse_cli. run_main runs
 * against MainSeams whose launch, proxy, environment and output streams are all fakes.
 * run_main_with builds a fresh FakeProxy and FakeEnvironment for each run and records what launch
 * received. It returns the exit code, both output texts and the proxy call log. FakeProxy and
 * every FakeChild it starts write to the same standard-error stream, so the child's end marker
 * shows where it falls among main's own messages. Parameterised tables cover each mode's messages
 * and exit codes, the network mode handed to launch, parsing, usage errors and help.
 */
#include "modes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "fake_host.h"

namespace sandbox {
namespace {

// Marks, in the standard-error text, the moment the proxy child was ended.
constexpr std::string_view kChildEnded = "<proxy child ended>\n";

// Proxy child handle that reports the ports it was created with. Its terminate writes kChildEnded
// to the shared error stream and does nothing else, so a test can see whether and when main ended
// the child.
class FakeChild : public ProxyChildHandle {
 public:
  FakeChild(ProxyPorts ports, std::ostream& err) : ports_(ports), err_(err) {}
  ProxyPorts ports() const override { return ports_; }
  void terminate() override { err_ << kChildEnded; }

 private:
  ProxyPorts ports_;
  // Borrowed reference. The ostringstream in run_main_with outlives every child made during that
  // call.
  std::ostream& err_;
};

// Records what main asked of the proxy; each call answers as configured.
class FakeProxy : public ProxyService {
 public:
  // The same stream is handed to every child this proxy starts, so child markers and main's errors
  // interleave in one text.
  explicit FakeProxy(std::ostream& err) : err_(err) {}
  // When set, both run methods fail with this text. The JSON and file paths therefore answer
  // alike.
  std::optional<std::string> run_error;  // none: the proxy stops without error
  // When set, both start methods fail with this text instead of returning a child.
  std::optional<std::string> start_error;
  // Ports given to each started child. 8080 and 1080 are what NetworkModeTest expects for a
  // proxied launch.
  ProxyPorts ports{8080, 1080};
  // One entry per call, in call order, as "run json", "run file", "start json" or "start file"
  // followed by the argument. OutcomeTest compares the whole list.
  std::vector<std::string> calls;

  common::Status run_from_policy_json(std::string_view json) override {
    calls.push_back("run json " + std::string(json));
    return run_result();
  }
  common::Status run_from_policy_file(const std::string& path) override {
    calls.push_back("run file " + path);
    return run_result();
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child(std::string_view json) override {
    calls.push_back("start json " + std::string(json));
    return start_result();
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child_from_policy_file(const std::string& path) override {
    calls.push_back("start file " + path);
    return start_result();
  }

 private:
  // An empty Status means the proxy stopped without error.
  common::Status run_result() {
    if (run_error) return common::fail(*run_error);
    return {};
  }
  // Each successful start makes a new FakeChild, so a run that starts the proxy once gets exactly
  // one end marker if main terminates it.
  common::Result<std::unique_ptr<ProxyChildHandle>> start_result() {
    if (start_error) return common::fail(*start_error);
    return std::make_unique<FakeChild>(ports, err_);
  }
  std::ostream& err_;
};

// Copy of the launch request's fields, kept by value so the test can inspect them after run_main
// returns. The command is rebuilt from its begin/end range into owned strings.
struct Launched {
  SandboxPolicy policy;
  std::string cwd;
  std::vector<std::string> command;
  bool preflight;
  NetworkMode mode;
  std::optional<ProxyPorts> ports;
};

// An empty launched means run_main never called launch.
struct MainRun {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> proxy_calls;
  // Filled inside the launch seam before success or failure is decided.
  std::optional<Launched> launched;
};

// The defaults describe a run where the switch is set, launch is supported, and proxy and launch
// all succeed with exit code 0. Each case overrides only what it tests, through designated
// initialisers.
struct Setup {
  bool switch_present = true;
  bool launch_supported = true;
  std::optional<std::string> launch_error;
  std::int32_t launch_code = 0;
  std::optional<std::string> proxy_run_error;
  std::optional<std::string> proxy_start_error;
};

// Builds the seams, calls run_main once, then copies out the captured streams and proxy calls.
// Every call starts from empty streams and a new proxy, so cases cannot affect each other.
MainRun run_main_with(std::vector<std::string> args, const Setup& setup = {}) {
  std::ostringstream out, err;
  FakeProxy proxy(err);
  proxy.run_error = setup.proxy_run_error;
  proxy.start_error = setup.proxy_start_error;
  // Declared before the seams because the launch lambda captures it by reference and writes
  // launched into it.
  MainRun result;
  // Present with the empty value: presence alone opens the launch.
  testing::FakeEnvironment env;
  if (setup.switch_present) env.set(std::string(kExperimentalSwitch), "");
  MainSeams seams{
      .launch = [&](const LaunchRequest& r) -> common::Result<std::int32_t> {
        // The request is recorded before the configured error is checked. A failing launch still
        // counts as launched, as the LaunchError case expects.
        result.launched = Launched{r.policy, r.cwd, {r.command.begin(), r.command.end()}, r.preflight,
                                   r.network_mode, r.proxy_ports};
        if (setup.launch_error) return common::fail(*setup.launch_error);
        return setup.launch_code;
      },
      .launch_supported = setup.launch_supported,
      .proxy = proxy,
      .env = env,
      .out = out,
      .err = err,
  };
  // The FakeProxy already holds the configured errors, so every call main makes on it answers as
  // the Setup says.
  result.code = run_main(args, seams);
  result.out = out.str();
  result.err = err.str();
  // Read after run_main returns, so the list holds every proxy call made during the run.
  result.proxy_calls = proxy.calls;
  return result;
}

// The workspace policies all name cwd C:\w, the same directory sandbox_args passes. The
// networkAccess variants differ from kReadwrite only in that field. kInsecure has no cwd.
// kNetPolicy is only ever passed as the network policy text.
const std::string kReadwrite = R"({"type":"workspace_readwrite","cwd":"C:\\w"})";
const std::string kReadwriteNet = R"({"type":"workspace_readwrite","cwd":"C:\\w","networkAccess":true})";
const std::string kReadonlyNet = R"({"type":"workspace_readonly","cwd":"C:\\w","networkAccess":true})";
const std::string kInsecure = R"({"type":"insecure_none"})";
const std::string kNetPolicy = R"({"version":1})";

// The order is fixed: cwd, sandbox policy, the extra options, then "--" and the command cmd /c
// exit. Extras come before "--" so they are parsed as options, not as words of the command.
std::vector<std::string> sandbox_args(const std::string& policy, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--sandbox-policy-cwd", "C:\\w", "--sandbox-policy", policy};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--", "cmd", "/c", "exit"});
  return args;
}

// ---- Messages and exit codes of every mode -----------------------------------------------------------------

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  Setup setup;
  int code;
  std::string out;
  std::string err;
  std::vector<std::string> proxy_calls;
  // Whether launch was reached at all, regardless of its result.
  bool launched;
};
// GoogleTest uses this overload when it reports a failing parameter, so it prints the case name
// instead of the raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, MessagesAndExitCode) {
  const OutcomeCase& c = GetParam();
  MainRun r = run_main_with(c.args, c.setup);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.proxy_calls, c.proxy_calls);
  EXPECT_EQ(r.launched.has_value(), c.launched);
}

// String copy of the marker, so it can be joined with + to the other expected texts.
const std::string kEnded(kChildEnded);
// Expected error text when the proxy fails to start and the strict policy is on, which is the
// parser's default. Main reports the failure and the fallback, exits with the command's code, and
// still launches.
const std::string kStrictFallback =
    "Error: Failed to start network proxy: bind failed\nsandbox: policy strict enabled; network access disabled\n";
// Printed when a proxied launch goes ahead. It appears before the child's end marker.
const std::string kBestEffort = "sandbox: warning - direct egress blocking is best-effort on Windows\n";

// The order of text in err shows the order of steps. In ProxiedLaunchError the child is ended
// before the launch error is printed. In ProxiedSwitchMissing the proxy starts before the switch
// check and ends before the unsupported message. In NetworkPolicyPathCutAtNul the explicit length
// 7 keeps the NUL byte inside the path. In PreflightStartsNoProxy a network policy is given but no
// proxy call is made.
INSTANTIATE_TEST_SUITE_P(
    Main, OutcomeTest,
    ::testing::Values(
        // Proxy mode.
        OutcomeCase{"ProxyNoPolicy", {"--run-proxy"}, {}, 1, "ERR missing_policy\n",
                    "Error: --policy or --policy-json is required in proxy mode\n", {}, false},
        OutcomeCase{"ProxyStops", {"--run-proxy", "--policy", "p.json"}, {}, 0, "", "", {"run file p.json"}, false},
        OutcomeCase{"ProxyJsonWinsOverFile", {"--run-proxy", "--policy", "p.json", "--policy-json", "{}"}, {}, 0, "",
                    "", {"run json {}"}, false},
        OutcomeCase{"ProxyErrorSanitisedOnStdout", {"--run-proxy", "--policy-json", "{}"},
                    {.proxy_run_error = "proxy policy error: bad \"x\""}, 1, "ERR proxy_policy_error__bad__x_\n",
                    "Error: Failed to start proxy: proxy policy error: bad \"x\"\n", {"run json {}"}, false},
        OutcomeCase{"ProxyPolicyPathHoldingControlCharacter", {"--run-proxy", "--policy", "p\x1b.json"}, {}, 1,
                    "ERR --policy_holds_a_control_character__U_001B_\n",
                    "Error: --policy holds a control character (U+001B)\n", {}, false},
        OutcomeCase{"ProxyModeIgnoresTheRest",
                    {"--run-proxy", "--run-socket-forwarder", "--policy-json", "{}", "--sandbox-policy", "x", "--",
                     "cmd"},
                    {}, 0, "", "", {"run json {}"}, false},
        // Socket-forwarder mode.
        OutcomeCase{"ForwarderNoSocket", {"--run-socket-forwarder", "--forwarder-socks-port", "1"}, {}, 1, "",
                    "Error: --forwarder-socket is required in socket forwarder mode\n", {}, false},
        OutcomeCase{"ForwarderNoHttpPort", {"--run-socket-forwarder", "--forwarder-socket", "/s"}, {}, 1, "",
                    "Error: --forwarder-http-port is required in socket forwarder mode\n", {}, false},
        OutcomeCase{"ForwarderUnsupported",
                    {"--run-socket-forwarder", "--forwarder-socket", "/s", "--forwarder-http-port", "65535"}, {}, 1, "",
                    "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n", {},
                    false},
        // Sandbox mode's checks, in their order.
        OutcomeCase{"NoCommand", {"--sandbox-policy-cwd", "C:\\w", "--sandbox-policy", kReadwrite}, {}, 1, "",
                    "Error: No command specified to execute\n", {}, false},
        OutcomeCase{"PreflightNoCommand", {"--preflight-only"}, {}, 1, "", "Error: No command specified to execute\n",
                    {}, false},
        OutcomeCase{"NoCwd", {"--sandbox-policy", kReadwrite, "--", "cmd"}, {}, 1, "",
                    "Error: --sandbox-policy-cwd is required\n", {}, false},
        OutcomeCase{"NoPolicy", {"--sandbox-policy-cwd", "C:\\w", "cmd"}, {}, 1, "",
                    "Error: --sandbox-policy is required\n", {}, false},
        OutcomeCase{"RequiredBeforeControlCharacter", {"--sandbox-policy-cwd", "C:\\w\x01", "--", "cmd"}, {}, 1, "",
                    "Error: --sandbox-policy is required\n", {}, false},
        OutcomeCase{"CwdControlCharacterBeforePolicyDecoded",
                    {"--sandbox-policy-cwd", "C:\\w\t", "--sandbox-policy", kInsecure + " x", "--", "cmd"}, {}, 1, "",
                    "Error: --sandbox-policy-cwd holds a control character (U+0009)\n", {}, false},
        OutcomeCase{"NetworkPolicyPathCutAtNul", sandbox_args(kReadwriteNet, {"--policy", std::string("n\0.json", 7)}),
                    {}, 1, "", "Error: --policy holds a control character (U+0000)\n", {}, false},
        OutcomeCase{"PolicyUndecodable", sandbox_args(kInsecure + " x"), {}, 1, "",
                    "Error: Failed to parse sandbox policy: trailing characters at line 1 column 26\n", {}, false},
        OutcomeCase{"NetworkPolicyWithoutNetworkAccess", sandbox_args(kReadwrite, {"--policy-json", kNetPolicy}), {},
                    0, "", "sandbox: network policy provided but network_access is false\n", {}, true},
        OutcomeCase{"SwitchMissing", sandbox_args(kReadwrite), {.switch_present = false}, 2, "",
                    "Tovel Sandbox is unsupported\n", {}, false},
        OutcomeCase{"NoLaunchOnThisPlatform", sandbox_args(kReadwrite), {.launch_supported = false}, 2, "",
                    "Tovel Sandbox is unsupported\n", {}, false},
        OutcomeCase{"LaunchError", sandbox_args(kInsecure),
                    {.launch_error = "InsecureNone is not supported for sandboxing"},
                    1, "", "Error: Failed to apply sandbox: InsecureNone is not supported for sandboxing\n", {}, true},
        OutcomeCase{"CommandExitCode", sandbox_args(kReadwrite), {.launch_code = 3}, 3, "", "", {}, true},
        OutcomeCase{"CrashStatusAllBits", sandbox_args(kReadwrite), {.launch_code = -1073741819}, -1073741819, "", "",
                    {}, true},
        // The proxy child: started, ended on every way out.
        OutcomeCase{"ProxiedExitCode", sandbox_args(kReadwriteNet, {"--policy-json", kNetPolicy}), {.launch_code = 7},
                    7, "", kBestEffort + kEnded, {"start json " + kNetPolicy}, true},
        OutcomeCase{"ProxiedLaunchError", sandbox_args(kReadwriteNet, {"--policy", "n.json"}),
                    {.launch_error = "CreateProcessAsUserW failed: 2"}, 1, "",
                    kBestEffort + kEnded + "Error: Failed to apply sandbox: CreateProcessAsUserW failed: 2\n",
                    {"start file n.json"}, true},
        OutcomeCase{"ProxiedSwitchMissing", sandbox_args(kInsecure, {"--policy-json", kNetPolicy}),
                    {.switch_present = false}, 2, "", kEnded + "Tovel Sandbox is unsupported\n",
                    {"start json " + kNetPolicy}, false},
        OutcomeCase{"ProxyStartFails", sandbox_args(kReadonlyNet, {"--policy-json", kNetPolicy}),
                    {.proxy_start_error = "bind failed"}, 0, "", kStrictFallback, {"start json " + kNetPolicy}, true},
        OutcomeCase{"PreflightStartsNoProxy",
                    sandbox_args(kReadwriteNet, {"--policy-json", kNetPolicy, "--preflight-only"}),
                    {}, 0, "", "", {}, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- The network mode handed to the launch -------------------------------------------------------------------

struct ModeCase {
  const char* name;
  std::string policy;
  std::vector<std::string> extra;
  Setup setup;
  NetworkMode mode;
  std::optional<ProxyPorts> ports;
};
// Prints only the case name when a parameter fails.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class NetworkModeTest : public ::testing::TestWithParam<ModeCase> {};

// ASSERT stops the case when launch was never reached and shows err. The second ASSERT checks that
// ports are present before they are dereferenced.
TEST_P(NetworkModeTest, ModeAndPorts) {
  const ModeCase& c = GetParam();
  MainRun r = run_main_with(sandbox_args(c.policy, c.extra), c.setup);
  ASSERT_TRUE(r.launched) << r.err;
  EXPECT_EQ(r.launched->mode, c.mode);
  ASSERT_EQ(r.launched->ports.has_value(), c.ports.has_value());
  if (c.ports) {
    EXPECT_EQ(r.launched->ports->http_port, c.ports->http_port);
    EXPECT_EQ(r.launched->ports->socks_port, c.ports->socks_port);
  }
}

// A network policy given as JSON, with and without preflight. Only the presence of these options
// changes the outcome.
const std::vector<std::string> kGiven = {"--policy-json", kNetPolicy};
const std::vector<std::string> kGivenPreflight = {"--policy-json", kNetPolicy, "--preflight-only"};

// Direct: the policy allows network (insecure_none or networkAccess true) and either no network
// policy is given or preflight is set. Proxied with the child's ports: a network policy is given
// and the child starts. Offline: the child fails to start, or networkAccess is false, even when a
// network policy is given.
INSTANTIATE_TEST_SUITE_P(
    Main, NetworkModeTest,
    ::testing::Values(
        ModeCase{"InsecureNoneNoNetworkPolicy", kInsecure, {}, {}, NetworkMode::Direct, std::nullopt},
        ModeCase{"InsecureNoneProxied", kInsecure, kGiven, {}, NetworkMode::Proxied, ProxyPorts{8080, 1080}},
        ModeCase{"InsecureNoneProxyFailed", kInsecure, kGiven, {.proxy_start_error = "x"}, NetworkMode::Offline,
                 std::nullopt},
        ModeCase{"InsecureNonePreflight", kInsecure, kGivenPreflight, {}, NetworkMode::Direct, std::nullopt},
        ModeCase{"NetworkAccessNoNetworkPolicy", kReadwriteNet, {}, {}, NetworkMode::Direct, std::nullopt},
        ModeCase{"NetworkAccessProxied", kReadonlyNet, kGiven, {}, NetworkMode::Proxied, ProxyPorts{8080, 1080}},
        ModeCase{"NetworkAccessProxyFailed", kReadwriteNet, kGiven, {.proxy_start_error = "x"}, NetworkMode::Offline,
                 std::nullopt},
        ModeCase{"NetworkAccessPreflight", kReadwriteNet, kGivenPreflight, {}, NetworkMode::Direct, std::nullopt},
        ModeCase{"NoNetworkAccess", kReadwrite, {}, {}, NetworkMode::Offline, std::nullopt},
        ModeCase{"NoNetworkAccessPolicyGiven", kReadwrite, kGiven, {}, NetworkMode::Offline, std::nullopt}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The space in the cwd and the argument "a b" must reach launch unchanged. The decoded policy
// keeps its own cwd C:\w, apart from the "C:\work dir" passed on the command line.
TEST(Main, LaunchGetsPolicyCwdCommandAndPreflight) {
  MainRun r = run_main_with({"--sandbox-policy-cwd", "C:\\work dir", "--sandbox-policy", kReadwrite, "--preflight-only",
                             "--",
               "git", "commit", "-m", "a b"});
  ASSERT_TRUE(r.launched);
  EXPECT_EQ(r.launched->cwd, "C:\\work dir");
  EXPECT_EQ(r.launched->command, (std::vector<std::string>{"git", "commit", "-m", "a b"}));
  EXPECT_TRUE(r.launched->preflight);
  EXPECT_EQ(r.launched->policy, SandboxPolicy{SandboxPolicy::WorkspaceReadwrite{.cwd = "C:\\w"}});
}

// ---- The command line ------------------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Cli&)> check;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  // parse_cli returns either a Cli or a common::cli::Exit. On Exit the assertion message is its
  // text.
  auto parsed = parse_cli(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<common::cli::Exit>(parsed).text;
  GetParam().check(std::get<Cli>(parsed));
}

using Args = std::vector<std::string>;

// Nothing shows policy_strict defaults to true without the flag. Ports accept 0 through 65535 and
// a leading plus. The first bare word starts the command, and from then on options, "-h" and even
// "--" belong to the command. A leading "--" is consumed, and dashed words after it become command
// words.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseTest,
    ::testing::Values(
        ParseCase{"Nothing", {},
                  [](const Cli& c) {
                    EXPECT_TRUE(c.policy_strict);
                    EXPECT_FALSE(c.run_proxy || c.run_socket_forwarder || c.preflight_only);
                    EXPECT_TRUE(c.command.empty());
                    EXPECT_FALSE(c.sandbox_policy_cwd || c.sandbox_policy || c.policy_path || c.policy_json);
                  }},
        ParseCase{"EveryOption",
                  {"--sandbox-policy-cwd", "C:\\w", "--sandbox-policy", "{}", "--policy", "p", "--policy-json", "j",
                   "--policy-strict", "--run-proxy", "--run-socket-forwarder", "--forwarder-socket", "/s",
                   "--forwarder-http-port", "0", "--forwarder-socks-port", "65535", "--preflight-only", "--", "x"},
                  [](const Cli& c) {
                    EXPECT_EQ(c.sandbox_policy_cwd, "C:\\w");
                    EXPECT_EQ(c.sandbox_policy, "{}");
                    EXPECT_EQ(c.policy_path, "p");
                    EXPECT_EQ(c.policy_json, "j");
                    EXPECT_TRUE(c.policy_strict && c.run_proxy && c.run_socket_forwarder && c.preflight_only);
                    EXPECT_EQ(c.forwarder_socket, "/s");
                    EXPECT_EQ(c.forwarder_http_port, 0);
                    EXPECT_EQ(c.forwarder_socks_port, 65535);
                    EXPECT_EQ(c.command, Args{"x"});
                  }},
        ParseCase{"ValueAfterEquals", {"--sandbox-policy={\"a\":1}", "--forwarder-http-port=80"},
                  [](const Cli& c) {
                    EXPECT_EQ(c.sandbox_policy, "{\"a\":1}");
                    EXPECT_EQ(c.forwarder_http_port, 80);
                  }},
        ParseCase{"PortWithPlusSign", {"--forwarder-socks-port", "+1080"},
                  [](const Cli& c) { EXPECT_EQ(c.forwarder_socks_port, 1080); }},
        ParseCase{"CommandOptionsBelongToCommand", {"--preflight-only", "git", "--run-proxy", "-h", "--", "x"},
                  [](const Cli& c) {
                    EXPECT_FALSE(c.run_proxy);
                    EXPECT_EQ(c.command, (Args{"git", "--run-proxy", "-h", "--", "x"}));
                  }},
        ParseCase{"AfterDoubleDashDashesAreValues", {"--", "-x", "--y"},
                  [](const Cli& c) { EXPECT_EQ(c.command, (Args{"-x", "--y"})); }}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // Matched as a substring, so only the distinctive part of the parser's message is listed.
  std::string message;  // a part of the parser's message
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

// Usage errors exit with 2, print nothing on standard output and never reach launch.
TEST_P(UsageErrorTest, ExitsTwoOnStandardError) {
  MainRun r = run_main_with(GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(r.launched);
}

// Ports outside 0 through 65535 are rejected, as are negative, hexadecimal, empty and sign-only
// values. An option that takes no value rejects one given after equals. Bytes that are not valid
// UTF-8 are refused both in option values and in the command. An option given twice fails, even
// with different values.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageErrorTest,
    ::testing::Values(
        UsageCase{"UnknownOption", {"--sandbox-policy-cwdx", "a"}, "unexpected argument '--sandbox-policy-cwdx'"},
        UsageCase{"ShortOption", {"-p"}, "unexpected argument '-p'"},
        UsageCase{"MissingValue", {"--sandbox-policy"}, "a value is required for '--sandbox-policy <SANDBOX_POLICY>'"},
        UsageCase{"ValueGivenToStrict", {"--policy-strict=false"}, "unexpected value 'false' for '--policy-strict'"},
        UsageCase{"ValueGivenToFlag", {"--run-proxy=true"}, "unexpected value 'true' for '--run-proxy'"},
        UsageCase{"PortTooLarge", {"--forwarder-http-port", "65536"},
                  "invalid value '65536' for '--forwarder-http-port"},
        UsageCase{"PortNegative", {"--forwarder-socks-port=-1"}, "invalid value '-1'"},
        UsageCase{"PortNotDecimal", {"--forwarder-socks-port", "0x10"}, "invalid value '0x10'"},
        UsageCase{"PortEmpty", {"--forwarder-socks-port="}, "invalid value ''"},
        UsageCase{"PortSignOnly", {"--forwarder-socks-port=+"}, "invalid value '+'"},
        UsageCase{"PolicyNotUnicode", {"--sandbox-policy", "\xff"}, "invalid UTF-8"},
        UsageCase{"CommandNotUnicode", {"--", "\xed\xa0\x80"}, "invalid UTF-8"},
        UsageCase{"GivenTwice", {"--policy", "a", "--policy", "b"}, "cannot be used multiple times"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Both help spellings exit 0, with the text on standard output and nothing on standard error. The
// "--forwarder-" prefix covers all three forwarder options, so none of the hidden proxy and
// forwarder options may appear.
TEST(Cli, HelpOnStandardOutputWithoutHiddenOptions) {
  for (const char* flag : {"--help", "-h"}) {
    MainRun r = run_main_with({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Sandboxing helper for Halcyra shell-exec\n")) << r.out;
    for (const char* shown : {"--sandbox-policy-cwd <SANDBOX_POLICY_CWD>", "--sandbox-policy <SANDBOX_POLICY>",
                              "--policy <POLICY_PATH>", "--policy-json <POLICY_JSON>", "--policy-strict",
                              "--preflight-only", "Command to execute under sandbox (everything after --)"}) {
      EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    }
    for (const char* hidden : {"--run-proxy", "--run-socket-forwarder", "--forwarder-"}) {
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
    }
  }
}

}  // namespace
}  // namespace sandbox
