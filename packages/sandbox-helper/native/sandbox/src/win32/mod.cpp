#include "win32/mod.h"

#ifdef _WIN32
#include <windows.h>

#include <ostream>
#include <vector>

#include "win32/acl.h"
#include "win32/cap_sids.h"
#include "win32/env.h"
#include "win32/host.h"
#include "win32/logging.h"
#include "win32/path_rules.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/sid.h"
#include "win32/token.h"
#include "win_command_line.h"
#endif

namespace sandbox {

AllowPolicy allow_policy_of(const SandboxPolicy& policy) {
  const auto* rw = std::get_if<SandboxPolicy::WorkspaceReadwrite>(&policy.kind);
  if (rw == nullptr) return AllowPolicy{};
  return AllowPolicy{.workspace_readwrite = true,
                     .additional_readwrite_paths = rw->additional_readwrite_paths,
                     .disable_tmp_write = rw->disable_tmp_write,
                     .block_git_writes = rw->block_git_writes};
}

std::string exit_code_detail(std::int32_t code) { return "exit code " + std::to_string(code); }

#ifdef _WIN32
namespace {

common::Status refuse_elevation() {
  auto token = open_current_process_token();
  if (!token) return common::fail(std::move(token.error()));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return common::fail("GetTokenInformation(TokenElevation) failed: " + std::to_string(GetLastError()));
  }
  if (elevation.TokenIsElevated != 0) return common::fail(std::string(kElevatedRefusal));
  return {};
}

// Widens only what the command may use (the NUL device for the logon session), so any failure is dropped.
void grant_nul_to_logon_sid() {
  auto own = open_current_process_token();
  if (!own) return;
  auto logon = get_logon_sid(own->get());
  if (!logon) return;
  grant_nul_device_access(logon->data());
}

}  // namespace

common::Result<std::int32_t> launch_sandboxed(const SandboxPolicy& policy, const std::string& cwd,
                                              std::span<const std::string> command, bool preflight,
                                              NetworkMode network_mode,
                                              const std::optional<ProxyPorts>& proxy_ports, Host& host) {
  if (auto refused = refuse_elevation(); !refused) return common::fail(std::move(refused.error()));

  auto profile = host.env.profile_folder();
  if (!profile) return common::fail("Could not determine home directory");
  const std::string state_dir = join_path(*profile, kStateDirName);
  if (auto made = host.fs.create_dir_all(state_dir); !made) return common::fail(std::move(made.error()));

  auto child_env = build_child_env(network_mode, proxy_ports, host);
  if (!child_env) return common::fail(std::move(child_env.error()));
  const std::string launch_dir = cwd;

  append_command_log("START: " + truncate_command(command), state_dir, host);
  if (policy.is_insecure_none()) return common::fail(std::string(kInsecureNoneRefusal));
  // Refused before anything is changed: past the limit the system would refuse the line, or cut it short and
  // run the command with arguments missing. The log says why the command never ran.
  if (auto fits = common::check_command_line_length(common::build_command_line(command)); !fits) {
    log_command_failure(command, fits.error().message(), state_dir, host);
    return common::fail(std::move(fits.error()));
  }

  const CapSids sids = load_or_create_cap_sids(state_dir, host.fs);
  if (auto made = host.fs.create_dir_all(state_dir); !made) return common::fail(std::move(made.error()));
  if (auto stored = store_cap_sids(state_dir, sids, host.fs); !stored) return common::fail(std::move(stored.error()));

  const bool workspace_readwrite = std::holds_alternative<SandboxPolicy::WorkspaceReadwrite>(policy.kind);
  auto cap_sid = sid_from_string(workspace_readwrite ? sids.workspace : sids.readonly);
  if (!cap_sid) {
    return common::fail(workspace_readwrite ? "Failed to convert workspace SID" : "Failed to convert readonly SID");
  }
  auto restricted = create_restricted_token(cap_sid->get());
  if (!restricted) return common::fail(std::move(restricted.error()));
  if (workspace_readwrite) grant_nul_to_logon_sid();

  const AllowPolicy allow_policy = allow_policy_of(policy);
  if (allow_policy.workspace_readwrite && !allow_policy.disable_tmp_write) {
    auto temp = apply_private_temp(*child_env, sids.workspace, host);
    if (!temp) return common::fail(std::move(temp.error()));
  }
  DaclStore& dacls = system_dacl_store();
  // A link in a folder that an earlier launch opened to the command may be the command's own.
  std::vector<SidBytes> command_sids;
  for (const std::string* text : {&sids.workspace, &sids.readonly}) {
    if (auto sid = parse_sid_text(*text)) command_sids.push_back(std::move(*sid));
  }
  auto may_add = [&](const std::string& folder) { return sids_may_add_entries(folder, command_sids, dacls); };
  auto sets = collect_allow_paths(allow_policy, launch_dir, *child_env, host, may_add);
  if (!sets) return common::fail(std::move(sets.error()));
  for (const std::string& note : sets->notes) debug_log(note, state_dir, host);
  for (const std::string& warning : sets->warnings) {
    host.err << "sandbox: " << warning << "\n";
    debug_log(warning, state_dir, host);
  }
  std::vector<std::string> acl_warnings;
  auto records = apply_acl_entries(*sets, sid_bytes(cap_sid->get()), workspace_readwrite, dacls, &acl_warnings);
  if (!records) return common::fail(std::move(records.error()));
  for (const std::string& warning : acl_warnings) {
    host.err << "sandbox: " << warning << "\n";
    debug_log(warning, state_dir, host);
  }
  grant_nul_device_access(cap_sid->get());

  if (preflight) {
    restricted->token.reset();
    revert_grants(*records, dacls);
    return 0;
  }

  std::int32_t code = 0;
  {
    // The process is put into its job before its first instruction runs, so nothing it starts escapes the job.
    auto started = start_in_job(restricted->token.get(), command, launch_dir, *child_env, state_dir);
    if (!started) return common::fail(std::move(started.error()));
    auto waited = wait_for_exit_code(started->process.process());
    if (!waited) return common::fail(std::move(waited.error()));
    code = *waited;
    started->job.reset();  // ends whatever the command left running in the job
  }  // then the thread and process handles close with their owner
  restricted->token.reset();
  // Only now can nothing of the command's make them any more.
  report_new_control_files(sets->watched, host.fs, host.err);
  report_new_git_folders(sets->git_folders, host.fs, host.err);

  if (code == 0) {
    log_command_success(command, state_dir, host);
  } else {
    log_command_failure(command, exit_code_detail(code), state_dir, host);
  }
  revert_grants(*records, dacls);
  return code;
}
#endif

}  // namespace sandbox
