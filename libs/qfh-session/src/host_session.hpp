// What the host session's files share: the session (opened in host_opening.cpp, its tasks
// started in host_start.cpp, its loop in host_loop.cpp, its end in host_end.cpp) and the small
// pieces it holds.
#pragma once
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qfh/base/log.hpp"
#include "qfh/media/screen_start.hpp"
#include "qfh/session/host.hpp"
#include "qfh/admission/rate_limiter.hpp"

namespace qfh::session::detail {

namespace asio = boost::asio;
namespace msg = transport::msg;
using base::Clock;
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::TransportError;
using transport::TransportResult;
using M = ChannelMessage;
using Result = std::expected<void, admission::SessionError>;

constexpr const char* kTarget = "qfh_session::host";

admission::SessionError audit_failure(const audit::AuditError& e);

// One warning a controller can provoke per message: at most one line per interval, the
// suppressed ones counted into the next line's field.
class WarnGate {
 public:
  explicit WarnGate(std::chrono::milliseconds interval) : interval_(interval) {}
  void warn(std::string_view message, const std::optional<std::string>& e = std::nullopt);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

// The session's screen thread: unnamed, with a 2 MiB stack.
class ScreenThread {
 public:
  static std::optional<ScreenThread> start(media::ScreenLoopArgs args);
  // A thread that makes the screen ready and waits at `gate`; on failure `args` is left as it
  // was.
  static std::optional<ScreenThread> prepare(media::ScreenPrepareArgs& args,
                                             std::shared_ptr<media::ScreenGate> gate);
  // Blocking: call on the blocking pool.
  void join() const { pthread_join(id_, nullptr); }
  void detach() const { pthread_detach(id_); }

 private:
  explicit ScreenThread(pthread_t id) : id_(id) {}
  static std::optional<ScreenThread> spawn(void* (*main)(void*), void* arg);
  static void* main(void* raw);
  static void* prepared_main(void* raw);
  pthread_t id_;
};

// A screen thread started while the consent prompt is open, until start_tasks releases it into
// its loop or it is cancelled and joined.
struct PreparedScreenThread {
  ScreenThread thread;
  std::shared_ptr<media::ScreenGate> gate;
};

using ChannelItem = TransportResult<ChannelPayload>;
using ItemQueue = base::BoundedQueue<ChannelItem>;

enum class Turn { Continue, End };
using Step = std::expected<Turn, admission::SessionError>;

class HostSession {
 public:
  HostSession(admission::AdmittedSession admitted, admission::DeviceId host_id,
              HostSessionConfig config, CaptureFactory capture_factory,
              std::unique_ptr<input::InputSink> input_sink, std::shared_ptr<HostHooks> hooks,
              HostEventSink& events, boost::asio::thread_pool& pool);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // A screen made ready for a session whose task was dropped is let go.
  ~HostSession();

  // The opening, the tasks, the loop's turns until one ends it, and the end (host.cpp).
  Task<Result> run();
  // Lets the acceptor admit the next controller; what is left of this session is only memory.
  void release_busy() { admitted_.busy.release(); }

 private:
  // The session's audit events, through the sink; a failure is the session's error (host.cpp).
  std::expected<void, admission::SessionError> record(audit::AuditEvent event);

  // ---- opening (host_opening.cpp) ----

  // The next message before the split, within the login time-out.
  Task<std::expected<ChannelPayload, admission::SessionError>> read_within_limit();
  Task<std::expected<void, admission::SessionError>> write_direct(ChannelMessage message);
  // The person at the host decides while the controller waits for the answer and sends
  // nothing. A read that ends meanwhile (the controller cancelled, or its connection dropped)
  // ends the decision as a refusal: the hooks' wait is cancelled and nothing is admitted.
  Task<std::expected<std::optional<admission::Permissions>, admission::SessionError>>
  consent_while_connected(const admission::Permissions& requested);
  // True when the session became active; false when it ended in the opening without error.
  Task<std::expected<bool, admission::SessionError>> open();

  // ---- start of the tasks (host_start.cpp) ----

  // While the person at the host decides: a screen thread opens the capture source and builds
  // the encoder, and reads nothing from the screen until start_tasks releases it.
  void prepare_screen();
  // Cancels a screen made ready and not released, and waits for its thread.
  Task<void> drop_prepared_screen();
  void start_tasks();

  // ---- the loop (host_loop.cpp) ----

  enum class Source { None, Stop, SenderEnded, Finished, Silence, Item };

  // The four sources in their fixed order, without waiting.
  Source poll();
  // While the receiver's write queue is full no item is taken (at most the stall limit, then
  // the transfer is given up); Stop and the sender's end are still seen at once.
  bool writing_paused();

