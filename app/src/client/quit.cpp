#include "client/quit.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "controller/session.hpp"
#include "qfh/base/log.hpp"
#include "qfh/files/incoming.hpp"

namespace qfh::app {

namespace {

constexpr const char* kTarget = "app_lib::shell";

base::Task<void> disconnect_for_exit(std::shared_ptr<AppHandle> app,
                                     std::shared_ptr<ControllerState> state) {
  (void)co_await disconnect_client(*app, *state);
}

}  // namespace

void exit_after_quit(std::shared_ptr<AppHandle> app, std::shared_ptr<ControllerState> state,
                     base::Executor ex, int code, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (app && state) {
    auto ending = boost::asio::co_spawn(ex, disconnect_for_exit(std::move(app), std::move(state)),
                                        boost::asio::use_future);
    (void)ending.wait_until(deadline);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!files::wait_for_file_threads(std::max(left, std::chrono::milliseconds(0)))) {
    // A thread still waits for its disk: it must not meet the statics the exit destroys. Its
    // file was let go, so it leaves nothing stored unrecorded.
    log::warn(kTarget, "exiting while a received file still waits for its disk");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace qfh::app
