// The controller side's state as the client's code sees it: the hosting state with every area
// below it. The client keeps no records of its own beyond the controller session's slots.
#pragma once
#include <memory>

#include "hosting/hosting.hpp"

namespace qfh::app {

struct ClientState : HostingState {
  using HostingState::HostingState;
};

// The registered state (null before the set-up step) as the client's code sees it.
std::shared_ptr<ClientState> client_state(AppHandle& app);

}  // namespace qfh::app
