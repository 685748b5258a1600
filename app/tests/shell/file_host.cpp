// A host for the shell's system test of the Files tab: the app's own host engine on a free
// loopback port, admitting one trusted controller without a prompt, sharing one folder and
// keeping what it receives in its incoming folder (the Downloads folder of its $HOME). It
// prints "<port>" on one line and runs until its standard input closes. With
// --whole-computer the controller browses the whole computer instead, from its drive "C:".
//   qfh-shell-filehost --trust <controller device id> --share <folder> [--whole-computer]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/fake_app.hpp"
#include "hosting/hosting.hpp"
#include "run_task.hpp"
#include "app_state.hpp"

int main(int argc, char** argv) {
  std::string trusted, share;
  bool whole = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--whole-computer") == 0)
      whole = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "--trust") == 0)
      trusted = argv[++i];
    else if (i + 1 < argc && std::strcmp(argv[i], "--share") == 0)
      share = argv[++i];
  }
  if (trusted.size() != 32 || share.empty()) {
    std::fprintf(
        stderr,
        "usage: qfh-shell-filehost --trust <32 hex digits> --share <folder> [--whole-computer]\n");
    return 2;
  }
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  qfh::base::Runtime runtime{2, 2};
  auto app = std::make_shared<qfh::app::test_support::FakeApp>();
  app->app_state = std::make_shared<qfh::app::AppState>(runtime.executor(),
                                                        qfh::transport::Identity::generate(), true);
  qfh::app::HostSettings settings;
  settings.port = port;
  settings.unattended = true;
  settings.trusted = {trusted};
  settings.share_whole_computer = whole;
  settings.shared_dir = share;
  app->app_state->host_settings.set(settings);
  qfh::app::HostingDeps deps;
  deps.runtime = &runtime;
  auto started = qfh::testing::run_task(
      runtime, qfh::app::start_accepting(app, *app->app_state, deps), std::chrono::seconds(30));
  if (!started) {
    std::fprintf(stderr, "filehost: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {}
  qfh::app::stop_accepting(*app, *app->app_state);
  return 0;
}
