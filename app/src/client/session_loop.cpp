#include "client/session_loop.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "client/cmd_session.hpp"
#include "client/session_units.hpp"
#include "core/app_handle.hpp"
#include "qfh/base/log.hpp"
#include "hosting/hosting.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/files/pacing.hpp"
#include "qfh/session/chat.hpp"
#include "qfh/p2p/upgrade.hpp"
#include "qfh/admission/rate_limiter.hpp"
#include "qfh/transport/handover.hpp"
#include "recording/recording.hpp"
#include "client/client_state.hpp"
#include "terminal/ssh_session.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {

namespace {

namespace asio = base::asio;
using transport::ChannelMessage;
using InputEvents = InputQueue;

constexpr std::size_t kInputQueueRoom = 1024;
constexpr std::uint32_t kChatLimit = 30;
constexpr auto kChatWindow = std::chrono::seconds(10);

// Discards payloads until the channel fails (the caller bounds the time).
base::Task<void> discard_payloads(transport::ChannelReader& reader) {
  for (;;) {
    auto next = co_await transport::channel_reader(reader);
    if (!next) co_return;
  }
}

base::Task<void> p2p_driver(std::shared_ptr<AppHandle> app, std::uint64_t number,
                            transport::msg::P2pOffer offer,
                            std::shared_ptr<session::PathMoverSlot> mover, bool keep_standby) {
  // A session without a mover still answers, empty, through a slot that holds none.
  if (!mover) mover = std::make_shared<session::PathMoverSlot>();
  co_await p2p_upgrade_controller(*app, number, std::move(offer), std::move(mover), keep_standby);
}

void emit_chat(AppHandle& app, std::string kind, std::uint32_t id,
               std::optional<std::string> text) {
  HostChatEntry entry{std::move(kind), id, std::move(text), std::nullopt, unix_time_ms()};
  app.emit("qfh://chat", serialize_host_chat_entry(entry));
}

class Loop {
 public:
  Loop(std::shared_ptr<AppHandle> app, ControllerLoopInputs& in, files::IncomingLimits limits,
       std::chrono::milliseconds drain)
      : app_(std::move(app)),
        state_(client_state(*app_)),
        slots_(state_->client_session),
        in_(in),
        units_(*app_, in.number, in.counters, std::move(in.frames)),
        chat_limiter_(kChatWindow, 1, kChatLimit),
        files_(*app_, *state_, in.host, in.number, in.pending, std::move(limits), in.blocking_pool,
               in.link),
        drain_(drain) {}

