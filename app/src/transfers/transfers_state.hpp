// The transfers' part of the application state, on top of the controller session's: the
// transfer list and the host folder that uploads go into.
#pragma once
#include <memory>

#include "controller/session_slots.hpp"
#include "state/locked.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {

struct TransfersState : ControllerState {
  TransfersState(base::Executor ex, transport::Identity id, bool persistent)
      : ControllerState(ex, std::move(id), persistent), transfer_records(ex) {}
  TransferList transfer_records;
  // The folder on the host, as path components, that uploads go into, with its session.
  Locked<UploadTarget> upload_target;
};

// The registered state (null before the set-up step) as the transfers see it.
std::shared_ptr<TransfersState> transfers_state(AppHandle& app);

}  // namespace qfh::app
