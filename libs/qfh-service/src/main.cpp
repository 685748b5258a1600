// qfh-service: the service role (no argument) and the command words.
#include <iostream>
#include <string>
#include <vector>

#include "qfh/service/admin.hpp"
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
  return command(args);
}
