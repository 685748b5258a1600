// The transfer runner of one own-protocol session and what it shares with the commands: the
// session checks, the replies of the host by request id, and retry and cancel of records.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "qfh/admission/ids.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/files/outgoing.hpp"
#include "qfh/transport/messages.hpp"
#include "controller/pending_requests.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {

class AppHandle;
struct TransfersState;

struct TransferTimings {
  std::chrono::milliseconds listing{20000};       // a remote listing, from its request on
  std::chrono::milliseconds download{604800000};  // a download's reply: one week
  files::OutgoingLimits outgoing{};
};

inline constexpr const char* kNeedsOwnSession =
    "file transfer needs a session with a QuillFernHarbor host";
inline constexpr const char* kSessionEndedBeforeQueued =
    "the session ended before the transfer could be queued";

// A uniformly random id for a request to the host.
std::uint32_t random_request_id();

// The number, the send side and the waiters of the open own-protocol session.
struct OwnSessionRef {
  std::uint64_t number = 0;
  std::shared_ptr<PendingRequests> pending;
  std::optional<admission::DeviceId> peer;
};
// The open own-protocol session (its channel and waiters present), or kNeedsOwnSession.
base::Task<std::expected<OwnSessionRef, std::string>> own_session(TransfersState& state);
// Fails with kSessionEndedBeforeQueued unless session `captured` is still the open one.
base::Task<std::expected<void, std::string>> ensure_same_session(TransfersState& state,
                                                                 std::uint64_t captured);

// A waiter for the host's reply to `id`, replacing an older one of the same id.
PendingRequests::Waiter::Receiver register_pending_request(PendingRequests& pending,
                                                           base::Executor ex, std::uint32_t id);
// The reply; "the host did not respond in time" after `limit`, "the session has ended" when
// the waiter was dropped.
base::Task<std::expected<transport::ChannelMessage, std::string>> await_host_reply(
    PendingRequests::Waiter::Receiver& receiver, std::chrono::milliseconds limit);
// Answers the waiter of `id` with FileResult {id, ok, detail} as if the host had sent it.
void complete_pending_request(PendingRequests& pending, std::uint32_t id, bool ok,
                              std::string detail);

// Runs the queued records of session `number` one at a time, in list order, until stopped.
// Queued records of other sessions fail first. A record cut off by the stop fails with "the
// session ended". Uploads are opened on `pool`.
base::Task<void> run_outgoing_transfer(std::shared_ptr<AppHandle> app, std::uint64_t number,
                                       std::shared_ptr<PendingRequests> pending,
                                       boost::asio::thread_pool& pool,
                                       TransferTimings timings = {});

// The commands. Retry needs an own-protocol session; cancel never fails.
base::Task<std::expected<void, std::string>> retry_transfer(AppHandle& app, TransfersState& state,
                                                            std::uint64_t id);
base::Task<void> cancel_transfer(AppHandle& app, TransfersState& state, std::uint64_t id);

}  // namespace qfh::app
