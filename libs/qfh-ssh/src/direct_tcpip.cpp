// Forwarded TCP streams over an SSH connection ("direct-tcpip" channels). No callback takes
// channel data into memory here: the library keeps what arrived in its channel buffer, and
// the window only grows as the reader takes bytes, so a sender that outruns the reader waits.
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable by clients too

#include <algorithm>
#include <mutex>

#include "connection.hpp"
#include "qfh/base/log.hpp"

namespace qfh::ssh {

namespace asio = boost::asio;
using base::Clock;
using transport::IoError;

namespace {

constexpr const char* kTarget = "qfh_ssh";
// The most handed to the library in one write call, so that the lock is short.
constexpr std::size_t kWriteChunk = 32 * 1024;

class DirectStream final : public transport::ByteStream {
 public:
  DirectStream(std::shared_ptr<Connection> c, ssh_channel channel)
      : connection_(std::move(c)),
        channel_(channel),
        read_wake_(connection_->executor()),
        write_wake_(connection_->executor()),
        interval_start_(Clock::now()) {}

  ~DirectStream() override {
    std::lock_guard lock(mu_);
    // The channel first, then the connection with its goodbye.
    if (channel_ != nullptr) {
      (void)ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (connection_->alive()) {
      ssh_session_set_disconnect_message(connection_->session(), "bye");
      ssh_disconnect(connection_->session());
    }
  }

  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto e = failed_locked()) co_return std::unexpected(*e);
        note_heard_locked();
        const auto want =
            static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 1u << 20));
        int n = ssh_channel_read_nonblocking(channel_, buffer.data(), want, 0);
        // Reading may have taken window adjustments meant for a waiting writer.
        write_wake_.notify_one();
        if (n > 0) co_return static_cast<std::size_t>(n);
        if (n == SSH_EOF) co_return std::size_t{0};
        if (n == SSH_ERROR && connection_->alive() && !ssh_channel_is_closed(channel_))
          co_return std::unexpected(IoError::other(connection_->error_text()));
        if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
          co_return std::size_t{0};
        if (!connection_->alive()) co_return std::unexpected(lost_locked());
      }
      if (auto e = co_await idle_wait(read_wake_)) co_return std::unexpected(*e);
    }
  }

  Task<std::expected<std::size_t, IoError>> write_some(base::ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto e = failed_locked()) co_return std::unexpected(*e);
        if (ssh_channel_is_closed(channel_))
          co_return std::unexpected(IoError::other("the forwarded channel is closed"));
        note_heard_locked();
        const auto len = static_cast<std::uint32_t>(std::min(data.size(), kWriteChunk));
        int n = ssh_channel_write(channel_, data.data(), len);
        read_wake_.notify_one();
        if (n == SSH_ERROR) {
          if (!connection_->alive()) co_return std::unexpected(lost_locked());
          co_return std::unexpected(IoError::other(connection_->error_text()));
        }
        if (n > 0) co_return static_cast<std::size_t>(n);
      }
      // The window is full: wait for the server to open it.
      if (auto e = co_await idle_wait(write_wake_)) co_return std::unexpected(*e);
    }
  }

  Task<std::expected<void, IoError>> flush() override {
    // Written bytes leave with the library's own flushing while either side polls.
    co_return std::expected<void, IoError>{};
  }

  Task<std::expected<void, IoError>> shutdown() override {
    std::lock_guard lock(mu_);
    if (auto e = failed_locked()) co_return std::unexpected(*e);
    if (ssh_channel_is_closed(channel_)) co_return std::expected<void, IoError>{};
    if (ssh_channel_send_eof(channel_) == SSH_ERROR && connection_->alive() &&
        !ssh_channel_is_closed(channel_))
      co_return std::unexpected(IoError::other(connection_->error_text()));
    read_wake_.notify_one();
    co_return std::expected<void, IoError>{};
  }

 private:
  std::optional<IoError> failed_locked() const {
    if (dead_) return IoError::other("keepalive timeout: the server stopped answering");
    return std::nullopt;
  }
  IoError lost_locked() {
    dead_ = true;
    return IoError::other("connection lost");
  }
  // Whether the server spoke since the last look; if so, its silence starts anew.
  bool note_heard_locked() {
    if (!connection_->heard_since(heard_mark_)) return false;
    silent_ = 0;
    interval_start_ = Clock::now();
    return true;
  }

  // Waits for the socket, the other side's wake-up or the end of the keepalive interval;
  // a whole interval without a word from the server sends a keepalive, and one silent
  // interval more than the limit ends the connection.
  Task<std::optional<IoError>> idle_wait(base::Notify& wake) {
    Clock::duration left{};
    {
      std::lock_guard lock(mu_);
      left = std::max(Clock::duration::zero(),
                      interval_start_ + connection_->timings().keepalive_interval - Clock::now());
    }
    auto woke = co_await connection_->wait(left, &wake);
    std::lock_guard lock(mu_);
    if (woke != Connection::Woke::Timeout) co_return std::nullopt;
    if (note_heard_locked()) co_return std::nullopt;
    const auto now = Clock::now();
    if (now < interval_start_ + connection_->timings().keepalive_interval)
      co_return std::nullopt;  // the other side already counted this interval
    if (++silent_ > connection_->timings().keepalive_limit) {
      dead_ = true;
      log::info(kTarget, "forwarded stream lost its connection", {{"reason", "keepalive timeout"}});
      // The connection is unusable from here on; waiters on the other side learn it now.
      read_wake_.notify_one();
      write_wake_.notify_one();
      co_return failed_locked();
    }
    (void)ssh_send_keepalive(connection_->session());
    interval_start_ = now;
    co_return std::nullopt;
  }

  std::shared_ptr<Connection> connection_;
  ssh_channel channel_;
  base::Notify read_wake_;
  base::Notify write_wake_;
  std::mutex mu_;  // every library call, each for that call only
  bool dead_ = false;
  unsigned silent_ = 0;
  Clock::time_point interval_start_;
  std::optional<std::uint64_t> heard_mark_;
};

}  // namespace

Task<std::expected<std::unique_ptr<transport::ByteStream>, SshError>> open_direct_tcpip(
    SshClient client, std::string host, std::uint16_t port) {
  const std::string target = host + ":" + std::to_string(port);
  auto connection = std::move(client.connection);
  if (!connection)
    co_return std::unexpected(SshError::not_opened(target + " (the connection is closed)"));
  Connection& c = *connection;
  ssh_channel channel = ssh_channel_new(c.session());
  if (channel == nullptr)
    co_return std::unexpected(SshError::not_opened(target + " (" + c.error_text() + ")"));
  struct ChannelGuard {
    ssh_channel& ch;
    ~ChannelGuard() {
      if (ch != nullptr) ssh_channel_free(ch);
    }
  } guard{channel};
  const auto silence = c.timings().keepalive_interval * (c.timings().keepalive_limit + 1);
  for (;;) {
    int rc = ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN)
      co_return std::unexpected(SshError::not_opened(target + " (" + c.error_text() + ")"));
    if (co_await c.wait(silence) == Connection::Woke::Timeout)
      co_return std::unexpected(
          SshError::not_opened(target + " (keepalive timeout: the server stopped answering)"));
  }
  ssh_channel opened = channel;
  channel = nullptr;
  co_return std::unique_ptr<transport::ByteStream>(
      std::make_unique<DirectStream>(std::move(connection), opened));
}

}  // namespace qfh::ssh
