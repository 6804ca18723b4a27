/*
 * Tests the network decision log: the SHA-256 hex digest, label sanitizer, host normaliser and UTC
 * timestamp formatter it is built from, the exact JSON line from format_decision_record, and file
 * behaviour of open_decision_log with write_decision_record. Raw hosts, URLs, rules and addresses
 * appear only as digests beside normalised clear text. File tests read the log back, split it on
 * newlines and parse each line as one JSON object with fixed key order. Concurrent writers must
 * yield whole lines in per-writer order, and an unopenable file is reported on one line without
 * its path.
 */
#include "network/logging.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "json.h"

namespace sandbox::network {
namespace {

namespace fs = std::filesystem;

using TempDir = common::testing::ScratchDir;

// Reads in binary so line endings reach lines_of unchanged.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text after the last newline is dropped and flagged by the check below, so a torn final record
// fails the test instead of being parsed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

// The whole line must be one JSON value with nothing after it. On failure an empty object comes
// back, so the callers' key-count assertions fail.
common::json::Value::Object parse_record(const std::string& line) {
  common::json::Reader r(line);
  auto v = r.read_value();
  EXPECT_TRUE(v) << line;
  EXPECT_TRUE(r.end()) << line;
  if (!v) return {};
  return std::get<common::json::Value::Object>(v->data);
}

IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(Sha256Hex, StandardVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the first 20 input characters go into the failure message, which keeps the million-byte
  // case readable.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
}

// Characters outside ASCII letters, digits, '.', '-', '_' and '*' become '_', and an empty label
// becomes one '_'. The non-ASCII rows fix how many underscores a run of such bytes yields.
TEST(SanitizeLabel, KeepsOnlyTheSafeSet) {
  const struct {
    std::string input;
    const char* output;
  } cases[] = {
      {"", "_"},
      {"\xc3\xa9", "_"},
      {"*.example-1.com", "*.example-1.com"},
      {"a b/c:d@e[f]", "a_b_c_d_e_f_"},
      {"\xff\xfe", "__"},
      {"\xf0\x9f\x98\x80x", "_x"},
      {"A_Z", "A_Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.input), c.output) << c.input;
}

// Keeps the text after the last '@' and the part inside a closed bracket pair. It drops a trailing
// ':' followed by digits or nothing, trailing dots and surrounding spaces, lower-cases, then
// sanitizes. An unbracketed 2001:db8::1 therefore loses ':1' as a port and shows as 2001_db8_,
// while fe80::abcd keeps its tail.
TEST(DecisionLogHost, NormalisedForDisplay) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      {"Example.COM.:443", "example.com"}, {"x@[::1]:443", "__1"},     {"[::1]:443", "__1"},
      {"[::1", "___1"},                     {"2001:db8::1", "2001_db8_"}, {"fe80::abcd", "fe80__abcd"},
      {"a:", "a"},                          {"...", "_"},               {"b\xc3\xbc" "cher.de", "b_cher.de"},
      {"  Host.Example  ", "host.example"}, {"u@v@w.test:1", "w.test"},  {"[a]b:80", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_log_host(c.host), c.shown) << c.host;
}

// Whole seconds print without a fraction. Otherwise the fraction is cut to 3, 6 or 9 digits,
// whichever is shortest and keeps every nonzero digit, so 1000 ns gives .000001 and 100 ns gives
// .000000100. Years past 9999 get a '+' and five digits.
TEST(DecisionLogTimestamp, FractionsAndYears) {
  const struct {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1735787045, 250000000, "2025-01-02T03:04:05.250+00:00"},
      {1735787045, 0, "2025-01-02T03:04:05+00:00"},
      {1735787045, 1000, "2025-01-02T03:04:05.000001+00:00"},
      {1735787045, 123456000, "2025-01-02T03:04:05.123456+00:00"},
      {1735787045, 100, "2025-01-02T03:04:05.000000100+00:00"},
      {1735787045, 999999900, "2025-01-02T03:04:05.999999900+00:00"},
      {1709251199, 1000000, "2024-02-29T23:59:59.001+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text) << c.text;
}

TEST(DecisionLogRecord, KeysValuesAndRedaction) {
  const std::vector<IpAddress> resolved = {ip("10.0.0.1"), ip("::ffff:10.0.0.2"), ip("2001:DB8::1")};
  const std::string line =
      format_decision_record("2025-01-02T03:04:05.250+00:00", "sbx-1-2", 7, "connect", "Example.COM.:443", 443,
                             resolved, /*denied=*/true, DecisionReason::DenyList, std::string("*.example.com"));
  const std::string expected =
      R"({"timestamp":"2025-01-02T03:04:05.250+00:00","session_id":"sbx-1-2","pid":7,)"
      R"("url":"connect://example.com:443","url_hash":")" + sha256_hex("connect://Example.COM.:443:443") +
      R"(","host":"example.com","host_hash":")" + sha256_hex("Example.COM.:443") +
      R"(","port":443,"protocol":"connect","resolved_ips":[")" + sha256_hex("10.0.0.1") + R"(",")" +
      sha256_hex("10.0.0.2") + R"(",")" + sha256_hex("2001:db8::1") +
      R"("],"decision":"deny","reason":"deny_list","matched_rule":"*.example.com","matched_rule_hash":")" +
      sha256_hex("*.example.com") + R"("})";
  EXPECT_EQ(line, expected);

  const std::string allowed = format_decision_record("t", "s", 1, "socks5", "A.test", 80, {}, /*denied=*/false,
                                                     DecisionReason::DefaultAllow, std::nullopt);
  EXPECT_NE(allowed.find(R"("resolved_ips":[],"decision":"allow","reason":"default_allow",)"
                         R"("matched_rule":null,"matched_rule_hash":null})"),
            std::string::npos)
      << allowed;
  // The protocol is written as given, escaped as JSON.
  const std::string odd = format_decision_record("t", "s", 1, "ht\"tp", "a", 1, {}, true,
                                                 DecisionReason::UnsupportedProtocol, std::nullopt);
  EXPECT_NE(odd.find(R"("protocol":"ht\"tp")"), std::string::npos) << odd;
  EXPECT_NE(odd.find(R"("url":"ht\"tp://a:1")"), std::string::npos) << odd;
}

// The earlier line stays first, and each write appends one newline-terminated record.
TEST(DecisionLogFile, AppendsWholeLinesAndKeepsWhatWasThere) {
  TempDir dir;
  const fs::path file = dir.path() / "decisions.jsonl";
  { std::ofstream(file, std::ios::binary) << "earlier line\n"; }
  auto log = open_decision_log(file.string(), "sbx-9-9");
  ASSERT_TRUE(log->has_file());
  write_decision_record(*log, "http", "a.test", 80, std::vector<IpAddress>{ip("192.0.2.1")}, false,
                        DecisionReason::AllowList, std::string("a.test"));
  write_decision_record(*log, "connect", "b.test", 443, {}, true, DecisionReason::AllowList, std::nullopt);
  const auto lines = lines_of(read_all(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::vector<std::string> keys = {"timestamp", "session_id", "pid", "url", "url_hash", "host", "host_hash",
                                         "port", "protocol", "resolved_ips", "decision", "reason", "matched_rule",
                                         "matched_rule_hash"};
  // The fraction is absent or has 3, 6 or 9 digits, the nine-digit form ending in 00.
  const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{7}00)?\+00:00)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto record = parse_record(lines[i]);
    ASSERT_EQ(record.size(), keys.size());
    // The keys must come in this exact order, not merely all be present.
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(record[k].key, keys[k]);
    EXPECT_TRUE(std::regex_match(std::get<std::string>(record[0].value.data), timestamp)) << lines[i];
    EXPECT_EQ(std::get<std::string>(record[1].value.data), "sbx-9-9");
  }
  // Index 10 is decision, and the second write was denied.
  EXPECT_EQ(std::get<std::string>(parse_record(lines[2])[10].value.data), "deny");
}

// Eight threads each write 200 records through one log, each record several hundred bytes long.
// Every line must parse whole. Each writer uses its loop index as port, so one writer's ports read
// back must run 0, 1, 2 and so on without gaps.
TEST(DecisionLogFile, EightWritersGiveWholeOrderedLines) {
  TempDir dir;
  const fs::path file = dir.path() / "decisions.jsonl";
  auto log = open_decision_log(file.string(), "sbx-1-1");
  ASSERT_TRUE(log->has_file());
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string host = "writer" + std::to_string(t) + ".test";
      const std::vector<IpAddress> ips = {ip("192.0.2.1"), ip("2001:db8::1")};
      for (int i = 0; i < kRecords; ++i) {
        write_decision_record(*log, "connect", host, static_cast<std::uint16_t>(i), ips, i % 2 == 0,
                              DecisionReason::AllowList, std::string(200, 'r'));
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = lines_of(read_all(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto record = parse_record(line);
    ASSERT_EQ(record.size(), 14u) << line;
    const std::string& host = std::get<std::string>(record[5].value.data);
    // The host is writerN.test, so index 6 holds the writer's digit.
    const int t = host[6] - '0';
    const auto port = std::get<std::uint64_t>(std::get<common::json::Number>(record[7].value.data).value);
    EXPECT_EQ(port, static_cast<std::uint64_t>(next[t])) << "records of one writer out of order";
    next[t] = static_cast<int>(port) + 1;
  }
  // Each writer's last port is 199, so next ends at 200 for every writer.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

TEST(DecisionLogFile, WithoutFileNothingIsWrittenOrPrinted) {
  auto log = open_decision_log(std::nullopt, make_session_id());
  EXPECT_FALSE(log->has_file());
  testing::internal::CaptureStderr();
  write_decision_record(*log, "http", "a.test", 80, {}, true, DecisionReason::DefaultDeny, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The session id is sbx-, the process id, a dash and digits.
  EXPECT_TRUE(std::regex_match(log->session_id(), std::regex("sbx-" + std::to_string(log->pid()) + R"(-\d+)")));
}

// The parent directory does not exist, so opening fails. The one stderr line names only the file
// name and a digest of the full path, then the error with its OS code. The write after the open
// adds nothing more.
TEST(DecisionLogFile, UnopenableFileIsReportedOnceByLabelAndDigest) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "net.jsonl").string();
  testing::internal::CaptureStderr();
  auto log = open_decision_log(path, "sbx-1-1");
  write_decision_record(*log, "http", "a.test", 80, {}, true, DecisionReason::DefaultDeny, std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log->has_file());
  const std::string prefix =
      "sandbox: network decision log unavailable (label=net.jsonl, hash=" + sha256_hex(path) + ", err=";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only";
  EXPECT_EQ(err.find(dir.path().string()), std::string::npos) << "the path itself is never printed";
}

}  // namespace
}  // namespace sandbox::network