  // The end text once the session is over; none while it goes on.
  base::Task<std::optional<std::string>> dispatch(transport::ChannelPayload payload) {
    if (auto* chunk = std::get_if<transport::Chunk>(&payload.value)) {
      if (chunk->kind == transport::ChunkKind::FileData) {
        auto cancel = files_.chunk(std::move(*chunk));
        if (!cancel) cancel = co_await files_.wait_for_write_room();
        if (cancel) co_await send(std::move(*cancel));
        co_return std::nullopt;
      }
      const bool ask_key = units_.take(std::move(*chunk), base::Clock::now());
      if (ask_key) {
        ChannelMessage request = ChannelMessage::KeyframeRequest{};
        co_await send(std::move(request));
      }
      co_return std::nullopt;
    }
    auto& message = std::get<ChannelMessage>(payload.value);
    auto& v = message.value;
    if (auto* hello = std::get_if<ChannelMessage::Hello>(&v)) {
      co_await on_hello(*hello);
    } else if (auto* bye = std::get_if<ChannelMessage::Bye>(&v)) {
      co_return "the host ended the session (" + bye->reason + ")";
    } else if (auto* at = std::get_if<ChannelMessage::CursorPosition>(&v)) {
      emit_cursor(*app_, at->x, at->y, at->visible);
    } else if (auto* image = std::get_if<ChannelMessage::CursorImage>(&v)) {
      if (auto shape = cursor_shape_of(*image)) (void)emit_cursor_shape(*app_, *shape);
    } else if (auto* offer = std::get_if<ChannelMessage::WebRtcOffer>(&v)) {
      on_webrtc_offer(std::move(offer->sdp));
    } else if (auto* chat = std::get_if<ChannelMessage::Chat>(&v)) {
      co_await on_chat(*chat);
    } else if (auto* ack = std::get_if<ChannelMessage::ChatAck>(&v)) {
      emit_chat(*app_, "delivered", ack->message_id, std::nullopt);
    } else if (auto* answer = std::get_if<ChannelMessage::FileAnswer>(&v)) {
      const std::uint32_t id = answer->id;
      (void)in_.pending->complete(id, std::move(message));
    } else if (auto* result = std::get_if<ChannelMessage::FileResult>(&v)) {
      const std::uint32_t id = result->id;
      (void)in_.pending->complete(id, std::move(message));
    } else if (auto* file_offer = std::get_if<ChannelMessage::FileOffer>(&v)) {
      if (auto reply = co_await files_.offer(*file_offer)) co_await send(std::move(*reply));
    } else if (auto* file_end = std::get_if<ChannelMessage::FileEnd>(&v)) {
      if (auto reply = co_await files_.end(*file_end)) co_await send_last(std::move(*reply));
      files_.release_goodbye();
    } else if (auto* file_cancel = std::get_if<ChannelMessage::FileCancel>(&v)) {
      files_.cancel(*file_cancel);
    } else if (auto* listing = std::get_if<ChannelMessage::FolderListing>(&v)) {
      files_.listing(std::move(*listing));
    } else if (auto* p2p = std::get_if<ChannelMessage::P2pOffer>(&v)) {
      auto driver = p2p_driver(app_, in_.number, std::move(*p2p), in_.path_mover, host_18_);
      (void)base::spawn(co_await asio::this_coro::executor, std::move(driver));
    } else if (auto* pong = std::get_if<ChannelMessage::Pong>(&v)) {
      const auto now = base::Clock::now();
      if (files::UploadPacing::is_mark(pong->sequence)) {
        if (in_.link && in_.link->upload_pacing)
          (void)in_.link->upload_pacing->answered(pong->sequence, now);
      } else {
        (void)note_pong(*in_.counters, pong->sequence, now);
      }
    } else if (auto* report = std::get_if<ChannelMessage::HostReport>(&v)) {
      HostReportView view{report->captured_fps, report->encoded_fps, report->skipped_fps,
                          static_cast<float>(report->encode_us) / 1000.0f, report->kbps_out};
      std::lock_guard lock(in_.counters->report_mutex);
      in_.counters->host_report = view;
    } else if (std::holds_alternative<ChannelMessage::LockScreenHost>(v)) {
      slots_.lock_screen_seen.store(in_.number);
      app_->emit("qfh://lock-screen-host", Json(in_.number));
    }
    co_return std::nullopt;
  }

  // The session's end: a file being finished is decided within `limit` or let go; the host
  // hears of a decision while the channel still takes it, ahead of the goodbye.
  base::Task<void> settle_files(std::chrono::milliseconds limit) {
    if (auto reply = co_await files_.settle(limit)) co_await send_last(std::move(*reply));
    files_.release_goodbye();
  }

  // An offer's folder and part are being opened on the blocking pool; the loop reads on.
  bool opening() const { return files_.opening(); }
  base::Task<void> offer_opened() { co_await files_.offer_opened(); }
  // The offer's answer once its open is over.
  base::Task<void> answer_offer() {
    if (auto reply = files_.take_offer_answer()) co_await send(std::move(*reply));
  }

  // The peer-to-peer path failed and the channel went back to the relay: said once.
  void check_p2p_loss() {
    if (p2p_loss_reported_) return;
    const transport::StandbyLink* link = in_.reader.link();
    if (!link || !link->resuming.get()) return;
    p2p_loss_reported_ = true;
    record_controller_action(state_->activity, std::nullopt,
                             "The peer-to-peer path was lost; the session continues on the relay");
    app_->emit("qfh://path", Json("relay"));
  }

 private:
  base::Task<void> send(ChannelMessage message) {
    HostItem item{std::move(message)};
    (void)co_await send_to_host(*app_, *state_, std::move(item), in_.number);
  }

  // A download's FileResult: also for a session replaced meanwhile, whose link stays open
  // until its goodbye, which waits for this.
  base::Task<void> send_last(ChannelMessage message) {
    if (slots_.current_session.get() == in_.number || !in_.link) {
      co_await send(std::move(message));
      co_return;
    }
    if (in_.link->closed.get()) co_return;
    auto sending = send_on_link(*in_.link, HostItem{std::move(message)});
    (void)co_await base::with_timeout(std::move(sending), drain_);
  }

