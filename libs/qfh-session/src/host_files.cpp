#include <sys/stat.h>

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "qfh/base/log.hpp"
#include "qfh/session/shared_folder.hpp"

namespace qfh::session {

namespace fs = std::filesystem;
using qfh::base::BoundedQueue;
using qfh::base::Task;
using qfh::transport::ChannelMessage;
using qfh::transport::ChannelPayload;
namespace msg = qfh::transport::msg;

namespace {

constexpr const char* kTarget = "qfh_session::host";
constexpr std::size_t kRepliesCapacity = 4;

// The download task's way to the session: its two outgoing queues, false once closed.
class QueueLink final : public files::DownloadLink {
 public:
  QueueLink(std::shared_ptr<BoundedQueue<ChannelMessage>> outbound,
            std::shared_ptr<BoundedQueue<ChannelPayload>> bulk)
      : outbound_(std::move(outbound)), bulk_(std::move(bulk)) {}
  Task<bool> send_control(ChannelMessage message) override {
    co_return co_await outbound_->send(std::move(message));
  }
  Task<bool> send_data(ChannelPayload item) override {
    co_return co_await bulk_->send(std::move(item));
  }

 private:
  std::shared_ptr<BoundedQueue<ChannelMessage>> outbound_;
  std::shared_ptr<BoundedQueue<ChannelPayload>> bulk_;
};

Task<void> run_download(fs::path path, std::uint32_t id,
                        std::shared_ptr<BoundedQueue<ChannelMessage>> outbound,
                        std::shared_ptr<BoundedQueue<ChannelPayload>> bulk,
                        std::shared_ptr<BoundedQueue<ChannelMessage>> replies,
                        std::shared_ptr<files::OutgoingFileStatus> status,
                        boost::asio::thread_pool& pool, files::OutgoingLimits limits) {
  QueueLink link(std::move(outbound), std::move(bulk));
  std::vector<std::string> folders;  // the controller stores a fetched file under its own name
  auto sent = co_await files::send_file_to_controller(std::move(path), std::move(folders), id, link,
                                                      *replies, std::move(status), pool, limits);
  if (!sent)
    qfh::log::info(kTarget, "download not sent",
                   {{"id", static_cast<unsigned>(id)}, {"reason", clean_peer_text(sent.error())}});
}

}  // namespace

// ---------------------------------------------------------------- downloads

std::string download_display_path(const std::vector<std::string>& components) {
  std::string joined;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) joined += '/';
    joined += components[i];
  }
  return clean_peer_text(joined);
}

Task<OutgoingDownload> spawn_outgoing_file(std::string display, fs::path path, std::uint32_t id,
                                           std::shared_ptr<BoundedQueue<ChannelMessage>> outbound,
                                           std::shared_ptr<BoundedQueue<ChannelPayload>> bulk,
                                           boost::asio::thread_pool& blocking_pool,
                                           files::OutgoingLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  OutgoingDownload d;
  d.id = id;
  d.display = std::move(display);
  d.replies = std::make_shared<BoundedQueue<ChannelMessage>>(ex, kRepliesCapacity);
  d.status = std::make_shared<files::OutgoingFileStatus>();
  auto task = run_download(std::move(path), id, std::move(outbound), std::move(bulk), d.replies,
                           d.status, blocking_pool, limits);
  d.task = qfh::base::spawn(ex, std::move(task));
  co_return d;
}

audit::AuditEvent download_failed_event(const admission::SessionId& session,
                                        std::string_view display, std::string_view reason) {
  return audit::AuditEvent::FileSendFailed{session, clean_peer_text(display),
                                           clean_peer_text(reason)};
}

audit::AuditEvent download_result_event(const admission::SessionId& session,
                                        const OutgoingDownload& download,
                                        const msg::FileResult& result) {
  std::optional<files::OutgoingFileStatus::Sent> sent;
  if (download.status) {
    std::lock_guard lock(download.status->mutex);
    sent = download.status->sent;
  }
  audit::AuditEvent event;
  if (sent && result.ok) {
    event = audit::AuditEvent::FileSent{session, clean_peer_text(download.display), sent->size,
                                        files::sha256_hex(sent->digest)};
  } else if (result.ok) {
    event = download_failed_event(session, download.display, "not finished");
  } else {
    event = download_failed_event(session, download.display, result.detail);
  }
  qfh::log::info(kTarget, "download over", {qfh::log::Field::plain("event", event.debug())});
  return event;
}

