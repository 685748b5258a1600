#include "hosting/unattended.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "commands/commands.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/process.hpp"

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
    if (!id.is_string()) return std::unexpected(std::string("`trusted` holds a value that is not text"));
    status.trusted.push_back(id.get<std::string>());
  }
  if (auto password = j.find("password"); password != j.end() && !password->is_null()) {
    if (!password->is_string()) return std::unexpected(std::string("`password` is not text"));
    status.password = password->get<std::string>();
  }
  if (j.contains("supported")) {
    if (auto supported = bool_member(j, "supported"); !supported) return std::unexpected(supported.error());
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

}  // namespace qfh::app