  base::Task<void> on_hello(const ChannelMessage::Hello& hello) {
    if (hello.major != 1 || hello.minor < 1) co_return;
    const std::uint16_t minor = hello.minor;
    const std::uint64_t n = in_.number;
    slots_.stream_ready.store(n);
    if (minor >= 9) slots_.upload_target_ready.store(n);
    in_.counters->probes_enabled.store(minor >= 7);
    host_18_ = minor >= 8;
    if (minor >= 5) {
      slots_.chat_ready.store(n);
      app_->emit("qfh://chat-ready", Json(n));
    }
    if (minor >= 3) {
      const auto codec =
          slots_.h264_chosen.load() ? transport::VideoCodec::H264 : transport::VideoCodec::Qfhc;
      ChannelMessage choice = ChannelMessage::CodecChoice{codec};
      co_await send(std::move(choice));
    }
    if (minor >= 2) {
      slots_.view_size_ready.store(n);
      const std::uint64_t size = slots_.view_size.load();
      if (size != 0) {
        ChannelMessage view = ChannelMessage::ViewSize{
            static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size & 0xffffffffu)};
        co_await send(std::move(view));
      }
    }
  }

  void on_webrtc_offer(std::string sdp) {
    if (in_.relay_only || !slots_.h264_chosen.load()) return;
    PendingOffer offer{std::move(sdp), state_->network_state.with(
                                           [](const NetworkState& n) { return stun_url(n); })};
    slots_.pending_offer.set(PendingOfferSlot{in_.number, offer});
    app_->emit("qfh://webrtc-offer", pending_offer_json(offer));
  }

  base::Task<void> on_chat(const ChannelMessage::Chat& chat) {
    if (!chat_limiter_.check(std::monostate{}, base::Clock::now())) co_return;
    auto cleaned = session::clean_chat_text(chat.text);
    if (!cleaned) co_return;
    emit_chat(*app_, "message", chat.message_id, std::move(*cleaned));
    ChannelMessage ack = ChannelMessage::ChatAck{chat.message_id};
    co_await send(std::move(ack));
  }

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<ClientState> state_;
  ClientSessionSlots& slots_;
  ControllerLoopInputs& in_;
  ScreenUnits units_;
  admission::RateLimiter<std::monostate> chat_limiter_;
  SessionFiles files_;
  std::chrono::milliseconds drain_;
  bool host_18_ = false;
  bool p2p_loss_reported_ = false;
};

}  // namespace

// The open of an offer on the blocking pool and what its answer needs; the job publishes the
// opened transfer here, or lets it go when the session no longer waits for it.
struct SessionFiles::OfferOpening {
  std::mutex mutex;
  bool abandoned = false;  // under mutex
  bool keep_part = true;   // under mutex: false once cancelled, so a dropped part is deleted
  std::optional<files::IncomingOpened> opened;  // under mutex
  std::uint32_t id = 0;
  std::uint64_t record = 0;
  std::uint64_t size = 0;
  std::vector<std::string> folders;
};

SessionFiles::SessionFiles(AppHandle& app, ClientState& state, admission::DeviceId host,
                           std::uint64_t number, std::shared_ptr<PendingRequests> pending,
                           files::IncomingLimits limits, base::asio::thread_pool* pool,
                           std::shared_ptr<HostLink> link)
    : app_(app),
      state_(state),
      host_(host),
      number_(number),
      limits_(std::move(limits)),
      pending_(std::move(pending)),
      pool_(pool),
      link_(std::move(link)) {}

base::Task<std::optional<ChannelMessage>> SessionFiles::offer(
    const transport::msg::FileOffer& offer) {
  if (!opened_) opened_ = std::make_shared<base::Notify>(co_await asio::this_coro::executor);
  co_return offer_now(offer);
}

