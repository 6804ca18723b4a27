/*
 * Builds and appends the network decision log, with the helpers that make outside text fit for
 * messages: labels, SHA-256 digests, RFC 3339 timestamps and host normalisation. open_decision_log
 * makes a DecisionLog that holds an append-mode file only when a path was given and could be
 * opened. write_decision_record returns at once without a file. Otherwise it formats one JSON line
 * with format_decision_record, stamped by timestamp_now, and appends it under the log's mutex. Raw
 * hosts, paths and rules reach output only sanitised or as digests, and problems go to standard
 * error via print_error_line.
 */
#include "network/logging.h"

#include <cstdio>
#include <vector>

#include "hex.h"
#include "json.h"
#include "os_file.h"
#include "os_path.h"
#include "os_process.h"
#include "unicode.h"
#include "utf8.h"
#include "win_path.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <unistd.h>
#endif

namespace sandbox::network {
namespace {

// The system clock counts in 100 ns steps on Windows; records carry that resolution on every platform.
constexpr std::int64_t kClockStepNanoseconds = 100;

// Messages of the proxy child go to standard error as whole lines.
void print_error_line(const std::string& line) {
  // The line feed is joined to the text first, so each message leaves in one fwrite and is flushed
  // at once.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The path's last component as a path library names it: trailing separators and "." components do not
// count, ".." and a bare drive are no file name.
std::optional<std::string> file_name_of(std::string_view path) {
#ifdef _WIN32
  // Only on Windows is a drive prefix dropped first: "C:" alone then has no component and gives
  // nullopt, and "C:a" gives "a".
  if (path.size() >= 2 && path[1] == ':' && common::is_windows_drive_letter(path[0])) path.remove_prefix(2);
#endif
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The loop runs to i == size so that the text after the last separator is judged too. For
  // example, "/a/b/." keeps "b", while "a/.." ends on ".." and gives nullopt.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      const std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string timestamp_now() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // This floors to a whole 100 ns step, even before 1970. For since_epoch = -150, the quotient is
  // -1 and the remainder -50 is negative, so steps = -2 and ns = -200.
  const std::int64_t steps = since_epoch / kClockStepNanoseconds - (since_epoch % kClockStepNanoseconds < 0 ? 1 : 0);
  const std::int64_t ns = steps * kClockStepNanoseconds;
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t fraction = ns % 1'000'000'000;
  // With ns = -200 the remainder is -200, which becomes fraction 999999800 with seconds -1. The
  // fraction passed on is always in 0..999999999.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  return format_rfc3339_utc(seconds, static_cast<std::uint32_t>(fraction));
}

std::string two_digits(unsigned value) {
  // Only values 0..99 give two digits; month, day, hour, minute and second all stay in that range.
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

DecisionLog::DecisionLog(std::string session_id, std::uint32_t pid) : session_id_(std::move(session_id)), pid_(pid) {}
DecisionLog::~DecisionLog() = default;
bool DecisionLog::has_file() const { return file_ != nullptr; }

// ---------------------------------------------------------------------------------------------------------

std::string make_session_id() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return "sbx-" + std::to_string(common::current_process_id()) + "-" + std::to_string(ms < 0 ? 0 : ms);
}

std::string sanitize_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const common::Utf8Step step = common::decode_utf8(text, pos);
    const char32_t c = step.code_point;
    // Invalid steps and every code point outside the kept ASCII set fail this test. Kept code
    // points are ASCII, so the char cast below is exact, and each decoded step yields exactly one
    // output character.
    const bool keep = step.valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '*' || c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    pos += step.length;
  }
  if (out.empty()) out = "_";
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32] = {};
#ifdef _WIN32
  // One provider for the process; BCrypt allows hash objects of one provider on many threads at once.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // A failed open leaves the static provider null for the life of the process, so every later
    // call reaches the abort below.
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{nullptr};
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = provider != nullptr && BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  if (ok) {
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                        static_cast<ULONG>(bytes.size()), 0) >= 0 &&
         BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    BCryptDestroyHash(hash);
  }
  if (!ok) {
    print_error_line("sandbox: SHA-256 is unavailable from the system's crypto library");
    // The process aborts rather than return a result without a real digest, since callers print or
    // log that text in place of the raw bytes.
    std::abort();
  }
#else
  unsigned int length = 0;
  // Success also needs exactly 32 digest bytes, since the buffer and the hex text assume SHA-256.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    print_error_line("sandbox: SHA-256 is unavailable from the system's crypto library");
    std::abort();
  }
