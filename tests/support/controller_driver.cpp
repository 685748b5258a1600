#include "controller_driver.hpp"

#include <thread>

#include "eventually.hpp"
#include "run_task.hpp"

namespace qfh::testing {

namespace {
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::Chunk;
using transport::ChunkKind;
using M = ChannelMessage;
using ReplyQueue = base::BoundedQueue<ChannelMessage>;
}  // namespace

struct ControllerDriver::State {
  State(base::Executor e, transport::SecureChannel c, transport::DeviceId h)
      : ex(e), channel(std::move(c)), host(h), write_lock(e), paused(e, false) {}
  base::Executor ex;
  std::optional<transport::SecureChannel> channel;  // until the split
  transport::DeviceId host;
  std::optional<transport::ChannelReader> reader;
  std::optional<transport::ChannelWriter> writer;
  base::AsyncMutex write_lock;
  base::Watch<bool> paused;
  base::TaskHandle task;

  std::mutex mutex;
  std::vector<ChannelMessage> messages;
  std::vector<Unit> units;
  std::size_t chunks = 0;
  std::map<std::pair<int, std::uint32_t>, base::Bytes> partial;
  std::optional<transport::TransportError> end;
  std::map<std::uint32_t, std::shared_ptr<ReplyQueue>> replies;  // uploads waiting for answers
  std::optional<files::IncomingFiles> downloads;
  std::vector<std::filesystem::path> stored;
  std::shared_ptr<files::UploadPacing> pacing;

  Task<bool> send(ChannelPayload payload) {
    auto guard = co_await write_lock.lock();
    if (!writer) co_return false;
    auto sent = co_await transport::send_payload(*writer, payload);
    co_return sent.has_value();
  }

  // What the controller does with one payload of the host.
  Task<void> handle(ChannelPayload payload) {
    std::optional<ChannelPayload> answer;
    {
      std::lock_guard lock(mutex);
      if (auto* chunk = std::get_if<Chunk>(&payload.value)) {
        ++chunks;
        if (chunk->kind == ChunkKind::FileData) {
          if (downloads) files::receive_chunk(*downloads, *chunk, files::Clock::now());
        } else {
          auto& buf = partial[{static_cast<int>(chunk->kind), chunk->id}];
          buf.insert(buf.end(), chunk->data.begin(), chunk->data.end());
          if (chunk->last) {
            units.push_back(Unit{chunk->kind, chunk->id, std::move(buf)});
            partial.erase({static_cast<int>(chunk->kind), chunk->id});
          }
        }
      } else {
        auto& m = std::get<ChannelMessage>(payload.value);
        // The answers to an upload's marks only pace it.
        if (const auto* pong = std::get_if<M::Pong>(&m.value);
            pong && pacing && pacing->answered(pong->sequence, files::UploadPacing::Clock::now()))
          co_return;
        messages.push_back(m);
        std::optional<std::uint32_t> reply_id;
        if (auto* a = std::get_if<M::FileAnswer>(&m.value)) reply_id = a->id;
        if (auto* r = std::get_if<M::FileResult>(&m.value)) reply_id = r->id;
        if (reply_id && replies.contains(*reply_id)) {
          (void)replies[*reply_id]->try_send(m);
        } else if (auto* offer = std::get_if<M::FileOffer>(&m.value); offer && downloads) {
          auto decision = files::accept_incoming_file(*downloads, *offer, files::Clock::now());
          answer = ChannelPayload(files::transfer_reply_message(decision));
        } else if (auto* end = std::get_if<M::FileEnd>(&m.value); end && downloads) {
          if (auto decision = files::finish_incoming(*downloads, end->id, end->digest)) {
            if (auto* s = std::get_if<files::ReceiveDecision::Stored>(&decision->value))
              stored.push_back(s->final_path);
            answer = ChannelPayload(files::transfer_reply_message(*decision));
          }
        }
      }
    }
    if (answer) (void)co_await send(std::move(*answer));
  }

