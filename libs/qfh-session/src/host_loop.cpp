// The active session's loop: one turn waits for the first of the stop signal, the sender's end,
// the silence deadline and the controller's next item, and handles it.
#include <filesystem>
#include <system_error>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "qfh/session/chat.hpp"

#include "host_session.hpp"

namespace qfh::session::detail {

namespace {

// "10s" for whole seconds, else "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void WarnGate::warn(std::string_view message, const std::optional<std::string>& e) {
  const auto now = Clock::now();
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return;
  }
  last_ = now;
  const auto held = static_cast<unsigned long long>(std::exchange(suppressed_, 0));
  if (e)
    log::warn(kTarget, message, {{"e", *e}, {"suppressed", held}});
  else
    log::warn(kTarget, message, {{"suppressed", held}});
}

bool HostSession::writing_paused() {
  if (!write_stall_deadline_) return false;
  const auto now = Clock::now();
  if (incoming_->write_queue_full()) {
    if (now < *write_stall_deadline_) return true;
    incoming_->fail_stalled();  // reported at the transfer's FileEnd
  }
  write_stall_deadline_.reset();
  // The controller was not silent meanwhile; nothing of it was read.
  silence_deadline_ = now + config_.silence_timeout;
  return false;
}

HostSession::Source HostSession::poll() {
  if (stop_ && (stop_fired_ || stop_->get())) return Source::Stop;
  if (sender_alive_.closed()) return Source::SenderEnded;
  if (incoming_->finish_ready() || incoming_->offer_ready()) return Source::Finished;
  if (writing_paused()) return Source::None;
  if (Clock::now() >= silence_deadline_) return Source::Silence;
  if (!held_item_) held_item_ = items_->try_receive();
  if (held_item_) return Source::Item;
  return Source::None;
}