// ---------------------------------------------------------------- uploads

// One stage of a started offer: its result, published by the pool and taken by the session.
struct HostIncoming::OfferWork {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;  // the session let go of the offer: the job drops what it opened
  bool keep_part = true;   // false once cancelled: a dropped part is deleted
  std::function<void()> ready;
  std::optional<std::expected<fs::path, std::string>> destination;
  std::optional<files::IncomingOpened> opened;

  // Stores the stage's result and tells the session; false (with whether a part it opened
  // stays) when the session let go of the offer meanwhile.
  template <class Fill>
  bool publish(Fill fill, bool* keep = nullptr) {
    std::function<void()> tell;
    {
      std::lock_guard lock(mutex);
      if (abandoned) {
        if (keep) *keep = keep_part;
        return false;
      }
      fill(*this);
      done = true;
      tell = ready;
    }
    if (tell) tell();
    return true;
  }
};

struct HostIncoming::PendingOffer {
  msg::FileOffer offer;
  boost::asio::thread_pool* pool = nullptr;  // none: every stage runs in the caller
  std::function<void()> ready;
  std::shared_ptr<OfferWork> work;
};

HostIncoming::HostIncoming(std::optional<IncomingFilesSetting> setting,
                           admission::SessionId session, const admission::DeviceId& controller,
                           files::Clock::time_point now, files::IncomingLimits limits,
                           boost::asio::thread_pool* pool)
    : pool_(pool),
      setting_(std::move(setting)),
      session_(session),
      sender_(controller.to_hex()),
      limits_(limits) {
  if (setting_) replace_receiver(setting_->incoming_folder, now);
}

void HostIncoming::replace_receiver(const fs::path& folder, files::Clock::time_point now) {
  boost::asio::thread_pool* pool = pending_ && pending_->pool ? pending_->pool : pool_;
  files_.emplace(folder, sender_, setting_->max_file_size, now, limits_);
  // Nothing waits for the sweep: a part it finds in use by an offer meanwhile is left alone.
  auto sweep = [folder, limits = limits_] {
    files::sweep_stale_resume_files(folder, 0, std::chrono::system_clock::now(), limits);
  };
  if (pool)
    boost::asio::post(*pool, std::move(sweep));
  else
    sweep();
}

std::optional<fs::path> HostIncoming::receive_folder() const {
  if (!files_) return std::nullopt;
  return files_->receive_folder();
}

HostFileStep HostIncoming::refuse(const msg::FileOffer& offer, std::string reason) {
  files::ReceiveDecision d{files::ReceiveDecision::Refused{
      files::offered_display_name(offer.folders, offer.name), offer.id, std::move(reason)}};
  return report(d);
}

HostFileStep HostIncoming::report(const files::ReceiveDecision& decision) {
  HostFileStep step;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, files::ReceiveDecision::Accepted>) {
          qfh::log::info(kTarget, "receiving file from controller", {{"name", d.display_name}});
        } else if constexpr (std::is_same_v<T, files::ReceiveDecision::Stored>) {
          qfh::log::warn(kTarget, "\u25CF FILE RECEIVED from the remote controller",
                         {{"name", d.display_name},
                          {"size", static_cast<unsigned long long>(d.size)},
                          {"path", d.final_path.string()}});
          step.events.push_back(audit::AuditEvent::FileReceived{session_, d.display_name, d.size,
                                                                files::sha256_hex(d.digest)});
        } else {  // Refused, NotStored
          qfh::log::warn(kTarget, "file transfer refused or failed",
                         {{"name", d.display_name}, {"reason", d.reason}});
          step.events.push_back(
              audit::AuditEvent::FileRejected{session_, d.display_name, d.reason});
        }
      },
      decision.value);
  step.reply = files::transfer_reply_message(decision);
  return step;
}

