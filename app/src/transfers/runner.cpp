#include "transfers/runner.hpp"

#include <fmt/format.h>

#include <map>

#include "core/app_handle.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/files/incoming.hpp"
#include "recording/recording.hpp"
#include "transfers/transfers_state.hpp"

namespace qfh::app {

namespace {

using transport::ChannelMessage;

constexpr const char* kUnexpectedReply = "unexpected reply from the host";

// One upload's way to the host: the session's sends and waiters, and its record.
class SessionUploadLink final : public files::UploadLink {
 public:
  SessionUploadLink(AppHandle& app, TransfersState& state, std::shared_ptr<PendingRequests> pending,
                    std::uint64_t number, std::uint64_t record, base::Executor ex)
      : app_(app),
        state_(state),
        pending_(std::move(pending)),
        number_(number),
        record_(record),
        ex_(std::move(ex)) {}

  std::expected<void, std::string> expect_reply(std::uint32_t id) override {
    receivers_.insert_or_assign(id, register_pending_request(*pending_, ex_, id));
    return {};
  }
  void forget_reply(std::uint32_t id) override {
    pending_->remove(id);
    receivers_.erase(id);
  }
  base::Task<std::expected<void, std::string>> send(transport::ChannelPayload item) override {
    HostItem host_item = std::visit([](auto& v) { return HostItem{std::move(v)}; }, item.value);
    co_return co_await send_to_host(app_, state_, std::move(host_item), number_);
  }
  base::Task<std::expected<ChannelMessage, std::string>> reply(
      std::uint32_t id, std::chrono::milliseconds limit) override {
    auto it = receivers_.find(id);
    if (it == receivers_.end()) co_return std::unexpected(std::string("the session has ended"));
    auto got = co_await await_host_reply(it->second, limit);
    // A waiter takes one reply: the next one (the result after the answer) needs its own,
    // registered before anything else goes to the host.
    if (got) it->second = register_pending_request(*pending_, ex_, id);
    co_return got;
  }
  bool cancelled() override { return state_.transfer_records.cancel_requested(record_); }
  void started(std::uint32_t wire_id, std::uint64_t size) override {
    state_.transfer_records.start_file(app_, record_, wire_id, size);
  }
  void resumed(std::uint64_t offset) override {
    state_.transfer_records.resume_answer(app_, record_, offset);
  }
  void progress(std::uint64_t done) override {
    state_.transfer_records.progress(app_, record_, done);
  }

  // On the relay path the relay's queue toward the host is out of our socket's sight: file
  // data is paced end to end there, when the host answers Pings.
  std::shared_ptr<files::UploadPacing> pacing() override {
    auto link = link_.lock();
    if (!link || link->closed.get() || !link->counters || link->path.load() != HostPath::Relay ||
        !link->counters->probes_enabled.load())
      return nullptr;
    return link->upload_pacing;
  }
  void set_link(std::weak_ptr<HostLink> link) { link_ = std::move(link); }