  static Task<void> read_all(std::shared_ptr<State> self) {
    for (;;) {
      auto seen = self->paused.version();
      bool paused = self->paused.get();
      while (paused) std::tie(paused, seen) = co_await self->paused.changed(seen);
      auto got = co_await transport::channel_reader(*self->reader);
      if (!got) {
        std::lock_guard lock(self->mutex);
        self->end = got.error();
        co_return;
      }
      co_await self->handle(std::move(*got));
    }
  }
};

namespace {

// The upload's way to the host through the driver.
class DriverUploadLink final : public files::UploadLink {
 public:
  explicit DriverUploadLink(std::shared_ptr<ControllerDriver::State> s) : s_(std::move(s)) {}
  std::expected<void, std::string> expect_reply(std::uint32_t id) override {
    std::lock_guard lock(s_->mutex);
    s_->replies[id] = std::make_shared<ReplyQueue>(s_->ex, 8);
    return {};
  }
  void forget_reply(std::uint32_t id) override {
    std::lock_guard lock(s_->mutex);
    s_->replies.erase(id);
  }
  Task<std::expected<void, std::string>> send(ChannelPayload item) override {
    const bool sent = co_await s_->send(std::move(item));
    if (!sent) co_return std::unexpected(std::string("the session ended"));
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<ChannelMessage, std::string>> reply(std::uint32_t id,
                                                         std::chrono::milliseconds limit) override {
    std::shared_ptr<ReplyQueue> q;
    {
      std::lock_guard lock(s_->mutex);
      if (auto it = s_->replies.find(id); it != s_->replies.end()) q = it->second;
    }
    if (!q) co_return std::unexpected(std::string("no reply expected"));
    auto receive = q->receive();
    auto got = co_await base::with_timeout(std::move(receive), limit);
    if (!got || !*got) co_return std::unexpected(std::string("no answer from the host"));
    co_return std::move(**got);
  }
  bool cancelled() override { return false; }
  std::shared_ptr<files::UploadPacing> pacing() override {
    std::lock_guard lock(s_->mutex);
    return s_->pacing;
  }
  void started(std::uint32_t, std::uint64_t) override {}
  void resumed(std::uint64_t) override {}
  void progress(std::uint64_t) override {}

 private:
  std::shared_ptr<ControllerDriver::State> s_;
};

}  // namespace

ControllerDriver::ControllerDriver(base::Runtime& rt, transport::SecureChannel channel,
                                   transport::DeviceId host)
    : state_(std::make_shared<State>(rt.executor(), std::move(channel), host)), rt_(rt) {}

ControllerDriver::~ControllerDriver() {
  if (state_->task) {
    state_->task.stop();
    auto s = state_;
    run_task(rt_, [](std::shared_ptr<State> st) -> Task<int> {
      co_await st->task.join();
      co_return 0;
    }(s));
  }
}

bool ControllerDriver::send(ChannelMessage message) {
  auto s = state_;
  return run_task(rt_, [](std::shared_ptr<State> st, ChannelMessage m) -> Task<bool> {
    if (!st->channel) co_return false;
    ChannelPayload payload(std::move(m));
    auto written = co_await transport::write_sealed_message(*st->channel, std::move(payload));
    co_return written.has_value();
  }(s, std::move(message)));
}

std::optional<ChannelPayload> ControllerDriver::read(std::chrono::milliseconds limit) {
  auto s = state_;
  return run_task(
      rt_,
      [](std::shared_ptr<State> st,
         std::chrono::milliseconds d) -> Task<std::optional<ChannelPayload>> {
        if (!st->channel) co_return std::nullopt;
        auto read = transport::read_message(*st->channel);
        auto got = co_await base::with_timeout(std::move(read), d);
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
      }(s, limit),
      std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(20));
}

std::expected<void, admission::PasswordLoginError> ControllerDriver::login(
    const std::string& password, boost::asio::thread_pool& pool) {
  auto s = state_;
  return run_task(
      rt_,
      [](std::shared_ptr<State> st, std::string pw,
         boost::asio::thread_pool& p) -> Task<std::expected<void, admission::PasswordLoginError>> {
        admission::HandshakeHash hash = st->channel->handshake_hash;
        co_return co_await admission::login_with_password(*st->channel, pw, st->host, hash, p);
      }(s, password, pool),
      std::chrono::seconds(60));
}

void ControllerDriver::start_reading() {
  auto [reader, writer] = transport::split_channel(std::move(*state_->channel));
  state_->channel.reset();
  state_->reader.emplace(std::move(reader));
  state_->writer.emplace(std::move(writer));
  state_->task = base::spawn(state_->ex, State::read_all(state_));
}

bool ControllerDriver::post(ChannelPayload payload) {
  auto s = state_;
  return run_task(rt_, [](std::shared_ptr<State> st, ChannelPayload p) -> Task<bool> {
    co_return co_await st->send(std::move(p));
  }(s, std::move(payload)));
}

void ControllerDriver::pause(bool paused) { state_->paused.set(paused); }

void ControllerDriver::close() {
  if (state_->task) state_->task.stop();
  auto s = state_;
  run_task(rt_, [](std::shared_ptr<State> st) -> Task<int> {
    if (st->task) co_await st->task.join();
    auto guard = co_await st->write_lock.lock();
    if (st->writer) (void)co_await transport::shutdown_channel(*st->writer);
    st->writer.reset();
    st->reader.reset();
    st->channel.reset();
    co_return 0;
  }(s));
}

void ControllerDriver::reset() {
  if (state_->task) state_->task.stop();
  auto s = state_;
  run_task(rt_, [](std::shared_ptr<State> st) -> Task<int> {
    if (st->task) co_await st->task.join();
    auto guard = co_await st->write_lock.lock();
    st->writer.reset();
    st->reader.reset();
    st->channel.reset();
    co_return 0;
  }(s));
}

std::vector<ChannelMessage> ControllerDriver::messages() {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<ControllerDriver::Unit> ControllerDriver::units() {
  std::lock_guard lock(state_->mutex);
  return state_->units;
}

std::size_t ControllerDriver::chunk_count() {
  std::lock_guard lock(state_->mutex);
  return state_->chunks;
}

std::optional<transport::TransportError> ControllerDriver::ended() {
  std::lock_guard lock(state_->mutex);
  return state_->end;
}

bool ControllerDriver::wait_until(const std::function<bool()>& cond,
                                  std::chrono::milliseconds limit) {
  return eventually(cond, limit, std::chrono::milliseconds(5));
}

std::expected<files::UploadDone, std::string> ControllerDriver::upload(
    const std::filesystem::path& path, boost::asio::thread_pool& pool,
    files::OutgoingLimits limits) {
  auto s = state_;
  return run_task(
      rt_,
      [](std::shared_ptr<State> st, std::filesystem::path file, boost::asio::thread_pool& p,
         files::OutgoingLimits l) -> Task<std::expected<files::UploadDone, std::string>> {
        DriverUploadLink link(st);
        files::UploadRequest request{file, {}, std::nullopt, false};
        co_return co_await files::send_upload(link, std::move(request), p, l);
      }(s, path, pool, limits),
      std::chrono::seconds(120));
}

void ControllerDriver::pace_uploads(std::shared_ptr<files::UploadPacing> pacing) {
  std::lock_guard lock(state_->mutex);
  state_->pacing = std::move(pacing);
}

void ControllerDriver::accept_downloads(const std::filesystem::path& folder) {
  std::lock_guard lock(state_->mutex);
  state_->downloads.emplace(files::IncomingFiles::create(folder, "00000000000000000000000000000000",
                                                         files::kMaxFileSize, files::Clock::now()));
}

std::vector<std::filesystem::path> ControllerDriver::downloaded() {
  std::lock_guard lock(state_->mutex);
  return state_->stored;
}

}  // namespace qfh::testing