HostFileStep HostIncoming::answer_offer(const msg::FileOffer& offer,
                                        const std::optional<std::vector<std::string>>& target,
                                        std::optional<std::string> refusal,
                                        const std::optional<SharedFolderSetting>& shared_folder,
                                        files::Clock::time_point now) {
  // Without a pool each stage runs here, so the step is there when the start returns.
  auto step = start_offer_on(offer, target, std::move(refusal), shared_folder, now, nullptr, {});
  while (!step && pending_) step = take_offer_step(now);
  return step.value_or(HostFileStep{});
}

std::optional<HostFileStep> HostIncoming::start_offer(
    const msg::FileOffer& offer, const std::optional<std::vector<std::string>>& target,
    std::optional<std::string> refusal, const std::optional<SharedFolderSetting>& shared_folder,
    files::Clock::time_point now, boost::asio::thread_pool& pool, std::function<void()> ready) {
  return start_offer_on(offer, target, std::move(refusal), shared_folder, now, &pool,
                        std::move(ready));
}

std::optional<HostFileStep> HostIncoming::start_offer_on(
    const msg::FileOffer& offer, const std::optional<std::vector<std::string>>& target,
    std::optional<std::string> refusal, const std::optional<SharedFolderSetting>& shared_folder,
    files::Clock::time_point now, boost::asio::thread_pool* pool, std::function<void()> ready) {
  if (refusal) return refuse(offer, std::move(*refusal));
  if (!files_ || !setting_) return refuse(offer, std::string(kNoIncomingFiles));
  if (target && !shared_folder) return refuse(offer, std::string(kIncomingFolderOnly));
  // One offer is opened at a time, as one file arrives at a time.
  if (pending_) return refuse(offer, "another transfer is in progress");
  pending_ = std::make_shared<PendingOffer>(PendingOffer{offer, pool, std::move(ready), nullptr});
  if (!target) return offer_into_folder(setting_->incoming_folder, now);
  // Resolving the target reads the disk (a shared folder may be a slow or network one).
  run_stage([shared = *shared_folder, target = *target](OfferWork& work) {
    auto resolved = resolve_shared_path(shared, target);
    std::expected<fs::path, std::string> destination = std::unexpected(std::string(kNotAFolder));
    if (!resolved) {
      destination = std::unexpected(resolved.error());
    } else if (struct stat st{}; ::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      destination = std::move(*resolved);
    }
    work.publish([&](OfferWork& w) { w.destination = std::move(destination); });
  });
  return std::nullopt;
}

void HostIncoming::run_stage(std::function<void(OfferWork&)> job) {
  auto work = std::make_shared<OfferWork>();
  work->ready = pending_->ready;
  pending_->work = work;
  auto stage = [work, job = std::move(job)] { job(*work); };
  if (pending_->pool)
    boost::asio::post(*pending_->pool, std::move(stage));
  else
    stage();
}

bool HostIncoming::offer_ready() const {
  if (!pending_ || !pending_->work) return false;
  std::lock_guard lock(pending_->work->mutex);
  return pending_->work->done;
}

std::optional<HostFileStep> HostIncoming::take_offer_step(files::Clock::time_point now) {
  if (!offer_ready()) return std::nullopt;
  std::shared_ptr<OfferWork> work = std::move(pending_->work);
  if (work->destination) return offer_into_folder(std::move(*work->destination), now);
  msg::FileOffer offer = std::move(pending_->offer);
  pending_.reset();
  auto decision = files::complete_accept_incoming(*files_, std::move(*work->opened), now);
  if (!decision) return std::nullopt;
  return report(*decision);
}

