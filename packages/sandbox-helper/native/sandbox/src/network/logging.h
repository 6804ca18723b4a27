// The decision log (one JSON line per decided destination) and the redaction helpers that every message,
// handshake line and block page uses for text from outside.
//
//   auto log = network::open_decision_log(policy.logging.decision_log_path, network::make_session_id());
//   network::write_decision_record(*log, "connect", host, port, resolved, d.denied, d.reason, d.matched_rule);
//   std::cerr << "sandbox: bad host " << network::sanitize_label(host) << "\n";
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/address.h"
#include "network/matcher.h"
#include "os_file.h"

namespace sandbox::network {

// "sbx-{pid}-{milliseconds since 1970}" (0 milliseconds for a clock before 1970).
std::string make_session_id();

// Copies ASCII letters, digits and '*', '-', '.', '_'; every other character (Unicode scalar value, or
// ill-formed UTF-8 sequence) becomes one '_'. Never empty: "" gives "_".
std::string sanitize_label(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hex digits, from the platform's crypto library (libcrypto, BCrypt).
std::string sha256_hex(std::string_view bytes);

// UTC in RFC 3339 form with the offset +00:00 and a fraction of 0, 3, 6 or 9 digits, the fewest that hold the
// sub-second part ("2025-01-02T03:04:05.250+00:00"). `nanoseconds` is below 1e9.
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// The host as the log shows it: trimmed, user information and brackets or a port removed, trailing dots
// removed, lower-cased, sanitised.
std::string normalise_log_host(std::string_view host);

// One per proxy child, shared by every connection; it serialises its own appends.
class DecisionLog {
 public:
  DecisionLog(std::string session_id, std::uint32_t pid);
  ~DecisionLog();
  DecisionLog(const DecisionLog&) = delete;
  DecisionLog& operator=(const DecisionLog&) = delete;

  const std::string& session_id() const { return session_id_; }
  std::uint32_t pid() const { return pid_; }
  bool has_file() const;

 private:
  friend std::shared_ptr<DecisionLog> open_decision_log(const std::optional<std::string>& path,
                                                        std::string session_id);
  friend void write_decision_record(const DecisionLog& log, std::string_view protocol, std::string_view host,
                                    std::uint16_t port, std::span<const IpAddress> resolved, bool denied,
                                    DecisionReason reason, std::optional<std::string> matched_rule);

  std::string session_id_;
  std::uint32_t pid_;
  std::unique_ptr<common::File> file_;
  mutable std::mutex lock_;
};

// Opens the configured file for appending (created when missing, never truncated, shared with other
// openers). Without a path the log has no file; when opening fails it has none either, and one line on
// standard error names the file by its sanitised name and the digest of its path, never the path itself.
std::shared_ptr<DecisionLog> open_decision_log(const std::optional<std::string>& path, std::string session_id);

// The record as one compact JSON object without its line feed; `timestamp` is the RFC 3339 text.
std::string format_decision_record(std::string_view timestamp, const std::string& session_id, std::uint32_t pid,
                                   std::string_view protocol, std::string_view host, std::uint16_t port,
                                   std::span<const IpAddress> resolved, bool denied, DecisionReason reason,
                                   const std::optional<std::string>& matched_rule);

// Appends one record, whatever the decision, as one whole line with one write under the log's lock.
// Failures go to standard error only; a log without file drops the record silently.
void write_decision_record(const DecisionLog& log, std::string_view protocol, std::string_view host,
                           std::uint16_t port, std::span<const IpAddress> resolved, bool denied,
                           DecisionReason reason, std::optional<std::string> matched_rule);

}  // namespace sandbox::network