Task<void> HostSession::wait() {
  using Op = decltype(asio::co_spawn(ex_, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  if (stop_ && !stop_fired_) ops.push_back(asio::co_spawn(ex_, wait_stop(), asio::deferred));
  ops.push_back(asio::co_spawn(ex_, wait_sender(), asio::deferred));
  if (incoming_->finishing() || incoming_->offer_pending())
    ops.push_back(asio::co_spawn(ex_, wait_finished(), asio::deferred));
  if (write_stall_deadline_) {
    ops.push_back(asio::co_spawn(ex_, wait_write_room(), asio::deferred));
  } else {
    ops.push_back(asio::co_spawn(ex_, wait_silence(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, wait_item(), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

Task<void> HostSession::wait_stop() {
  co_await stop_->wait_for([](bool v) { return v; });
  stop_fired_ = true;
}

Task<void> HostSession::wait_sender() { (void)co_await sender_alive_.receive(); }

std::string HostSession::sender_reason_or(std::string_view otherwise) {
  auto failure = sender_failure_->get();
  return failure ? std::move(*failure) : std::string(otherwise);
}

Task<Step> HostSession::on_read_failure(const TransportError& error) {
  // The peer's own close came first, whatever a later send met on the closed socket.
  if (error.kind == TransportError::Kind::Closed) {
    end_reason_ = std::string(kPeerClosed);
    co_return Turn::End;
  }
  // A connection torn down under both halves shows the reader only its end once the sender's
  // send has taken the error: that send is ending the sender now.
  if (!sender_failure_->get() && !sender_alive_.closed() && transport::is_torn_down(error))
    (void)co_await base::with_timeout(wait_sender(), config_.send_timeout);
  log::warn(kTarget, "transport error in session loop", {{"e", error.display()}});
  const bool relayed = !admitted_.origin.has_value();
  end_reason_ = relayed && relay_went_away(error) ? std::string(kRelayWentAway)
                                                  : sender_reason_or(kTransportError);
  co_return Turn::End;
}

}  // namespace qfh::session::detail

namespace qfh::session {

bool relay_went_away(const transport::TransportError& error) {
  const transport::IoError* io = error.io_cause();
  if (!io || *io == transport::IoError::torn_down()) return false;
  const std::error_code& code = io->code;
  if (!code) return io->message == "early eof";
  if (code.category() != std::system_category() && code.category() != std::generic_category())
    return true;  // the tunnel's own: its end without a closing handshake, a broken TLS stream
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::broken_pipe;
}

}  // namespace qfh::session

namespace qfh::session::detail {

Task<void> HostSession::wait_silence() {
  asio::steady_timer timer(ex_);
  timer.expires_at(silence_deadline_);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> HostSession::wait_item() { held_item_ = co_await items_->receive(); }

// The writer threads tell no task when room appears; a short look is cheap while it lasts.
Task<void> HostSession::wait_write_room() {
  asio::steady_timer timer(ex_);
  timer.expires_after(std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> HostSession::wait_finished() { co_await finished_->wait(); }

Task<Step> HostSession::one_turn() {
  Source source = poll();
  while (source == Source::None) {
    co_await wait();
    source = poll();
  }
  switch (source) {
    case Source::Stop: {
      auto why = config_.stop_reason ? config_.stop_reason() : std::nullopt;
      end_reason_ = why.value_or(std::string(kEndedByHost));
      bye_text_ = why.value_or(std::string(kStoppedOnHost));
      co_return Turn::End;
    }
    case Source::SenderEnded:
      end_reason_ = sender_reason_or(kSenderEnded);
      co_return Turn::End;
    case Source::Finished: {
      auto step = incoming_->take_offer_step(files::Clock::now());
      if (!step) step = incoming_->take_finished();
      if (!step) co_return Turn::Continue;
      co_return co_await file_step(std::move(*step));
    }
    case Source::Silence:
      end_reason_ = std::string(kWentSilent);
      co_return Turn::End;
    case Source::Item:
    case Source::None:
      break;
  }
  ChannelItem item = std::move(*held_item_);
  held_item_.reset();
  silence_deadline_ = Clock::now() + config_.silence_timeout;
  if (!item) co_return co_await on_read_failure(item.error());
  if (auto* chunk = std::get_if<transport::Chunk>(&item->value)) {
    incoming_->chunk(std::move(*chunk), files::Clock::now());
    if (incoming_->write_queue_full())
      write_stall_deadline_ = Clock::now() + incoming_->write_stall_limit();
    co_return Turn::Continue;
  }
  auto message = std::get<ChannelMessage>(std::move(item->value));
  co_return co_await dispatch(std::move(message));
}

Task<Step> HostSession::queue(ChannelMessage message) {
  const bool queued = co_await outbound_->send(std::move(message));
  if (!queued) {
    end_reason_ = sender_reason_or(kWriterStopped);
    co_return Turn::End;
  }
  co_return Turn::Continue;
}

Task<Step> HostSession::file_step(HostFileStep step) {
  for (auto& event : step.events)
    if (auto r = record(std::move(event)); !r) co_return std::unexpected(std::move(r.error()));
  if (step.reply) co_return co_await queue(std::move(*step.reply));
  co_return Turn::Continue;
}

Task<Step> HostSession::dispatch(ChannelMessage message) {
  auto& v = message.value;
  if (auto* hello = std::get_if<M::Hello>(&v)) co_return co_await on_hello(*hello);
  if (auto* input = std::get_if<M::Input>(&v)) {
    on_input(input->event);
    co_return Turn::Continue;
  }
  if (auto* offer = std::get_if<M::FileOffer>(&v)) {
    auto target = std::optional<std::vector<std::string>>();
    co_return co_await on_offer(*offer, std::move(target));
  }
  if (auto* into = std::get_if<M::FileOfferInto>(&v)) {
    msg::FileOffer offer{into->id, into->name, into->size, into->folders, into->key};
    auto target = std::optional<std::vector<std::string>>(into->into);
    co_return co_await on_offer(offer, std::move(target));
  }
  if (auto* answer = std::get_if<M::FileAnswer>(&v)) {
    if (download_ && download_->id == answer->id && download_->replies)
      (void)download_->replies->try_send(std::move(message));
    co_return Turn::Continue;
  }
  if (auto* end = std::get_if<M::FileEnd>(&v)) {
    // The file is synced and moved on a thread of its own: the session goes on meanwhile, and
    // its answer follows once the disk has it.
    auto step = incoming_->finish(end->id, end->digest, file_ready());
    co_return co_await file_step(std::move(step));
  }
  if (auto* cancel = std::get_if<M::FileCancel>(&v)) co_return on_cancel(cancel->id);
  if (auto* result = std::get_if<M::FileResult>(&v)) co_return on_download_result(*result);
  if (auto* bye = std::get_if<M::Bye>(&v)) {
    // Bounded: the reason goes into the audit log and the log file.
    end_reason_ = clean_peer_text(bye->reason);
    co_return Turn::End;
  }
  if (std::holds_alternative<M::WebRtcAnswer>(v) || std::holds_alternative<M::WebRtcCandidate>(v) ||
      std::holds_alternative<M::WebRtcState>(v)) {
    auto signal = webrtc_signal_from_message(std::move(message));
    if (signal && peer_ && peer_->signals) (void)peer_->signals->try_send(std::move(*signal));
    co_return Turn::Continue;
  }
  if (auto* recording = std::get_if<M::RecordingState>(&v)) {
    if (recording->active)
      log::warn(kTarget, "\u25CF the controller is RECORDING this session");
    else
      log::info(kTarget, "the controller stopped recording this session");
    if (auto r = record(audit::AuditEvent::RecordingChanged{record_.id, recording->active}); !r)
      co_return std::unexpected(std::move(r.error()));
    co_return Turn::Continue;
  }
  if (auto* list = std::get_if<M::ListFolder>(&v)) co_return co_await on_list(*list);
  if (auto* fetch = std::get_if<M::FetchPath>(&v)) co_return co_await on_fetch(*fetch);
  if (std::holds_alternative<M::KeyframeRequest>(v)) {
    control_->keyframe_requested.store(1);
    co_return Turn::Continue;
  }
  if (auto* view = std::get_if<M::ViewSize>(&v)) {
    control_->view_size.store((std::uint64_t{view->width} << 32) | view->height);
    co_return Turn::Continue;
  }
  if (auto* choice = std::get_if<M::CodecChoice>(&v)) {
    const auto wanted = static_cast<std::uint8_t>(static_cast<std::uint8_t>(choice->codec) + 1);
    if (control_->codec_choice.exchange(wanted) != wanted) {
      control_->keyframe_requested.store(1);
      log::info(kTarget, "the controller chose the screen's codec",
                {{"codec", choice->codec == transport::VideoCodec::H264 ? "H264" : "Qfhc"}});
    }
    co_return Turn::Continue;
  }
  if (auto* chat = std::get_if<M::Chat>(&v)) co_return co_await on_chat(*chat);
  if (auto* ack = std::get_if<M::ChatAck>(&v)) {
    if (chat_events_) (void)chat_events_->try_send(HostChatEvent::Delivered{ack->message_id});
    co_return Turn::Continue;
  }
  if (std::holds_alternative<M::P2pAnswer>(v)) {
    if (p2p_answers_) (void)p2p_answers_->try_send(std::move(message));
    co_return Turn::Continue;
  }
  if (auto* ping = std::get_if<M::Ping>(&v)) {
    (void)outbound_->try_send(M::Pong{ping->sequence});
    co_return Turn::Continue;
  }
  co_return Turn::Continue;  // the rest only re-armed the silence deadline
}

Task<Step> HostSession::on_hello(const msg::Hello& hello) {
  auto at_least = [&](std::uint16_t minor) { return hello.major == 1 && hello.minor >= minor; };
  reports_supported_->store(at_least(7) ? 1 : 0);
  chat_supported_->store(at_least(5) ? 1 : 0);
  if (screen_allowed_) {
    if (at_least(2)) control_->sends_view_size.store(1);
    if (at_least(3)) control_->sends_codec_choice.store(1);
    control_->qfhc_wire_v2.store(at_least(4) ? 1 : 0);
    if (at_least(1)) {
      if (control_->stream_mode.exchange(1) == 0) {
        control_->keyframe_requested.store(1);
        log::info(kTarget, "the controller takes the screen as a stream (QFHP 1.1+)");
        ChannelMessage answer = M::Hello::current(host_id_);
        auto step = co_await queue(std::move(answer));
        if (step != Turn::Continue) co_return step;
      }
    } else if (control_->stream_mode.exchange(0) != 0) {
      log::info(kTarget, "the controller takes the screen as DEFLATE frames again");
    }
  } else if (at_least(6) && p2p_upgrade_) {
    ChannelMessage answer = M::Hello::current(host_id_);
    auto step = co_await queue(std::move(answer));
    if (step != Turn::Continue) co_return step;
  }
  if (offer_lock_screen_ && at_least(10)) {
    offer_lock_screen_ = false;
    ChannelMessage lock = M::LockScreenHost{};
    auto step = co_await queue(std::move(lock));
    if (step != Turn::Continue) co_return step;
  }
  if (auto started = start_p2p_upgrade(ex_, p2p_upgrade_, hello.major, hello.minor, outbound_)) {
    if (p2p_answers_) p2p_answers_->close();
    p2p_answers_ = std::move(started->answers);
    p2p_task_ = std::move(started->task);
  }
  co_return Turn::Continue;
}

void HostSession::on_input(const transport::InputEvent& event) {
  if (!record_.allows(&admission::Permissions::control_input)) {
    no_permission_gate_.warn("input received without control permission; ignoring");
    return;
  }
  auto injected = input_ ? input_->inject(event)
                         : std::expected<void, std::string>(
                               std::unexpect, "simulating input failed: (no input sink)");
  if (injected)
    tracker_.track(event);
  else
    inject_gate_.warn("input injection failed", injected.error());
}

Task<Step> HostSession::on_offer(const msg::FileOffer& offer,
                                 std::optional<std::vector<std::string>> target) {
  const auto now = files::Clock::now();
  auto expired = incoming_->expire_idle(now);
  for (auto& event : expired.events)
    if (auto r = record(std::move(event)); !r) co_return std::unexpected(std::move(r.error()));
  std::optional<std::string> refusal;
  if (!record_.allows(&admission::Permissions::file_transfer)) refusal = std::string(kNotPermitted);
  // The disk's part runs on the blocking pool while the loop goes on; the answer follows.
  auto step = incoming_->start_offer(offer, target, std::move(refusal), shared_folder_, now, pool_,
                                     file_ready());
  if (!step) co_return Turn::Continue;
  co_return co_await file_step(std::move(*step));
}

std::function<void()> HostSession::file_ready() {
  if (!finished_) finished_ = std::make_shared<base::Notify>(ex_);
  return [finished = finished_] { finished->notify_one(); };
}

Step HostSession::on_cancel(std::uint32_t id) {
  auto step = incoming_->cancel(id);
  for (auto& event : step.events)
    if (auto r = record(std::move(event)); !r) return std::unexpected(std::move(r.error()));
  if (download_ && download_->id == id) {
    OutgoingDownload d = std::move(*download_);
    download_.reset();
    d.task.stop();
    if (auto r = record(download_failed_event(record_.id, d.display, kCancelledByController)); !r)
      return std::unexpected(std::move(r.error()));
  }
  return Turn::Continue;
}

Step HostSession::on_download_result(const msg::FileResult& result) {
  if (!download_ || download_->id != result.id) return Turn::Continue;
  OutgoingDownload d = std::move(*download_);
  download_.reset();
  auto event = download_result_event(record_.id, d, result);
  if (auto r = record(std::move(event)); !r) return std::unexpected(std::move(r.error()));
  return Turn::Continue;
}

Task<Step> HostSession::on_list(const msg::ListFolder& list) {
  std::optional<std::string_view> refusal;
  if (!shared_folder_ || !record_.allows(&admission::Permissions::file_transfer))
    refusal = kSharesNoFiles;
  else if (!listing_.finished())
    refusal = kListingBusy;
  if (refusal) {
    ChannelMessage listing = M::FolderListing{list.request_id, {}, std::string(*refusal), false};
    co_return co_await queue(std::move(listing));
  }
  listing_ = spawn_shared_listing(pool_, *shared_folder_, list.path, list.request_id, outbound_);
  co_return Turn::Continue;
}

Task<Step> HostSession::on_fetch(const msg::FetchPath& fetch) {
  std::string display = download_display_path(fetch.path);
  if (download_ && download_->task.finished()) {
    OutgoingDownload d = std::move(*download_);
    download_.reset();
    if (auto r = record(download_failed_event(record_.id, d.display, kNeverConfirmed)); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  std::optional<std::string> refusal;
  std::filesystem::path path;
  if (!shared_folder_ || !record_.allows(&admission::Permissions::file_transfer)) {
    refusal = std::string(kSharesNoFiles);
  } else if (download_) {
    refusal = std::string(kDownloadBusy);
  } else if (auto resolved = resolve_shared_path(*shared_folder_, fetch.path); !resolved) {
    refusal = resolved.error();
  } else {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*resolved, ec))
      refusal = std::string(kNotAFile);
    else
      path = std::move(*resolved);
  }
  if (refusal) {
    if (auto r = record(download_failed_event(record_.id, display, *refusal)); !r)
      co_return std::unexpected(std::move(r.error()));
    ChannelMessage result = M::FileResult{fetch.request_id, false, *refusal};
    co_return co_await queue(std::move(result));
  }
  log::info(kTarget, "sending a file from the shared folder", {{"name", display}});
  auto started = spawn_outgoing_file(std::move(display), std::move(path), fetch.request_id,
                                     outbound_, bulk_, pool_, config_.timings.outgoing);
  download_ = co_await std::move(started);
  co_return Turn::Continue;
}

Task<Step> HostSession::on_chat(const msg::Chat& chat) {
  if (!chat_limiter_) co_return Turn::Continue;
  if (!chat_limiter_->check(std::monostate{}, Clock::now())) {
    chat_rate_gate_.warn("chat: more than " + std::to_string(kChatPerWindow) + " messages in " +
                         duration_text(config_.timings.chat_window) +
                         " from the controller; dropping");
    co_return Turn::Continue;
  }
  auto cleaned = clean_chat_text(chat.text);
  if (!cleaned) {
    chat_refused_gate_.warn("chat: a message from the controller was refused",
                            cleaned.error().display());
    co_return Turn::Continue;
  }
  if (!chat_events_->try_send(HostChatEvent::Message{chat.message_id, std::move(*cleaned)})) {
    chat_app_gate_.warn("chat: the application is not taking messages; one dropped");
    co_return Turn::Continue;
  }
  ChannelMessage ack = M::ChatAck{chat.message_id};
  co_return co_await queue(std::move(ack));
}

}  // namespace qfh::session::detail