std::optional<HostFileStep> HostIncoming::offer_into_folder(
    std::expected<fs::path, std::string> destination, files::Clock::time_point now) {
  auto refused = [&](std::string reason) {
    msg::FileOffer offer = std::move(pending_->offer);
    pending_.reset();
    return refuse(offer, std::move(reason));
  };
  if (!destination) return refused(std::move(destination.error()));
  if (*destination != files_->receive_folder()) {
    const auto state = files_->state();
    if (state == files::IncomingFiles::State::Active ||
        state == files::IncomingFiles::State::Finishing)
      return refused(std::string(kStillArriving));
    // A failed transfer still waiting for its FileEnd goes with the old receiver, unrecorded.
    replace_receiver(*destination, now);
  }
  auto begun = files::begin_accept_incoming(*files_, pending_->offer);
  if (auto* decision = std::get_if<files::ReceiveDecision>(&begun)) {
    pending_.reset();
    return report(*decision);
  }
  run_stage([job = std::get<files::IncomingOpenJob>(std::move(begun))](OfferWork& work) {
    auto opened = files::open_incoming(job);
    bool keep = true;
    if (!work.publish([&](OfferWork& w) { w.opened = std::move(opened); }, &keep))
      opened.let_go(keep);  // let go meanwhile: a cancel's part goes
  });
  return std::nullopt;
}

// Lets go of the started offer; its job drops whatever it opens.
std::optional<std::string> HostIncoming::drop_pending(bool keep_part) {
  if (!pending_) return std::nullopt;
  std::string name = files::offered_display_name(pending_->offer.folders, pending_->offer.name);
  if (auto work = pending_->work) {
    std::optional<files::IncomingOpened> opened;
    {
      std::lock_guard lock(work->mutex);
      work->abandoned = true;
      work->keep_part = keep_part;
      opened = std::move(work->opened);
    }
    if (opened) opened->let_go(keep_part);
  }
  pending_.reset();
  return name;
}

HostFileStep HostIncoming::expire_idle(files::Clock::time_point now) {
  HostFileStep step;
  if (!files_) return step;
  if (auto name = files::expire_idle_incoming(*files_, now))
    step.events.push_back(
        audit::AuditEvent::FileRejected{session_, *name, std::string(kAbandoned)});
  return step;
}

void HostIncoming::chunk(qfh::transport::Chunk chunk, files::Clock::time_point now) {
  if (files_ && chunk.kind == qfh::transport::ChunkKind::FileData)
    files::receive_chunk(*files_, std::move(chunk), now);
}

void HostIncoming::fail_stalled() {
  if (files_) files::fail_stalled_incoming(*files_);
}

HostFileStep HostIncoming::finish(std::uint32_t id, const qfh::transport::Digest32& digest,
                                  std::function<void()> ready) {
  if (!files_ || !files::start_finishing_incoming(*files_, id, digest, std::move(ready))) return {};
  return take_finished().value_or(HostFileStep{});
}

std::optional<HostFileStep> HostIncoming::take_finished() {
  if (!files_) return std::nullopt;
  auto decision = files::take_finished_incoming(*files_);
  if (!decision) return std::nullopt;
  return report(*decision);
}

HostFileStep HostIncoming::cancel(std::uint32_t id) {
  HostFileStep step;
  if (!files_) return step;
  if (pending_ && pending_->offer.id == id) {
    auto name = drop_pending(false);
    (void)files::cancel_incoming(*files_, id);  // the receiver's side of an offer being opened
    step.events.push_back(
        audit::AuditEvent::FileRejected{session_, *name, std::string(kCancelledBySender)});
    return step;
  }
  if (auto name = files::cancel_incoming(*files_, id))
    step.events.push_back(
        audit::AuditEvent::FileRejected{session_, *name, std::string(kCancelledBySender)});
  return step;
}

HostFileStep HostIncoming::end_of_session() {
  HostFileStep step;
  if (!files_) return step;
  // An offer still being opened counts as a transfer: the receiver names it once it opens, and
  // so does this when its target was still being checked.
  const bool opening = files_->state() == files::IncomingFiles::State::Opening;
  if (auto name = drop_pending(true); name && !opening)
    step.events.push_back(
        audit::AuditEvent::FileRejected{session_, *name, std::string(kSessionEndedMidTransfer)});
  auto held = files::end_incoming(*files_);
  if (auto* decision = std::get_if<files::ReceiveDecision>(&held)) {
    step = report(*decision);
    step.reply.reset();  // nobody is left to tell
  } else if (auto* name = std::get_if<std::string>(&held)) {
    step.events.push_back(
        audit::AuditEvent::FileRejected{session_, *name, std::string(kSessionEndedMidTransfer)});
  }
  return step;
}

}  // namespace qfh::session
