#include "hosting/unattended.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "activity/activity.hpp"
#include "core/args.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/process.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/transport/relay_config.hpp"
#include "state/identity_store.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::unattended";

// A required or optional member of the status object, checked for its kind.
std::expected<bool, std::string> bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_boolean()) return std::unexpected(std::string("`") + key + "` is not a bool");
  return it->get<bool>();
}

// The exit code of a finished child; what it wrote to its error stream goes to the log, since
// the service program explains a failure there.
std::expected<ElevatedExit, std::string> exit_code(
    const std::expected<base::ProcessOutput, std::error_code>& run, bool through_pkexec) {
  if (!run) return std::unexpected(base::error_text(run.error()));
  if (run->code != 0 && !run->err.empty()) {
    std::string said = run->err;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    log::warn(kTarget, "the service program failed", {{"code", run->code}, {"e", said}});
  }
  return ElevatedExit{run->code, through_pkexec && pkexec_refused(run->code, run->err)};
}

// The blocking run of the service program, or the runtime's text for a failed blocking task.
base::Task<std::expected<void, std::string>> run_tool_on_pool(
    base::Runtime& runtime, std::optional<fs::path> program,
    std::shared_ptr<const Elevator> elevator, std::vector<std::string> args) {
  auto work = [program = std::move(program), elevator = std::move(elevator),
               args = std::move(args)] {
    return run_service_tool_elevated(program, *elevator, args);
  };
  try {
    co_return co_await base::run_blocking(runtime.blocking_pool(), std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<const Elevator> elevator_of(const HostingDeps& deps) {
  if (deps.elevator) return deps.elevator;
  return std::make_shared<PkexecElevator>();
}

// After a successful change: the activity line, the host status, the service's new status.
base::Task<UnattendedStatus> after_change(AppHandle& app, HostingState& state,
                                          const HostingDeps& deps, const char* line) {
  record_policy_change(state.activity, line);
  emit_host_status(app, state);
  auto query =
      query_unattended_status_async(*deps.runtime, deps.service_program, deps.timings.status_query);
  co_return co_await std::move(query);
}

}  // namespace

Json serialize_unattended_status(const UnattendedStatus& s) {
  Json j = Json::object();
  j["supported"] = s.supported;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["trusted"] = Json::array();
  for (const auto& id : s.trusted) j["trusted"].push_back(id);
  j["password"] = s.password ? Json(*s.password) : Json(nullptr);
  return j;
}

std::optional<fs::path> service_exe_beside(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  std::error_code ec;
  fs::path service = program.parent_path() / kServiceProgramName;
  if (!fs::is_regular_file(service, ec)) return std::nullopt;
  return service;
}

std::optional<fs::path> service_exe_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return service_exe_beside(self);
}

std::expected<UnattendedStatus, std::string> parse_service_status(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("the status is not an object"));
  UnattendedStatus status;
  status.supported = true;
  auto installed = bool_member(j, "installed");
  if (!installed) return std::unexpected(installed.error());
  auto running = bool_member(j, "running");
  if (!running) return std::unexpected(running.error());
  status.installed = *installed;
  status.running = *running;
  auto trusted = j.find("trusted");
  if (trusted == j.end()) return std::unexpected(std::string("missing field `trusted`"));
  if (!trusted->is_array()) return std::unexpected(std::string("`trusted` is not a list"));
  for (const auto& id : *trusted) {
    if (!id.is_string())
      return std::unexpected(std::string("`trusted` holds a value that is not text"));
    status.trusted.push_back(id.get<std::string>());
  }
  if (auto password = j.find("password"); password != j.end() && !password->is_null()) {
    if (!password->is_string()) return std::unexpected(std::string("`password` is not text"));
    status.password = password->get<std::string>();
  }
  if (j.contains("supported")) {
    if (auto supported = bool_member(j, "supported"); !supported)
      return std::unexpected(supported.error());
  }
  return status;
}

UnattendedStatus query_unattended_status(const std::optional<fs::path>& program,
                                         const StatusQueryLimits& limits) {
  if (!program) return {};
  UnattendedStatus unreadable;
  unreadable.supported = true;
  auto run = base::run_process(program->string(), {"status"},
                               {.output_cap = limits.output_cap, .deadline = limits.deadline});
  if (!run) {
    log::warn(kTarget, "the service program did not start", {{"e", run.error().message()}});
    return unreadable;
  }
  if (run->killed_at_deadline) {
    log::warn(kTarget, "the service program did not answer in time; it was stopped");
    return unreadable;
  }
  if (run->code != 0 || run->out_capped) return unreadable;
  auto status = parse_service_status(run->out);
  if (!status) {
    log::warn(kTarget, "the service status could not be read", {{"e", status.error()}});
    return unreadable;
  }
  return *status;
}

