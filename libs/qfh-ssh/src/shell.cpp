// The interactive shell and its pump: output and the exit status go out through one bounded
// queue, typed input and size changes come in through another.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable by clients too

#include <deque>

#include "connection.hpp"
#include "qfh/base/log.hpp"

namespace qfh::ssh {

namespace asio = boost::asio;
using base::Clock;

namespace detail {

struct InputQueue {
  explicit InputQueue(base::Executor ex) : queue(ex, kShellQueueCapacity), wake(ex) {}
  base::BoundedQueue<SshInput> queue;
  base::Notify wake;  // rung after every command and when the last sender goes
  std::atomic<bool> senders_gone{false};
};

struct OutputQueue {
  explicit OutputQueue(base::Executor ex) : queue(ex, kShellQueueCapacity) {}
  base::BoundedQueue<ShellEvent> queue;
};

}  // namespace detail

struct ShellInputSender::Token {
  explicit Token(std::shared_ptr<detail::InputQueue> q) : queue(std::move(q)) {}
  ~Token() {
    queue->senders_gone.store(true);
    queue->wake.notify_one();
  }
  std::shared_ptr<detail::InputQueue> queue;
};

bool ShellInputSender::try_send(SshInput input) const {
  if (!token_) return false;
  if (!token_->queue->queue.try_send(std::move(input))) return false;
  token_->queue->wake.notify_one();
  return true;
}

ShellOutputReceiver& ShellOutputReceiver::operator=(ShellOutputReceiver&& o) noexcept {
  if (this != &o) {
    if (queue_) queue_->queue.close();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

ShellOutputReceiver::~ShellOutputReceiver() {
  // The pump notices at its next delivery and ends.
  if (queue_) queue_->queue.close();
}

base::Task<std::optional<ShellEvent>> ShellOutputReceiver::receive() {
  if (!queue_) co_return std::nullopt;
  co_return co_await queue_->queue.receive();
}

struct ShellFactory {
  static SshShell make(std::shared_ptr<detail::InputQueue> in,
                       std::shared_ptr<detail::OutputQueue> out, base::TaskHandle pump) {
    SshShell shell;
    shell.input.token_ = std::make_shared<ShellInputSender::Token>(std::move(in));
    shell.output.queue_ = std::move(out);
    shell.pump = std::move(pump);
    return shell;
  }
};

namespace {

constexpr const char* kTarget = "qfh_ssh";
// How long the goodbye may wait for the socket to become writable.
constexpr int kGoodbyeFlushMs = 1000;

// What the pump owns: the connection, the channel, the library's event loop and the
// channel messages collected by the callbacks but not delivered yet.
struct PumpState {
  std::shared_ptr<Connection> connection;
  ssh_channel channel = nullptr;
  ssh_event event = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::deque<ShellEvent> pending;
  bool server_closed = false;

  PumpState() = default;
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;
  ~PumpState() {
    release_event();
    if (channel != nullptr) ssh_channel_free(channel);
  }
  void release_event() {
    if (event == nullptr) return;
    ssh_event_remove_session(event, connection->session());
    ssh_event_free(event);
    event = nullptr;
  }
  // End of file, then the disconnect message; the library frees the channel with it.
  void say_bye() {
    (void)ssh_channel_send_eof(channel);
    // One poll round lets the library see the socket writable again, so the disconnect
    // message is written before the socket closes.
    (void)ssh_event_dopoll(event, kGoodbyeFlushMs);
    ssh_session_set_disconnect_message(connection->session(), "bye");
    ssh_disconnect(connection->session());
    channel = nullptr;
  }
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* st = static_cast<PumpState*>(user);
  auto* p = static_cast<const std::uint8_t*>(data);
  // One event per channel message; standard error joins the same stream.
  if (len > 0) st->pending.push_back(ShellEvent{ShellEvent::Data{base::Bytes(p, p + len)}});
  return static_cast<int>(len);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* st = static_cast<PumpState*>(user);
  st->pending.push_back(ShellEvent{ShellEvent::Exit{static_cast<std::uint32_t>(status)}});
}

void on_close(ssh_session, ssh_channel, void* user) {
  static_cast<PumpState*>(user)->server_closed = true;
}

base::Clock::duration silence_limit(const Connection& c) {
  return c.timings().keepalive_interval * (c.timings().keepalive_limit + 1);
}

// Repeats a non-blocking channel call until it has an answer; nullopt when the server
// stays silent for as long as the keepalive rules allow.
template <class Call>
base::Task<std::optional<int>> until_done(Connection& c, Call call) {
  for (;;) {
    int rc = call();
    if (rc != SSH_AGAIN) co_return rc;
    if (co_await c.wait(silence_limit(c)) == Connection::Woke::Timeout) co_return std::nullopt;
  }
}

// Sends a channel request whose refusal by the server is not an error here: only a request
// that could not be sent is.
template <class Call>
base::Task<std::expected<void, SshError>> request(Connection& c, Call call) {
  auto rc = co_await until_done(c, call);
  if (!rc)
    co_return std::unexpected(SshError::ssh("keepalive timeout: the server stopped answering"));
  if (*rc == SSH_ERROR && !c.alive()) co_return std::unexpected(SshError::ssh(c.error_text()));
  co_return std::expected<void, SshError>{};
}

// The pump's loop; answers the reason it ended with.
base::Task<std::string> pump_loop(PumpState& st, detail::InputQueue& in, detail::OutputQueue& out) {
  Connection& c = *st.connection;
  const auto interval = c.timings().keepalive_interval;
  unsigned silent = 0;
  auto interval_start = Clock::now();
  std::optional<std::uint64_t> heard;
  base::Bytes unsent;
  std::size_t sent = 0;
  for (;;) {
    if (c.heard_since(heard)) {
      silent = 0;
      interval_start = Clock::now();
    }
    (void)ssh_event_dopoll(st.event, 0);  // a failure shows in the session's state below
    // Output first, waiting for room: a slow reader holds back reading from the server.
    while (!st.pending.empty()) {
      ShellEvent event = std::move(st.pending.front());
      st.pending.pop_front();
      const bool data = std::holds_alternative<ShellEvent::Data>(event.event);
      if (!co_await out.queue.send(std::move(event)) && data) co_return "closed";
    }
    if (st.server_closed) co_return "the remote shell closed";
    if (!c.alive() || ssh_channel_is_closed(st.channel)) co_return "connection lost";

    if (sent < unsent.size()) {
      int n = ssh_channel_write(st.channel, unsent.data() + sent,
                                static_cast<uint32_t>(unsent.size() - sent));
      if (n == SSH_ERROR) co_return "sending to the shell failed";
      sent += static_cast<std::size_t>(n);
      if (sent == unsent.size()) {
        unsent.clear();
        sent = 0;
      }
    }
    bool took = false;
    if (unsent.empty()) {
      if (auto command = in.queue.try_receive()) {
        took = true;
        if (auto* d = std::get_if<SshInput::Data>(&command->command)) {
          unsent = std::move(d->bytes);
          sent = 0;
        } else {
          const auto& r = std::get<SshInput::Resize>(command->command);
          (void)ssh_channel_change_pty_size(st.channel, r.cols, r.rows);  // failure ignored
        }
      }
    }
    if (!took && in.senders_gone.load()) {
      // Every sender is gone and nothing more can be taken now: say goodbye. Bytes the
      // server's window has not taken yet go with their owner.
      st.say_bye();
      co_return "closed";
    }
    if (took) continue;  // the next command may be waiting too

    auto now = Clock::now();
    auto left = interval_start + interval - now;
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto woke = co_await c.wait(left, &in.wake);
    if (woke == Connection::Woke::Timeout) {
      // Nothing heard for a whole interval.
      if (++silent > c.timings().keepalive_limit) co_return "connection lost";
      (void)ssh_send_keepalive(c.session());
      interval_start = Clock::now();
    }
  }
}

base::Task<void> run_ssh_shell(std::unique_ptr<PumpState> st,
                               std::shared_ptr<detail::InputQueue> in,
                               std::shared_ptr<detail::OutputQueue> out) {
  // When this frame goes without Closed (the runtime stops), the reader still learns the end.
  struct EndGuard {
    detail::InputQueue& in;
    detail::OutputQueue& out;
    bool delivered = false;
    ~EndGuard() {
      in.queue.close();
      if (!delivered) out.queue.close();
    }
  } guard{*in, *out};
  std::string reason = co_await pump_loop(*st, *in, *out);
  log::info(kTarget, "shell ended", {{"reason", reason}});
  in->queue.close();  // refused from now on, before anyone can see Closed
  ShellEvent closed{ShellEvent::Closed{reason}};
  (void)co_await out->queue.send(std::move(closed));
  guard.delivered = true;
  st.reset();  // channel and connection close here
}

}  // namespace

base::Task<std::expected<SshShell, SshError>> open_shell(SshClient client, std::string term,
                                                         std::uint16_t cols, std::uint16_t rows) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_unique<PumpState>();
  st->connection = std::move(client.connection);
  if (!st->connection) co_return std::unexpected(SshError::ssh("the connection is closed"));
  Connection& c = *st->connection;
  st->channel = ssh_channel_new(c.session());
  if (st->channel == nullptr) co_return std::unexpected(SshError::ssh(c.error_text()));
  ssh_channel channel = st->channel;
  auto open = [channel] { return ssh_channel_open_session(channel); };
  auto opened = co_await until_done(c, open);
  if (!opened)
    co_return std::unexpected(SshError::ssh("keepalive timeout: the server stopped answering"));
  if (*opened != SSH_OK) co_return std::unexpected(SshError::ssh(c.error_text()));

  // From here on every channel message is collected for the pump.
  st->callbacks.size = sizeof(st->callbacks);
  ssh_callbacks_init(&st->callbacks);
  st->callbacks.userdata = st.get();
  st->callbacks.channel_data_function = on_data;
  st->callbacks.channel_exit_status_function = on_exit_status;
  st->callbacks.channel_close_function = on_close;
  ssh_set_channel_callbacks(channel, &st->callbacks);

  auto pty = [channel, &term, cols, rows] {
    return ssh_channel_request_pty_size(channel, term.c_str(), cols, rows);
  };
  if (auto r = co_await request(c, pty); !r) co_return std::unexpected(r.error());
  auto shell = [channel] { return ssh_channel_request_shell(channel); };
  if (auto r = co_await request(c, shell); !r) co_return std::unexpected(r.error());

  st->event = ssh_event_new();
  if (st->event == nullptr || ssh_event_add_session(st->event, c.session()) != SSH_OK)
    co_return std::unexpected(SshError::ssh("cannot watch the connection"));
  auto in = std::make_shared<detail::InputQueue>(ex);
  auto out = std::make_shared<detail::OutputQueue>(ex);
  auto pump = run_ssh_shell(std::move(st), in, out);
  auto handle = base::spawn(ex, std::move(pump));
  co_return ShellFactory::make(std::move(in), std::move(out), std::move(handle));
}

}  // namespace qfh::ssh
