// qfh-service: the service role (no argument), the host process (--host-process) and the
// command words.
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/strand.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/service/admin.hpp"
#include "qfh/service/host.hpp"
#include "qfh/service/registry.hpp"
#include "qfh/service/service.hpp"
#include "qfh/service/settings.hpp"

namespace {

using namespace qfh::service;

constexpr const char* kUsage =
    "qfh-service: install [--identity <key>] [--relay <spec>] [--trust <id>]\u2026 "
    "[--password <record>] | uninstall | trust <id> | untrust <id> | status";

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

int service_role() {
  block_stop_signals();  // before any thread starts, so that the dispatcher receives them
  const auto dir = data_dir();
  init_logging(dir, kServiceLogFile);
  auto host = ServiceHost::detect();
  if (!host) return fail("not started by the service manager (" + host.error() + "); see --help");
  ServiceConfig config;
  config.data_dir = dir;
  return run_service(**host, config) ? 0 : 1;
}

int host_role() {
  const auto dir = data_dir();
  init_logging(dir, kHostLogFile);
  std::optional<qfh::base::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  HostProcessOptions options;
  options.data_dir = dir;
  options.blocking = &runtime->blocking_pool();
  std::promise<std::expected<void, std::string>> done;
  auto ended = done.get_future();
  auto host = run_host_process(std::move(options));
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()), std::move(host),
                        [&done](std::exception_ptr e, std::expected<void, std::string> result) {
                          if (e)
                            result = std::unexpected(std::string("stopped on an internal error"));
                          done.set_value(std::move(result));
                        });
  auto result = ended.get();
  if (result) return 0;
  // The service gives the host no terminal: the log is where the reason can be read.
  qfh::log::error(kHostTarget, "host stopped", {{"e", result.error()}});
  return fail("host stopped: " + result.error());
}

int command(const std::vector<std::string>& args) {
  const std::string& word = args[0];
  auto registry = make_service_registry();
  AdminContext ctx{data_dir(), *registry, std::cout, std::cerr};
  std::expected<void, std::string> result;
  if (word == "trust" || word == "untrust") {
    if (args.size() < 2) return fail(word + " <device id>");
    result = change_trust(args[1], word == "trust", ctx);
  } else if (word == "status") {
    std::cout << status_line(ctx) << "\n";
  } else if (word == "install") {
    result = install(std::vector<std::string>(args.begin() + 1, args.end()), ctx);
  } else if (word == "uninstall") {
    result = uninstall(ctx);
  } else {
    return fail(kUsage);
  }
  std::cout.flush();
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return service_role();
  if (args[0] == "--host-process") return host_role();
  return command(args);
}