std::optional<ChannelMessage> SessionFiles::offer_now(const transport::msg::FileOffer& offer) {
  TransferList& list = state_.transfer_records;
  auto download = list.running_download(offer.id);
  if (!download)
    return ChannelMessage::FileAnswer{
        offer.id, false, "this device did not ask for that file", 0, {}};
  // One file arrives at a time, as the host sends them; the receiver stays as it is.
  if (opening_)
    return ChannelMessage::FileAnswer{offer.id, false, "another transfer is in progress", 0, {}};
  const std::filesystem::path& folder = download->job.local_folder;
  if (!receiver_ || receiver_->receive_folder() != folder) {
    receiver_.reset();
    receiver_.emplace(files::IncomingFiles::create(folder, host_.to_hex(), files::kMaxFileSize,
                                                   files::Clock::now(), limits_));
  } else if (auto held = receiver_->transfer_id(); held && *held != offer.id) {
    // A download whose record was cancelled, cleared or retried under a new id: nobody waits
    // for it, and it would refuse every later download into this folder.
    if (!list.find_transfer_by_wire_id(*held)) (void)files::cancel_incoming(*receiver_, *held);
  }
  // The relative folders go before the host's own, so that the receiver's checks (safe
  // names, no links, inside the folder) cover them too.
  transport::msg::FileOffer local = offer;
  local.folders = download->job.folders;
  local.folders.insert(local.folders.end(), offer.folders.begin(), offer.folders.end());
  auto begun = files::begin_accept_incoming(*receiver_, local);
  if (auto* decision = std::get_if<files::ReceiveDecision>(&begun)) {
    if (auto* refused = std::get_if<files::ReceiveDecision::Refused>(&decision->value))
      complete_pending_request(*pending_, offer.id, false, refused->reason);
    return files::transfer_reply_message(*decision);
  }
  auto work = std::make_shared<OfferOpening>();
  work->id = offer.id;
  work->record = download->id;
  work->size = offer.size;
  work->folders = download->job.folders;
  opening_ = work;
  auto job = std::get<files::IncomingOpenJob>(std::move(begun));
  if (!pool_) {
    work->opened = files::open_incoming(job);
    return take_offer_answer();
  }
  // The open may wait for the disk, or for a part still being closed: off the session's task.
  boost::asio::post(*pool_, [work, job = std::move(job), ready = opened_] {
    auto opened = files::open_incoming(job);
    bool keep = true;
    {
      std::lock_guard lock(work->mutex);
      if (!work->abandoned) {
        work->opened = std::move(opened);
        ready->notify_one();
        return;
      }
      keep = work->keep_part;
    }
    opened.let_go(keep);  // let go meanwhile: a cancel's part goes
  });
  return std::nullopt;
}

base::Task<void> SessionFiles::offer_opened() {
  if (!opened_) co_return;
  for (;;) {
    {
      if (!opening_) co_return;
      std::lock_guard lock(opening_->mutex);
      if (opening_->opened) co_return;
    }
    co_await opened_->wait();
  }
}

std::optional<ChannelMessage> SessionFiles::take_offer_answer() {
  if (!opening_) return std::nullopt;
  std::optional<files::IncomingOpened> opened;
  {
    std::lock_guard lock(opening_->mutex);
    if (!opening_->opened) return std::nullopt;
    opened = std::move(opening_->opened);
  }
  std::shared_ptr<OfferOpening> work = std::move(opening_);
  if (!receiver_) return std::nullopt;  // the transfer opened goes, its part kept
  auto decision =
      files::complete_accept_incoming(*receiver_, std::move(*opened), files::Clock::now());
  if (!decision) return std::nullopt;
  if (auto* refused = std::get_if<files::ReceiveDecision::Refused>(&decision->value)) {
    complete_pending_request(*pending_, work->id, false, refused->reason);
  } else if (auto* accepted = std::get_if<files::ReceiveDecision::Accepted>(&decision->value)) {
    TransferList& list = state_.transfer_records;
    folders_ = work->folders;
    record_ = work->record;
    size_ = work->size;
    list.start_file(app_, work->record, work->id, work->size);
    list.resume_answer(app_, work->record, accepted->offset);
  }
  return files::transfer_reply_message(*decision);
}

void SessionFiles::drop_opening(bool keep_part) {
  if (!opening_) return;
  std::optional<files::IncomingOpened> opened;
  {
    std::lock_guard lock(opening_->mutex);
    opening_->abandoned = true;
    opening_->keep_part = keep_part;
    opened = std::move(opening_->opened);
  }
  if (opened) opened->let_go(keep_part);
  opening_.reset();
}

void SessionFiles::hold_goodbye(bool hold) {
  if (link_ && link_->goodbye_held.get() != hold) link_->goodbye_held.set(hold);
}

void SessionFiles::release_goodbye() {
  if (!receiver_ || receiver_->state() != files::IncomingFiles::State::Finishing)
    hold_goodbye(false);
}

