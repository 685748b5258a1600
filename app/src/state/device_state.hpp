// The bottom of the application state: the device's identity and the network settings in use.
// Each area's state is the state of the area below it with that area's own records added, up
// to AppState at the top, so a function that takes its area's state reaches the areas below
// it and none above.
#pragma once
#include <memory>

#include "qfh/transport/identity.hpp"
#include "state/locked.hpp"
#include "state/settings.hpp"

namespace qfh::app {

struct DeviceState {
  DeviceState(transport::Identity id, bool persistent)
      : identity(std::make_shared<const transport::Identity>(std::move(id))),
        identity_persistent(persistent) {}
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  const std::shared_ptr<const transport::Identity> identity;  // never changes
  // True when `identity` came from client-identity.key or was stored there at this start.
  const bool identity_persistent;
  Locked<NetworkState> network_state;
};

}  // namespace qfh::app
