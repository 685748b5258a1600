// The end of an active session: what the controller left pressed, the open transfers, the
// tasks stopped in order, a Bye where the host ended it, and the session's end in the audit log.
#include "host_session.hpp"

namespace qfh::session::detail {

Task<void> HostSession::drain_after_bye() {
  const auto deadline = Clock::now() + config_.timings.bye_drain;
  if (held_item_) {
    const bool ended = !*held_item_;
    held_item_.reset();
    if (ended) co_return;
  }
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    auto receive = items_->receive();
    auto got = co_await base::with_timeout(std::move(receive), deadline - now);
    if (!got || !*got || !**got) co_return;
  }
}

Task<Result> HostSession::finish(std::optional<admission::SessionError> failure) {
  // 1. What the controller left pressed.
  for (const auto& event : tracker_.release_all())
    if (input_) (void)input_->inject(event);

  // 2.-3. Open transfers; after an audit failure they go unrecorded.
  auto upload = incoming_->end_of_session();
  if (!failure)
    for (auto& event : upload.events)
      if (auto r = record(std::move(event)); !r) failure = std::move(r.error());
  if (download_) {
    download_->task.stop();
    if (!failure)
      if (auto r = record(
              download_failed_event(record_.id, download_->display, kSessionEndedMidTransfer));
          !r)
        failure = std::move(r.error());
    download_.reset();
  }

  // 4.-5.
  if (p2p_task_) p2p_task_.stop();
  if (p2p_answers_) p2p_answers_->close();
  p2p_answers_.reset();
  report_task_.stop();
  listing_.abort();
  if (chat_task_) chat_task_.stop();
  chat_limiter_.reset();
  bulk_.reset();

  // 6.-7.
  webrtc_stop_->set(true);
  if (peer_) {
    auto stopped = peer_->stop();
    co_await std::move(stopped);
    peer_.reset();
  }

  // 8.
  if (bye_text_ && !failure) {
    ChannelMessage bye = M::Bye{*bye_text_};
    const bool queued = co_await outbound_->send(std::move(bye));
    if (queued) co_await drain_after_bye();
  }

  // 9. The sender, then the reader that fed the loop.
  outbound_.reset();
  sender_task_.stop();
  co_await sender_task_.join();
  items_->close();
  reader_task_.stop();
  co_await reader_task_.join();

  // 10.
  co_await drop_prepared_screen();
  if (screen_thread_) {
    auto thread = *screen_thread_;
    auto join = [thread] { thread.join(); };
    co_await base::run_blocking(pool_, std::move(join));
    screen_thread_.reset();
  }
  chat_events_.reset();
  // Every task of the session has stopped: the host is no longer busy once its end is told.
  release_busy();

  if (failure) co_return std::unexpected(std::move(*failure));
  // 11.-12.
  if (auto r = record(audit::AuditEvent::SessionEnded{record_.id, end_reason_}); !r)
    co_return std::unexpected(std::move(r.error()));
  log::info(kTarget, "session ended",
            {log::Field::plain("session", record_.id.to_hex()), {"reason", end_reason_}});
  co_return Result{};
}

}  // namespace qfh::session::detail
