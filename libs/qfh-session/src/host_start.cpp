// The start of an active session's tasks: the split of the channel, the report and chat tasks,
// the WebRTC peer, the screen thread, the host sender and the reader that feeds the loop.
#include "qfh/codec/stream.hpp"

#include "host_session.hpp"

namespace qfh::session::detail {

namespace {

constexpr std::size_t kScreenThreadStack = 2 * 1024 * 1024;

// Keeps one channel_reader call open across the loop's turns (a read abandoned inside a frame
// would leave the path unusable) and hands each item over; ends after a failed read.
Task<void> channel_read_task(std::shared_ptr<transport::ChannelReader> reader,
                             std::shared_ptr<ItemQueue> items) {
  for (;;) {
    auto item = co_await transport::channel_reader(*reader);
    const bool failed = !item.has_value();
    const bool handed = co_await items->send(std::move(item));
    if (!handed || failed) co_return;
  }
}

}  // namespace

namespace {

struct PrepareInputs {
  media::ScreenPrepareArgs args;
  std::shared_ptr<media::ScreenGate> gate;
};

}  // namespace

std::optional<ScreenThread> ScreenThread::spawn(void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kScreenThreadStack);
  pthread_t id{};
  const int rc = pthread_create(&id, &attr, main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return ScreenThread(id);
}

std::optional<ScreenThread> ScreenThread::start(media::ScreenLoopArgs args) {
  auto heap = std::make_unique<media::ScreenLoopArgs>(std::move(args));
  auto thread = spawn(&ScreenThread::main, heap.get());
  if (thread) (void)heap.release();
  return thread;
}

std::optional<ScreenThread> ScreenThread::prepare(media::ScreenPrepareArgs& args,
                                                  std::shared_ptr<media::ScreenGate> gate) {
  auto heap = std::make_unique<PrepareInputs>(PrepareInputs{std::move(args), std::move(gate)});
  auto thread = spawn(&ScreenThread::prepared_main, heap.get());
  if (thread)
    (void)heap.release();
  else
    args = std::move(heap->args);
  return thread;
}

void* ScreenThread::main(void* raw) {
  std::unique_ptr<media::ScreenLoopArgs> args(static_cast<media::ScreenLoopArgs*>(raw));
  media::screen_thread_main(std::move(*args));
  return nullptr;
}

void* ScreenThread::prepared_main(void* raw) {
  std::unique_ptr<PrepareInputs> in(static_cast<PrepareInputs*>(raw));
  media::run_prepared_screen(std::move(in->args), std::move(in->gate));
  return nullptr;
}

void HostSession::prepare_screen() {
  if (!capture_factory_ || prepared_screen_) return;
  media::ScreenPrepareArgs args;
  args.capture_factory = std::move(capture_factory_);
  if (config_.screen_encoder_factory && *config_.screen_encoder_factory)
    args.h264 = media::H264Inputs{*config_.screen_encoder_factory, config_.frame_rate};
  args.timeline_start = timeline_start_;
  auto gate = std::make_shared<media::ScreenGate>();
  auto thread = ScreenThread::prepare(args, gate);
  if (!thread) {
    // The screen thread is then started as usual, after the answer.
    capture_factory_ = std::move(args.capture_factory);
    return;
  }
  prepared_screen_ = PreparedScreenThread{*thread, std::move(gate)};
}

Task<void> HostSession::drop_prepared_screen() {
  if (!prepared_screen_) co_return;
  prepared_screen_->gate->cancel();
  auto thread = prepared_screen_->thread;
  auto join = [thread] { thread.join(); };
  co_await base::run_blocking(pool_, std::move(join));
  prepared_screen_.reset();
}

void HostSession::start_tasks() {
  // 1. The split; a relayed channel's pending moves go with it.
  transport::HandoverSlots slots;
  if (config_.p2p_context) {
    slots = std::move(config_.p2p_context->slots);
    if (config_.p2p_context->upgrade) p2p_upgrade_ = std::move(config_.p2p_context->upgrade);
    config_.p2p_context.reset();
  }
  auto [reader, writer] = transport::split_channel(std::move(admitted_.channel), std::move(slots));

  // 2.-4.
  units_ = std::make_shared<media::ScreenUnitQueue>(ex_, 1);
  outbound_ = std::make_shared<OutboundQueue>(ex_, kOutboundQueueLen);
  cursor_ = std::make_shared<CursorWatch>(ex_, media::CursorState{});
  screen_allowed_ = record_.allows(&admission::Permissions::view_screen);
  control_ = std::make_shared<media::ScreenControl>();

  // 5.
  std::optional<media::H264Inputs> h264;
  if (screen_allowed_ && config_.screen_encoder_factory && *config_.screen_encoder_factory)
    h264 = media::H264Inputs{std::move(*config_.screen_encoder_factory), config_.frame_rate};
  config_.screen_encoder_factory.reset();

  // 6. Reports run whether or not the screen is shared.
  reports_supported_ = make_shared_flag();
  report_task_ = base::spawn(ex_, host_report_task(control_, outbound_, reports_supported_,
                                                   config_.timings.report_period));

  // 7.
  chat_supported_ = make_shared_flag();
  if (config_.chat_channels && config_.chat_channels->lines && config_.chat_channels->events) {
    chat_limiter_.emplace(config_.timings.chat_window, 1, kChatPerWindow);
    chat_events_ = config_.chat_channels->events;
    chat_task_ = base::spawn(ex_, host_chat_task(config_.chat_channels->lines, chat_events_,
                                                 chat_supported_, outbound_));
  }
  config_.chat_channels.reset();

  // 8.
  webrtc_stop_ = std::make_unique<transport::Watched<bool>::Publisher>(ex_, false);
  if (screen_allowed_ && config_.webrtc_video && config_.webrtc_video->spawn_webrtc_peer)
    peer_ = config_.webrtc_video->spawn_webrtc_peer(std::move(config_.webrtc_video->config),
                                                    outbound_, webrtc_stop_->subscribe());
  config_.webrtc_video.reset();

  // 9.
  if (screen_allowed_) {
    media::ScreenLoopArgs args;
    args.capture_factory = std::move(capture_factory_);
    args.timeline_start = timeline_start_;
    args.frame_rate = config_.frame_rate;
    args.deflate_refresh = config_.deflate_refresh;
    args.units = units_;
    args.cursor = cursor_;
    if (peer_) args.webrtc = peer_->video;
    args.control = control_;
    args.h264 = std::move(h264);
    args.qfhc = codec::make_qfhc_stream_factory();
    args.timings = config_.timings.screen;
    if (prepared_screen_) {
      prepared_screen_->gate->release(std::move(args));
      screen_thread_ = prepared_screen_->thread;
      prepared_screen_.reset();
    } else {
      screen_thread_ = ScreenThread::start(std::move(args));
    }
    if (!screen_thread_) {
      log::warn(kTarget, "the screen thread could not be started; the screen is not shared");
      screen_allowed_ = false;
    }
  }
  capture_factory_ = nullptr;
  // A screen made ready for rights without the screen is released (and joined at the end).
  if (prepared_screen_) prepared_screen_->gate->cancel();
  if (!screen_thread_) units_->close();

  // 10.-11.
  auto [alive, alive_rx] = SenderAlive::make(ex_);
  sender_alive_ = std::move(alive_rx);
  bulk_ = std::make_shared<BulkQueue>(ex_, kBulkQueueLen);
  SenderInputs in{std::move(writer),
                  config_.send_timeout,
                  config_.idle_interval,
                  units_,
                  screen_thread_ ? cursor_ : nullptr,
                  outbound_,
                  bulk_,
                  control_,
                  std::move(alive),
                  sender_failure_};
  sender_task_ = base::spawn(ex_, host_sender(std::move(in)));

  // 12.
  incoming_.emplace(config_.incoming_files, record_.id, controller_, files::Clock::now(),
                    config_.timings.incoming, &pool_);

  // 13.
  shared_folder_ = std::move(config_.shared_folder);
  offer_lock_screen_ = config_.offer_lock_screen;
  stop_ = std::move(config_.stop_signal);
  items_ = std::make_shared<ItemQueue>(ex_, 1);
  auto channel_reader = std::make_shared<transport::ChannelReader>(std::move(reader));
  reader_task_ = base::spawn(ex_, channel_read_task(std::move(channel_reader), items_));
  silence_deadline_ = Clock::now() + config_.silence_timeout;
}

}  // namespace qfh::session::detail
