// The own-protocol client session once its channel is open: the start that registers it as
// the one running session with its tasks and greets the host, and the main loop, the only
// reader of the channel, that dispatches what the host sends until the session ends.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "client/connect.hpp"
#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "client/session_tasks.hpp"
#include "transfers/runner.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::session {
class PathMoverSlot;
}

namespace qfh::app {

class AppHandle;
struct ClientState;

struct ControllerLoopTimings {
  std::chrono::milliseconds silence{60000};  // the host is gone after this long without a payload
  std::chrono::milliseconds drain{2000};     // a superseded session reads on this long at most
  // A torn-down socket: how long the loop waits for the send that took its reason.
  std::chrono::milliseconds torn_down_wait{1000};
  files::IncomingLimits downloads{};  // the receiver of the session's downloads
};

// Every period of one own-protocol session, so tests can shorten them together.
struct OwnSessionTimings {
  ControllerLoopTimings loop{};
  SessionTaskTimings tasks{};
  StatsTimings stats{};
  PresenterTimings presenter{};
  TransferTimings transfers{};
};

// The file side of the loop: the downloads the runner asked for arrive here, into the
// receiver of their local folder, and the host's listings go to their waiting requests.
class SessionFiles {
 public:
  // `pool` opens an offer's folder and part, which may wait for the disk; none: the caller's
  // thread does. `link` is held back from its goodbye while a download's decision is due.
  SessionFiles(AppHandle& app, ClientState& state, admission::DeviceId host, std::uint64_t number,
               std::shared_ptr<PendingRequests> pending, files::IncomingLimits limits = {},
               base::asio::thread_pool* pool = nullptr, std::shared_ptr<HostLink> link = nullptr);
  // A loop stopped before it settled: a decision ready by now is still reported.
  ~SessionFiles();
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;
  // The answer to a FileOffer of the host, taken only for a running download that asked, when
  // it is known at once; none while the offer's folder and part are opened on the pool.
  base::Task<std::optional<transport::ChannelMessage>> offer(
      const transport::msg::FileOffer& offer);
  // An offer is being opened: the loop reads on and answers it once offer_opened returns.
  bool opening() const { return opening_ != nullptr; }
  base::Task<void> offer_opened();
  // The answer to the offer opened, once the open is over; none before, or when the offer was
  // let go meanwhile (cancelled by the host).
  std::optional<transport::ChannelMessage> take_offer_answer();
  // After a FileEnd's or the session's end has been answered: the goodbye may go out unless a
  // file is still being finished.
  void release_goodbye();
  // The FileResult for the host when the end belongs to the download in progress, once the
  // file is on the disk.
  base::Task<std::optional<transport::ChannelMessage>> end(const transport::msg::FileEnd& end);
  void cancel(const transport::msg::FileCancel& cancel);
  void listing(transport::msg::FolderListing listing);
  // A FileCancel for the host when writing the download here failed: the host then stops
  // sending the rest of it, and the download's record fails with the receiver's text.
  std::optional<transport::ChannelMessage> chunk(transport::Chunk chunk);
  // While the download's write queue is full the loop reads nothing more, waiting here off
  // the disk's threads; a queue that stays full fails the download (the FileCancel for the
  // host).
  base::Task<std::optional<transport::ChannelMessage>> wait_for_write_room();
  // At the session's end, whatever ended it: a download being finished gets at most `limit` to
  // reach its decision, which is then reported as at its FileEnd (the FileResult comes back
  // for the host where the channel still takes it); one not decided by then, or still
  // arriving, is let go, its resumable part kept for a retry. Nothing is held afterwards.
  base::Task<std::optional<transport::ChannelMessage>> settle(std::chrono::milliseconds limit);

 private:
  // Reports the decision on a FileEnd: the record, the activity line, the recording moment and
  // the waiting download; the FileResult for the host.
  transport::ChannelMessage report(std::uint32_t wire_id, const files::ReceiveDecision& decision);
  // Lets go of what the receiver holds now; the reply for a decision that was ready.
  std::optional<transport::ChannelMessage> settle_now();
  std::optional<transport::ChannelMessage> offer_now(const transport::msg::FileOffer& offer);
  // Lets go of the offer being opened: its part stays for a retry unless `keep_part` is false.
  void drop_opening(bool keep_part);
  // Whether the goodbye waits for this session's download decision.
  void hold_goodbye(bool hold);

  struct OfferOpening;

  AppHandle& app_;
  ClientState& state_;
  admission::DeviceId host_;
  std::uint64_t number_;  // the session's own number, which a disconnect replaces
  files::IncomingLimits limits_;
  std::optional<transport::ChannelMessage> cancel_if_failed(std::uint32_t wire_id);

  std::shared_ptr<PendingRequests> pending_;
  std::optional<files::IncomingFiles> receiver_;
  std::shared_ptr<base::Notify> finished_;  // told when a finishing download can be reported
  // The relative folders of the download in progress, which the receiver puts before the
  // host's own folders.
  std::vector<std::string> folders_;
  std::optional<std::uint64_t> record_;  // the record of the download in progress
  std::uint64_t size_ = 0;               // and its size
  base::asio::thread_pool* pool_;
  std::shared_ptr<HostLink> link_;
  std::shared_ptr<OfferOpening> opening_;  // the offer whose folder and part are being opened
  std::shared_ptr<base::Notify> opened_;   // told when that open is over
};

// What the main loop of one session is given by the session start.
struct ControllerLoopInputs {
  transport::ChannelReader reader;
  std::shared_ptr<session::PathMoverSlot> path_mover;  // null: the session cannot move paths
  FrameWatch::Sender frames;
  std::shared_ptr<SessionCounters> counters;
  std::shared_ptr<PendingRequests> pending;
  bool relay_only = false;
  admission::DeviceId host;
  std::uint64_t number = 0;
  HostPath path = HostPath::Direct;  // the path the connect opened
  std::shared_ptr<HostLink> link;    // told which path the channel runs on now
  // Opens the folder and part of a download's offer; none: the loop's own thread does.
  base::asio::thread_pool* blocking_pool = nullptr;
};

// Reads and dispatches until the host goes silent, the channel fails or the host says Bye;
// then ends the session and, when it was still the current one, tells the front-end and the
// activity log. A session superseded by the app ends quietly after a short drain.
base::Task<void> run_controller_session(std::shared_ptr<AppHandle> app, ControllerLoopInputs inputs,
                                        ControllerLoopTimings timings = {});

// Turns an admitted connection into the running session of number `number`; "connection
// cancelled" (and the channel closed, nothing emitted) when a newer connect or a disconnect
// came first.
base::Task<std::expected<ConnectResult, std::string>> own_session_start(
    std::shared_ptr<AppHandle> app, base::Runtime& runtime, std::string address,
    std::uint64_t number, bool h264, bool relay_only, OwnConnection connection,
    OwnSessionTimings timings = {});

// The user closed window `main` (the shell only hid it): the session ends, and the page hears
// why when it had a host.
base::Task<void> on_main_window_closed(std::shared_ptr<AppHandle> app, SessionTimings timings = {});

// Window `main`'s page ended (its web process crashed or was killed): the controller session
// and the SSH terminal it showed end; the session's end carries kPageEndedReason.
base::Task<void> on_main_page_ended(std::shared_ptr<AppHandle> app, SessionTimings timings = {});

}  // namespace qfh::app