 private:
  AppHandle& app_;
  TransfersState& state_;
  std::shared_ptr<PendingRequests> pending_;
  std::uint64_t number_;
  std::uint64_t record_;
  base::Executor ex_;
  std::map<std::uint32_t, PendingRequests::Waiter::Receiver> receivers_;
  std::weak_ptr<HostLink> link_;
};

base::Task<std::optional<admission::DeviceId>> session_peer(TransfersState& state,
                                                            std::uint64_t number) {
  auto& slots = state.client_session;
  auto guard = co_await slots.record_lock.lock();
  if (slots.record.number != number) co_return std::nullopt;
  co_return slots.record.peer;
}

base::Task<std::shared_ptr<HostLink>> session_link(TransfersState& state, std::uint64_t number) {
  auto& slots = state.client_session;
  auto guard = co_await slots.record_lock.lock();
  if (slots.record.number != number) co_return nullptr;
  co_return slots.record.channel;
}

base::Task<TransferOutcome> upload_step(AppHandle& app, TransfersState& state,
                                        std::shared_ptr<PendingRequests> pending,
                                        std::uint64_t number, std::uint64_t id, UploadJob job,
                                        const TransferTimings& timings,
                                        boost::asio::thread_pool& pool) {
  auto ex = co_await base::asio::this_coro::executor;
  SessionUploadLink link(app, state, std::move(pending), number, id, ex);
  link.set_link(co_await session_link(state, number));
  files::UploadRequest request{std::move(job.path), std::move(job.folders), std::move(job.target),
                               state.client_session.upload_target_ready.load() == number};
  auto sending = files::send_upload(link, std::move(request), pool, timings.outgoing);
  auto sent = co_await std::move(sending);
  if (!sent) co_return TransferOutcome{false, std::move(sent.error())};
  const std::string hex = files::sha256_hex(sent->digest);
  state.transfer_records.set_transfer_sha256(app, id, hex);
  auto peer = co_await session_peer(state, number);
  // The stored name comes from the host: bounded and cleaned before it enters the log.
  record_controller_action(
      state.activity, peer,
      fmt::format("Sent {} ({} bytes, sha256 {}) \u2014 stored as {}", sent->name, sent->size, hex,
                  files::clean_peer_text(sent->detail)));
  note_recording_moment(state.recording,
                        fmt::format("sent {} ({} bytes, sha256 {})", sent->name, sent->size, hex));
  co_return TransferOutcome{true, std::move(sent->detail)};
}

base::Task<TransferOutcome> download_step(AppHandle& app, TransfersState& state,
                                          PendingRequests& pending, std::uint64_t number,
                                          std::uint64_t id, DownloadJob job,
                                          const TransferTimings& timings) {
  auto ex = co_await base::asio::this_coro::executor;
  const std::uint32_t request = random_request_id();
  state.transfer_records.set_wire_id(app, id, request);
  auto receiver = register_pending_request(pending, ex, request);
  struct Forget {
    PendingRequests& pending;
    std::uint32_t id;
    ~Forget() { pending.remove(id); }
  } forget{pending, request};
  HostItem fetch{ChannelMessage{transport::msg::FetchPath{request, std::move(job.remote_path)}}};
  auto sent = co_await send_to_host(app, state, std::move(fetch), number);
  if (!sent) co_return TransferOutcome{false, std::move(sent.error())};
  auto reply = co_await await_host_reply(receiver, timings.download);
  if (!reply) co_return TransferOutcome{false, std::move(reply.error())};
  const auto* result = std::get_if<ChannelMessage::FileResult>(&reply->value);
  if (!result) co_return TransferOutcome{false, kUnexpectedReply};
  co_return TransferOutcome{result->ok, result->detail};
}

// Finishes the running record as cut off when the runner is stopped in the middle of it,
// unless the session's loop found its file stored as the session ended.
struct StopGuard {
  std::shared_ptr<AppHandle> app;
  TransferList& list;
  std::uint64_t id;
  bool armed = true;
  ~StopGuard() {
    if (armed) list.finish_transfer(*app, id, {false, "the session ended"}, true);
  }
};

}  // namespace

std::uint32_t random_request_id() {
  std::uint32_t id = 0;
  base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  return id;
}

base::Task<std::expected<OwnSessionRef, std::string>> own_session(TransfersState& state) {
  auto& slots = state.client_session;
  auto guard = co_await slots.record_lock.lock();
  const ClientSession& record = slots.record;
  if (!record.channel || !record.pending_requests)
    co_return std::unexpected(std::string(kNeedsOwnSession));
  co_return OwnSessionRef{record.number, record.pending_requests, record.peer};
}

base::Task<std::expected<void, std::string>> ensure_same_session(TransfersState& state,
                                                                 std::uint64_t captured) {
  auto open = co_await own_session(state);
  if (!open || open->number != captured)
    co_return std::unexpected(std::string(kSessionEndedBeforeQueued));
  co_return std::expected<void, std::string>{};
}

PendingRequests::Waiter::Receiver register_pending_request(PendingRequests& pending,
                                                           base::Executor ex, std::uint32_t id) {
  return pending.add(std::move(ex), id);
}

base::Task<std::expected<ChannelMessage, std::string>> await_host_reply(
    PendingRequests::Waiter::Receiver& receiver, std::chrono::milliseconds limit) {
  auto receiving = receiver.receive();
  auto got = co_await base::with_timeout(std::move(receiving), limit);
  if (!got) co_return std::unexpected(std::string("the host did not respond in time"));
  if (!*got) co_return std::unexpected(std::string("the session has ended"));
  co_return std::move(**got);
}

void complete_pending_request(PendingRequests& pending, std::uint32_t id, bool ok,
                              std::string detail) {
  (void)pending.complete(id, ChannelMessage{transport::msg::FileResult{id, ok, std::move(detail)}});
}

base::Task<void> run_outgoing_transfer(std::shared_ptr<AppHandle> app, std::uint64_t number,
                                       std::shared_ptr<PendingRequests> pending,
                                       boost::asio::thread_pool& pool, TransferTimings timings) {
  auto state = transfers_state(*app);
  if (!state) co_return;
  TransferList& list = state->transfer_records;
  for (;;) {
    const std::uint64_t seen = list.wake_count();
    // An ended session's runner takes nothing more: its queued records wait for the next one.
    auto open = co_await own_session(*state);
    if (!open || open->number != number) co_return;
    auto next = list.take_next(*app, number);
    if (!next) {
      co_await list.wait_for_wake(seen);
      continue;
    }
    StopGuard guard{app, list, next->id};
    TransferOutcome outcome;
    if (auto* upload = std::get_if<UploadJob>(&next->job)) {
      auto step =
          upload_step(*app, *state, pending, number, next->id, std::move(*upload), timings, pool);
      outcome = co_await std::move(step);
    } else {
      auto step = download_step(*app, *state, *pending, number, next->id,
                                std::move(std::get<DownloadJob>(next->job)), timings);
      outcome = co_await std::move(step);
    }
    guard.armed = false;
    list.finish_transfer(*app, next->id, std::move(outcome));
  }
}

base::Task<std::expected<void, std::string>> retry_transfer(AppHandle& app, TransfersState& state,
                                                            std::uint64_t id) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  state.transfer_records.retry(app, id, open->number);
  co_return std::expected<void, std::string>{};
}

base::Task<void> cancel_transfer(AppHandle& app, TransfersState& state, std::uint64_t id) {
  auto request = state.transfer_records.cancel(app, id);
  if (!request) co_return;
  auto open = co_await own_session(state);
  if (!open) co_return;  // only the record changes
  HostItem cancel{ChannelMessage{transport::msg::FileCancel{*request}}};
  (void)co_await send_to_host(app, state, std::move(cancel), open->number);
  complete_pending_request(*open->pending, *request, false, "cancelled");
}

}  // namespace qfh::app