#endif
  return common::to_hex(digest);
}

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  // Days to a civil date (proleptic Gregorian), after H. Hinnant's days_from_civil inverse.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Floor division for times before 1970: unix_seconds = -1 gives days -1 and secs 86399, which
  // prints as 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  // Years above 9999 get a leading '+' and negative years a '-'. The magnitude is zero-padded to
  // four digits, so year 5 prints "0005".
  if (year > 9999) out += '+';
  std::string y = std::to_string(year < 0 ? -year : year);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  if (year < 0) out += '-';
  out += y;
  out += "-" + two_digits(month) + "-" + two_digits(day) + "T" + two_digits(static_cast<unsigned>(secs / 3600)) +
         ":" + two_digits(static_cast<unsigned>(secs / 60 % 60)) + ":" + two_digits(static_cast<unsigned>(secs % 60));
  if (nanoseconds != 0) {
    std::string digits = std::to_string(nanoseconds);
    // Padding to nine digits comes before trimming. 250000000 becomes "250", 1500 becomes
    // "000001500" and then "000001", and 1 keeps all nine.
    digits.insert(0, 9 - digits.size(), '0');
    if (nanoseconds % 1'000'000 == 0) {
      digits.resize(3);
    } else if (nanoseconds % 1000 == 0) {
      digits.resize(6);
    }
    out += "." + digits;
  }
  out += "+00:00";
  return out;
}

std::string normalise_log_host(std::string_view host) {
  std::string_view text = common::trim_white_space(host);
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  // A bracketed host keeps only what lies between the brackets, so "[::1]:443" gives "::1". The
  // sanitiser then turns that into "__1".
  if (!text.empty() && text.front() == '[') {
    if (const std::size_t close = text.find(']'); close != std::string_view::npos) text = text.substr(1, close - 1);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    // The tail is dropped only when it is all digits, an empty tail included: "example.com:8080"
    // and "example.com:" both become "example.com".
    if (digits) text = text.substr(0, colon);
  }
  text = common::trim_white_space(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return sanitize_label(common::to_lower_full(text));
}

std::shared_ptr<DecisionLog> open_decision_log(const std::optional<std::string>& path, std::string session_id) {
  auto log = std::make_shared<DecisionLog>(std::move(session_id), common::current_process_id());
  if (!path) return log;
  auto file = common::File::open(common::os_path(*path), common::FileMode::kAppend);
  if (!file) {
    // The error line names the file only by its sanitised last component, or "decision.log" when
    // the path has none, plus the digest of the path.
    const auto name = file_name_of(*path);
    print_error_line(
        "sandbox: network decision log unavailable (label=" + sanitize_label(name ? *name : "decision.log") +
        ", hash=" + sha256_hex(common::utf8_lossy(*path)) + ", err=" + file.error().message() + ")");
    return log;
  }
  // Only a successfully opened file is attached; in every other case has_file stays false and
  // records are dropped.
  log->file_ = std::make_unique<common::File>(std::move(*file));
  return log;
}

std::string format_decision_record(std::string_view timestamp, const std::string& session_id, std::uint32_t pid,
                                   std::string_view protocol, std::string_view host, std::uint16_t port,
                                   std::span<const IpAddress> resolved, bool denied, DecisionReason reason,
                                   const std::optional<std::string>& matched_rule) {
  const std::string shown_host = normalise_log_host(host);
  const std::string port_text = std::to_string(port);
  const std::string url = std::string(protocol) + "://" + shown_host + ":" + port_text;
  // The shown url uses the normalised host, but url_hash and host_hash are taken over the host
  // exactly as received. Hosts that normalise alike can therefore still be told apart by digest.
  const std::string url_exact = std::string(protocol) + "://" + std::string(host) + ":" + port_text;

  common::json::Writer w;
  w.begin_object();
  w.key("timestamp");
  w.string(timestamp);
  w.key("session_id");
  w.string(session_id);
  w.key("pid");
  w.number(std::uint64_t{pid});
  w.key("url");
  w.string(url);
  w.key("url_hash");
  w.string(sha256_hex(url_exact));
  w.key("host");
  w.string(shown_host);
  w.key("host_hash");
  w.string(sha256_hex(host));
  w.key("port");
  w.number(std::uint64_t{port});
  w.key("protocol");
  w.string(protocol);
  w.key("resolved_ips");
  w.begin_array();
  // An IPv4-mapped address is logged as the IPv4 address it was decided as.
  for (const IpAddress& a : resolved) w.string(sha256_hex(format_ip_address(canonical_address(a))));
  w.end_array();
  w.key("decision");
  w.string(denied ? "deny" : "allow");
  w.key("reason");
  w.string(decision_reason_name(reason));
  w.key("matched_rule");
  if (matched_rule) {
    w.string(sanitize_label(*matched_rule));
  } else {
    w.null();
  }
  w.key("matched_rule_hash");
  if (matched_rule) {
    w.string(sha256_hex(*matched_rule));
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

void write_decision_record(const DecisionLog& log, std::string_view protocol, std::string_view host,
                           std::uint16_t port, std::span<const IpAddress> resolved, bool denied,
                           DecisionReason reason, std::optional<std::string> matched_rule) {
  if (!log.has_file()) return;
  // Formatting and hashing happen before the lock, so concurrent writers wait only for the append
  // itself.
  std::string line = format_decision_record(timestamp_now(), log.session_id_, log.pid_, protocol, host, port,
                                            resolved, denied, reason, matched_rule);
  line += '\n';
  // The line is complete before the lock is taken; the lock covers the one append.
  std::lock_guard<std::mutex> guard(log.lock_);
  // A failed append is reported but not retried, and the caller is not told.
  if (!log.file_->write_all(line)) print_error_line("sandbox: failed to write network decision log entry");
}

}  // namespace sandbox::network