  // Waits until a source may be ready; an item taken by a branch that lost the race stays held.
  Task<void> wait();
  Task<void> wait_stop();
  Task<void> wait_sender();
  Task<void> wait_silence();
  Task<void> wait_item();
  Task<void> wait_write_room();
  Task<void> wait_finished();

  Task<Step> one_turn();
  // The channel failed under the reader. A connection that died fails the sender's send too,
  // and when the sender saw it first its reason is what happened.
  Task<Step> on_read_failure(const transport::TransportError& error);
  // The sender's own reason once it has ended on a failed send, else `otherwise`.
  std::string sender_reason_or(std::string_view otherwise);

  // Waits for room; a closed queue ends the loop with the sender's reason or "writer stopped".
  Task<Step> queue(ChannelMessage message);

  // Records a file step's events, then queues its reply.
  Task<Step> file_step(HostFileStep step);
  // What a file's work off the loop calls once its step can be taken (from any thread).
  std::function<void()> file_ready();

  Task<Step> dispatch(ChannelMessage message);
  Task<Step> on_hello(const msg::Hello& hello);
  void on_input(const transport::InputEvent& event);
  Task<Step> on_offer(const msg::FileOffer& offer, std::optional<std::vector<std::string>> target);
  Step on_cancel(std::uint32_t id);
  Step on_download_result(const msg::FileResult& result);
  Task<Step> on_list(const msg::ListFolder& list);
  Task<Step> on_fetch(const msg::FetchPath& fetch);
  Task<Step> on_chat(const msg::Chat& chat);

  // ---- the end (host_end.cpp) ----

  // Reads and discards channel items until the drain time is over or the channel ends.
  Task<void> drain_after_bye();
  Task<Result> finish(std::optional<admission::SessionError> failure);

  // ---- state ----

  admission::AdmittedSession admitted_;
  admission::DeviceId host_id_;
  HostSessionConfig config_;
  CaptureFactory capture_factory_;
  std::unique_ptr<input::InputSink> input_;
  std::shared_ptr<HostHooks> hooks_;
  HostEventSink& events_;
  boost::asio::thread_pool& pool_;
  admission::DeviceId controller_;
  base::Executor ex_;

  admission::SessionRecord record_;
  bool screen_allowed_ = false;
  std::shared_ptr<media::ScreenUnitQueue> units_;
  std::shared_ptr<OutboundQueue> outbound_;
  std::shared_ptr<CursorWatch> cursor_;
  std::shared_ptr<media::ScreenControl> control_;
  std::shared_ptr<BulkQueue> bulk_;
  SharedFlag reports_supported_;
  SharedFlag chat_supported_;
  std::optional<admission::RateLimiter<std::monostate>> chat_limiter_;
  std::shared_ptr<HostChatEventQueue> chat_events_;
  std::unique_ptr<transport::Watched<bool>::Publisher> webrtc_stop_;
  std::optional<WebRtcPeer> peer_;
  std::optional<ScreenThread> screen_thread_;
  std::optional<PreparedScreenThread> prepared_screen_;
  // When the consent request was taken: the start of the first picture's timeline.
  Clock::time_point timeline_start_{};
  SenderAlive::Receiver sender_alive_;
  std::shared_ptr<SenderFailure> sender_failure_ = std::make_shared<SenderFailure>();
  base::TaskHandle report_task_;
  base::TaskHandle chat_task_;
  base::TaskHandle sender_task_;
  base::TaskHandle reader_task_;
  std::shared_ptr<ItemQueue> items_;
  std::optional<ChannelItem> held_item_;
  std::optional<HostIncoming> incoming_;
  // Told by the thread that finishes a received file, or opens one offered, once its step is
  // ready.
  std::shared_ptr<base::Notify> finished_;
  InputTracker tracker_;
  std::optional<OutgoingDownload> download_;
  ListingHandle listing_;
  std::optional<P2pUpgrade> p2p_upgrade_;
  std::shared_ptr<MessageQueue> p2p_answers_;
  base::TaskHandle p2p_task_;
  std::optional<SharedFolderSetting> shared_folder_;
  bool offer_lock_screen_ = false;
  std::optional<StopSubscriber> stop_;
  bool stop_fired_ = false;
  Clock::time_point silence_deadline_;
  std::optional<Clock::time_point> write_stall_deadline_;  // set while the write queue is full
  std::string end_reason_;
  std::optional<std::string> bye_text_;

  WarnGate no_permission_gate_;
  WarnGate inject_gate_;
  WarnGate chat_rate_gate_;
  WarnGate chat_refused_gate_;
  WarnGate chat_app_gate_;
};

}  // namespace qfh::session::detail
