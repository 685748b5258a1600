// AppState: the one shared state of app, built once at set-up and alive until the process
// ends. It sits above every area of app/src: each area's state adds that area's records to the
// state of the area below it (DeviceState, ActivityState, RecordingState, ControllerState,
// TransfersState, TerminalState, HostingState, ClientState), and AppState is the last of them.
// Every area has its own lock (immutable areas none), so commands and tasks on different
// areas never wait for each other.
#pragma once
#include <memory>

#include "client/client_state.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/identity.hpp"

namespace qfh::app {

struct AppState final : ClientState {
  // Builds the state from the files in the data folder, in a fixed order: identity, session
  // slots, host settings, unattended password, attempt guard, network settings. Problems are
  // reported on the error stream and never stop the program.
  static std::unique_ptr<AppState> create(base::Executor ex);

  AppState(base::Executor ex, transport::Identity id, bool persistent)
      : ClientState(ex, std::move(id), persistent) {}
};

}  // namespace qfh::app