namespace {

// The receiver's name of a file without the relative folders that this side put before it.
std::string name_below(const std::string& display, const std::vector<std::string>& folders) {
  std::string prefix;
  for (const auto& f : folders) prefix += f + "/";
  if (display.starts_with(prefix)) return display.substr(prefix.size());
  return display;
}

}  // namespace

base::Task<std::optional<ChannelMessage>> SessionFiles::end(const transport::msg::FileEnd& end) {
  if (!receiver_) co_return std::nullopt;
  // The file is synced and moved on a thread of its own; this task waits for it without
  // holding a thread, and a session ended meanwhile lets it go.
  if (!finished_) finished_ = std::make_shared<base::Notify>(co_await asio::this_coro::executor);
  auto ready = [finished = finished_] { finished->notify_one(); };
  if (!files::start_finishing_incoming(*receiver_, end.id, end.digest, std::move(ready)))
    co_return std::nullopt;
  // A Disconnect meanwhile sends its goodbye only once the host has heard of this file.
  hold_goodbye(true);
  std::optional<files::ReceiveDecision> outcome;
  auto& current = state_.client_session.current_session;
  while (!(outcome = files::take_finished_incoming(*receiver_))) {
    using namespace asio::experimental::awaitable_operators;
    const std::uint64_t seen = current.version();
    // Disconnected meanwhile: the loop ends, and its receiver lets the file go.
    if (current.get() != number_) co_return std::nullopt;
    (void)co_await (finished_->wait() || current.changed(seen));
  }
  co_return report(end.id, *outcome);
}

ChannelMessage SessionFiles::report(std::uint32_t wire_id, const files::ReceiveDecision& decision) {
  TransferList& list = state_.transfer_records;
  const std::optional<std::uint64_t> record =
      list.find_transfer_by_wire_id(wire_id).or_else([&] { return record_; });
  record_.reset();
  ChannelMessage reply = files::transfer_reply_message(decision);
  bool ok = false;
  std::string detail;
  if (const auto* stored = std::get_if<files::ReceiveDecision::Stored>(&decision.value)) {
    const std::string hex = files::sha256_hex(stored->digest);
    const std::string name = name_below(stored->display_name, folders_);
    if (record) list.set_transfer_sha256(app_, *record, hex);
    record_controller_action(
        state_.activity, host_,
        fmt::format("Received {} from the host ({} bytes, sha256 {}) into {}", name, stored->size,
                    hex, stored->final_path.parent_path().string()));
    note_recording_moment(state_.recording, fmt::format("received {} ({} bytes, sha256 {})", name,
                                                        stored->size, hex));
    ok = true;
    detail = name;
  } else if (const auto* failed = std::get_if<files::ReceiveDecision::NotStored>(&decision.value)) {
    detail = failed->reason;
  } else {
    return reply;
  }
  const bool told =
      pending_->complete(wire_id, ChannelMessage{transport::msg::FileResult{wire_id, ok, detail}});
  // The runner of an ended session no longer waits, or is stopped before it takes the answer:
  // the record learns that the file is stored here.
  const bool ended = state_.client_session.current_session.get() != number_;
  if (ok && record && (!told || ended))
    list.stored_after_end(app_, *record, number_, std::move(detail));
  return reply;
}

base::Task<std::optional<ChannelMessage>> SessionFiles::settle(std::chrono::milliseconds limit) {
  if (!receiver_) co_return std::nullopt;
  const auto deadline = base::Clock::now() + limit;
  while (finished_ && receiver_->state() == files::IncomingFiles::State::Finishing &&
         !receiver_->finish_ready()) {
    const auto now = base::Clock::now();
    if (now >= deadline) break;
    (void)co_await base::with_timeout(finished_->wait(), deadline - now);
  }
  co_return settle_now();
}

std::optional<ChannelMessage> SessionFiles::settle_now() {
  drop_opening(true);
  if (!receiver_) return std::nullopt;
  const std::optional<std::uint32_t> wire_id = receiver_->transfer_id();
  auto held = files::end_incoming(*receiver_);
  receiver_.reset();
  if (const auto* decision = std::get_if<files::ReceiveDecision>(&held))
    return report(wire_id.value_or(0), *decision);
  return std::nullopt;
}

SessionFiles::~SessionFiles() {
  try {
    (void)settle_now();
  } catch (...) {  // out of memory while reporting: the file is stored, its record not written
  }
  hold_goodbye(false);
}