base::Task<UnattendedStatus> query_unattended_status_async(base::Runtime& runtime,
                                                           std::optional<fs::path> program,
                                                           StatusQueryLimits limits) {
  auto query = [program = std::move(program), limits] {
    return query_unattended_status(program, limits);
  };
  try {
    co_return co_await base::run_blocking(runtime.blocking_pool(), std::move(query));
  } catch (const std::exception&) {
    co_return UnattendedStatus{};
  }
}

base::Task<std::expected<Json, std::string>> cmd_unattended_status(Invocation& inv) {
  auto program = service_exe_path();
  auto status = co_await query_unattended_status_async(*inv.runtime, std::move(program));
  co_return serialize_unattended_status(status);
}

// ---- turning unattended access on and off ----

bool pkexec_refused(int code, std::string_view err) {
  if (code != kPkexecDismissed && code != kPkexecNotAuthorised) return false;
  // pkexec writes its refusal before anything could run, so it is the first line.
  return err.starts_with(kPkexecRefusedLine);
}

PkexecElevator::PkexecElevator(fs::path pkexec) : pkexec_(std::move(pkexec)) {}

std::expected<ElevatedExit, std::string> PkexecElevator::run(
    const fs::path& program, const std::vector<std::string>& args) const {
  // pkexec wants the program by its absolute path; it does not search PATH for us.
  std::error_code ec;
  const fs::path absolute = fs::absolute(program, ec);
  if (ec) return std::unexpected(base::error_text(ec));
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(absolute.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return exit_code(base::run_process(pkexec_.string(), argv), true);
}

std::expected<ElevatedExit, std::string> DirectElevator::run(
    const fs::path& program, const std::vector<std::string>& args) const {
  return exit_code(base::run_process(program.string(), args), false);
}

std::string service_change_failure(int code) {
  return "the service could not be changed (code " + std::to_string(code) + "); see " +
         (base::service_data_dir() / "logs").string();
}

std::expected<void, std::string> run_service_tool_elevated(const std::optional<fs::path>& program,
                                                           const Elevator& elevator,
                                                           const std::vector<std::string>& args) {
  if (!program) return std::unexpected(std::string(kServiceNotInstalled));
  auto ended = elevator.run(*program, args);
  if (!ended) return std::unexpected(ended.error());
  if (ended->refused) return std::unexpected(std::string(kElevationCancelled));
  if (ended->code == 0) return {};
  return std::unexpected(service_change_failure(ended->code));
}

std::expected<void, std::string> uninstall_service_blocking(const std::optional<fs::path>& program,
                                                            const Elevator& elevator) {
  return run_service_tool_elevated(program, elevator, {"uninstall"});
}

std::vector<std::string> service_install_args(const HostSettings& settings,
                                              const std::optional<transport::RelayConfig>& relay,
                                              bool password, const fs::path& identity_file,
                                              const fs::path& password_file) {
  std::vector<std::string> args{"install", "--identity", identity_file.string()};
  if (relay) {
    args.push_back("--relay");
    args.push_back(relay->endpoint_text() + "#" + base::to_hex(relay->spec.fingerprint));
  }
  for (const auto& id : settings.trusted) {
    args.push_back("--trust");
    args.push_back(id);
  }
  if (password) {
    args.push_back("--password");
    args.push_back(password_file.string());
  }
  return args;
}

base::Task<std::expected<UnattendedStatus, std::string>> unattended_enable(
    AppHandle& app, HostingState& state, const HostingDeps& deps) {
  const HostSettings settings = host_settings_snapshot(state);
  if (settings.trusted.empty() && !password_fingerprint_snapshot(state))
    co_return std::unexpected(std::string(kNeedsTrustedOrPassword));
  // A temporary identity is not this device's: a service with that key file would serve
  // under a key no controller knows.
  if (!state.identity_persistent) co_return std::unexpected(std::string(kIdentityNotSaved));
  const bool password = password_fingerprint_snapshot(state).has_value();
  std::vector<std::string> args = service_install_args(
      settings, relay_config_snapshot(state), password, base::app_data_path(kClientIdentityFile),
      base::app_data_path(admission::kPasswordRecordFileName));
  // The service takes over hosting: app hosting ends before the prompt appears.
  (void)stop_accepting(app, state);
  auto install =
      run_tool_on_pool(*deps.runtime, deps.service_program, elevator_of(deps), std::move(args));
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(installed.error());
  auto after = after_change(app, state, deps, kUnattendedOnLine);
  co_return co_await std::move(after);
}

base::Task<std::expected<UnattendedStatus, std::string>> unattended_disable(
    AppHandle& app, HostingState& state, const HostingDeps& deps) {
  std::vector<std::string> args{"uninstall"};
  auto uninstall =
      run_tool_on_pool(*deps.runtime, deps.service_program, elevator_of(deps), std::move(args));
  auto removed = co_await std::move(uninstall);
  if (!removed) co_return std::unexpected(removed.error());
  auto after = after_change(app, state, deps, kUnattendedOffLine);
  co_return co_await std::move(after);
}

}  // namespace qfh::app