void SessionFiles::cancel(const transport::msg::FileCancel& cancel) {
  if (opening_ && opening_->id == cancel.id) drop_opening(false);
  if (receiver_) (void)files::cancel_incoming(*receiver_, cancel.id);
}

void SessionFiles::listing(transport::msg::FolderListing listing) {
  state_.transfer_records.listing_waiters().batch(std::move(listing));
}

std::optional<ChannelMessage> SessionFiles::chunk(transport::Chunk chunk) {
  if (!receiver_) return std::nullopt;
  const std::uint32_t wire_id = chunk.id;
  files::receive_chunk(*receiver_, std::move(chunk), files::Clock::now());
  if (auto cancel = cancel_if_failed(wire_id)) return cancel;
  if (receiver_->state() != files::IncomingFiles::State::Active ||
      receiver_->transfer_id() != wire_id)
    return std::nullopt;
  if (auto id = state_.transfer_records.find_transfer_by_wire_id(wire_id))
    state_.transfer_records.progress(app_, *id, receiver_->received());
  // Every byte is here and the FileEnd follows: a Disconnect from now on sends its goodbye
  // once the host has heard how the file ended.
  if (receiver_->received() == size_) hold_goodbye(true);
  return std::nullopt;
}

base::Task<std::optional<ChannelMessage>> SessionFiles::wait_for_write_room() {
  if (!receiver_ || !receiver_->write_queue_full()) co_return std::nullopt;
  const auto wire_id = receiver_->transfer_id();
  const auto deadline = base::Clock::now() + receiver_->limits().write_stall_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (receiver_ && receiver_->write_queue_full()) {
    if (base::Clock::now() >= deadline) {
      files::fail_stalled_incoming(*receiver_);
      break;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!wire_id) co_return std::nullopt;
  co_return cancel_if_failed(*wire_id);
}

std::optional<ChannelMessage> SessionFiles::cancel_if_failed(std::uint32_t wire_id) {
  if (!receiver_ || receiver_->state() != files::IncomingFiles::State::Failed ||
      receiver_->transfer_id() != wire_id)
    return std::nullopt;
  // The host's FileEnd would only repeat the failure: it is forgotten here and now.
  std::string reason = receiver_->failure().value_or(std::string());
  (void)files::cancel_incoming(*receiver_, wire_id);
  complete_pending_request(*pending_, wire_id, false, reason);
  return ChannelMessage(transport::msg::FileCancel{wire_id});
}

namespace {

constexpr const char* kLoopTarget = "app_lib::session";

// The path the channel runs on now: a move to the peer-to-peer path shows in the reader's
// standby link until that path is lost and the channel resumes on the relay.
HostPath current_path(const ControllerLoopInputs& in) {
  const transport::StandbyLink* link = in.reader.link();
  if (link && !link->resuming.get()) return HostPath::PeerToPeer;
  return in.path;
}

using ReadOutcome = std::optional<transport::TransportResult<transport::ChannelPayload>>;

// A read of the channel that goes on while the loop answers an offer opened meanwhile: a read
// given up inside a frame would lose the channel's place. It holds the loop's inputs, so it may
// outlive a loop that was stopped.
struct HeldRead {
  explicit HeldRead(base::Executor ex) : done(ex) {}
  std::mutex mutex;
  std::optional<ReadOutcome> got;  // under mutex: set once the read is over
  base::Notify done;
  base::TaskHandle task;

  std::optional<ReadOutcome> take() {
    std::lock_guard lock(mutex);
    return std::exchange(got, std::nullopt);
  }
};

base::Task<void> read_held(std::shared_ptr<ControllerLoopInputs> inputs,
                           std::chrono::milliseconds silence, std::shared_ptr<HeldRead> held) {
  auto reading = transport::channel_reader(inputs->reader);
  ReadOutcome got = co_await base::with_timeout(std::move(reading), silence);
  {
    std::lock_guard lock(held->mutex);
    held->got = std::move(got);
  }
  held->done.notify_one();
}

}  // namespace

base::Task<void> run_controller_session(std::shared_ptr<AppHandle> app, ControllerLoopInputs given,
                                        ControllerLoopTimings timings) {
  auto owned = std::make_shared<ControllerLoopInputs>(std::move(given));
  ControllerLoopInputs& inputs = *owned;
  auto state = client_state(*app);
  auto& slots = state->client_session;
  const std::uint64_t number = inputs.number;
  const base::Executor ex = co_await asio::this_coro::executor;
  std::optional<std::string> end;
  std::shared_ptr<HeldRead> held;
  // A loop stopped while a held read waits: that read ends too.
  struct StopHeld {
    std::shared_ptr<HeldRead>& held;
    ~StopHeld() {
      if (held) held->task.stop();
    }
  } stop_held{held};
  {
    Loop loop(app, inputs, timings.downloads, timings.drain);
    while (!end) {
      if (slots.current_session.get() != number) {
        // Superseded: whoever did it reports the change; read on briefly so the host's last
        // messages are not met by a reset. A download being finished meanwhile is reported
        // once its file is on the disk, or let go when the disk holds it past the drain.
        using namespace asio::experimental::awaitable_operators;
        auto draining = base::with_timeout(discard_payloads(inputs.reader), timings.drain);
        (void)co_await (std::move(draining) && loop.settle_files(timings.drain));
        co_return;
      }
      ReadOutcome got;
      if (!held && !loop.opening()) {
        auto reading = transport::channel_reader(inputs.reader);
        got = co_await base::with_timeout(std::move(reading), timings.silence);
      } else {
        // An offer is being opened: the read goes on beside it, and the offer is answered as
        // soon as it is open, while pictures, pongs and the rest keep arriving.
        if (!held) {
          held = std::make_shared<HeldRead>(ex);
          held->task = base::spawn(ex, read_held(owned, timings.silence, held));
        }
        std::optional<ReadOutcome> taken = held->take();
        while (!taken) {
          if (loop.opening()) {
            using namespace asio::experimental::awaitable_operators;
            (void)co_await (held->done.wait() || loop.offer_opened());
            co_await loop.answer_offer();
          } else {
            co_await held->done.wait();
          }
          taken = held->take();
        }
        held.reset();
        got = std::move(*taken);
      }
      if (!got) {
        end = "the host stopped responding";
        break;
      }
      if (!*got) {
        log::info(kLoopTarget, "the channel to the host failed", {{"e", got->error().display()}});
        auto error = got->error();
        // The socket's own reason went to a send, which has it (or is about to).
        if (transport::is_torn_down(error) && inputs.link) {
          auto told = inputs.link->failure.changed(0);
          if (auto sent = co_await base::with_timeout(std::move(told), timings.torn_down_wait);
              sent && sent->first)
            error = *sent->first;
        }
        end = connection_lost_text(error, current_path(inputs));
        break;
      }
      {
        std::lock_guard lock(inputs.counters->last_message_mutex);
        inputs.counters->last_message = base::Clock::now();
      }
      loop.check_p2p_loss();
      if (inputs.link) inputs.link->path.store(current_path(inputs));
      transport::ChannelPayload payload = std::move(**got);
      end = co_await loop.dispatch(std::move(payload));
    }
    co_await loop.settle_files(timings.drain);
  }  // the loop's screen units go here, closing the session's FrameWatch
  inputs.pending->close_all();
  const bool current = co_await end_session_if_current(slots, number);
  if (!current) co_return;
  announce_session_end(*app, *state, *end);
}

base::Task<std::expected<ConnectResult, std::string>> own_session_start(
    std::shared_ptr<AppHandle> app, base::Runtime& runtime, std::string address,
    std::uint64_t number, bool h264, bool relay_only, OwnConnection connection,
    OwnSessionTimings timings) {
  auto state = client_state(*app);
  auto& slots = state->client_session;
  const base::Executor ex = runtime.executor();
  {
    auto guard = co_await slots.record_lock.lock();
    if (slots.current_session.get() != number)
      co_return std::unexpected(std::string("connection cancelled"));  // the channel closes here
    clear_session_slots(slots, slots.record);

    transport::HandoverSlots handover;
    std::shared_ptr<session::PathMoverSlot> mover;
    if (connection.path == "relay" && !relay_only)
      mover = std::make_shared<session::PathMoverSlot>(transport::spawn_handover(ex, handover));
    auto [reader, writer] =
        transport::split_channel(std::move(connection.channel), std::move(handover));

    auto pending = std::make_shared<PendingRequests>();
    auto frame_gate = std::make_shared<base::Notify>(ex);
    frame_gate->notify_one();  // the first picture need not wait for an acknowledgement
    auto counters = std::make_shared<SessionCounters>();
    auto [frames_tx, frames_rx] = FrameWatch::make(ex);
    slots.pictures.set(frames_rx);
    auto input = std::make_shared<InputEvents>(ex, kInputQueueRoom);

    auto link = std::make_shared<HostLink>(ex, std::move(writer));
    link->counters = counters;
    link->upload_pacing = std::make_shared<files::UploadPacing>(ex);
    const HostPath path = connection.path == "relay" ? HostPath::Relay : HostPath::Direct;
    link->path.store(path);
    ControllerLoopInputs inputs{std::move(reader),
                                mover,
                                std::move(frames_tx),
                                counters,
                                pending,
                                relay_only,
                                connection.host_id,
                                number,
                                path,
                                link,
                                &runtime.blocking_pool()};
    auto loop = run_controller_session(app, std::move(inputs), timings.loop);
    slots.record.main_task = base::spawn(ex, std::move(loop));

    auto presenter = frame_presenter_task(app, std::move(frames_rx), frame_gate, counters,
                                          runtime.blocking_pool(), timings.presenter);
    auto forward = input_forward_task(app, input, number, timings.tasks.send);
    auto probe = latency_probe_task(app, counters, number, timings.tasks);
    auto stats = stats_task(app, counters, timings.stats);
    auto keepalive = keepalive_task(app, number, timings.tasks);
    auto outgoing =
        run_outgoing_transfer(app, number, pending, runtime.blocking_pool(), timings.transfers);
    std::vector<base::TaskHandle> tasks;
    tasks.push_back(base::spawn(ex, std::move(presenter)));
    tasks.push_back(base::spawn(ex, std::move(forward)));
    tasks.push_back(base::spawn(ex, std::move(probe)));
    tasks.push_back(base::spawn(ex, std::move(stats)));
    tasks.push_back(base::spawn(ex, std::move(keepalive)));
    tasks.push_back(base::spawn(ex, std::move(outgoing)));
    slots.record.tasks = std::move(tasks);

    slots.record.number = number;
    slots.record.peer = connection.host_id;
    slots.record.channel = std::move(link);
    slots.record.pending_requests = pending;

    slots.frame_gate.set(std::move(frame_gate));
    slots.qfhc_decoder.set(
        DecoderSlot{number, h264 ? nullptr : std::make_unique<codec::QfhcDecoder>()});
    slots.input_queue.set(std::move(input));
    slots.path_mover.set(std::move(mover));
  }

  HostItem hello{ChannelMessage{transport::msg::Hello::current(state->identity->device_id())}};
  (void)co_await send_to_host(*app, *state, std::move(hello), number, timings.tasks.send);
  emit_conn_state_if_current(*app, slots, number, "connected", address);

  const auto& peer = connection.host_id;
  if (connection.first_contact)
    record_controller_action(state->activity, peer, "Pinned the host key for " + address);
  const std::string rights = connection.granted.control_input ? "full control" : "view only";
  record_controller_action(state->activity, peer, "Connected to " + address + " (" + rights + ")");
  if (connection.lan_blocked)
    record_controller_action(
        state->activity, peer,
        "Same network as the host, but its LAN port did not answer (its firewall?): "
        "the relay carries this session");

  ConnectResult result;
  result.host_id = peer.to_hex();
  result.first_contact = connection.first_contact;
  result.control = connection.granted.control_input;
  result.files = connection.granted.file_transfer;
  result.handshake_ms = connection.handshake_ms;
  result.path = connection.path;
  result.lan_blocked = connection.lan_blocked;
  result.protocol = "qfhp";
  result.screen = h264 ? "h264" : "qfhc";
  result.e2ee = true;
  result.security = std::string(kOwnProtocolSecurity);
  co_return result;
}

base::Task<void> on_main_window_closed(std::shared_ptr<AppHandle> app, SessionTimings timings) {
  auto state = client_state(*app);
  if (!state) co_return;
  const bool had_host = co_await disconnect_client(*app, *state, timings);
  if (had_host) app->emit("qfh://disconnected", Json("the window was closed"));
  // The SSH terminal lives in window `main` too: it closes with it.
  co_await close_ssh_session(*app, *state);
}

base::Task<void> on_main_page_ended(std::shared_ptr<AppHandle> app, SessionTimings timings) {
  auto state = client_state(*app);
  if (!state) co_return;
  (void)co_await end_session_of_ended_page(*app, *state, timings);
  // The terminal the page showed is gone with it.
  co_await close_ssh_session(*app, *state);
}

}  // namespace qfh::app
