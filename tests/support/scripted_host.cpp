#include "scripted_host.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qfh::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

ScriptedHost::ScriptedHost(transport::Identity identity, ScriptedHostOptions options,
                           HostScript script)
    : identity_(std::move(identity)), options_(std::move(options)), script_(std::move(script)) {
  const tcp::endpoint ep(asio::ip::make_address(options_.address), options_.port);
  acceptor_ = std::make_unique<tcp::acceptor>(io_);
  acceptor_->open(ep.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(ep);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedHost::~ScriptedHost() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  held_.clear();
  silent_.clear();
  acceptor_.reset();
}

transport::wire::SocketAddress ScriptedHost::address() const {
  return {asio::ip::make_address(options_.address), port_};
}

bool ScriptedHost::wait_for(const std::function<bool()>& pred,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, pred);
}

void ScriptedHost::changed() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void ScriptedHost::serve_stream(std::unique_ptr<transport::ByteStream> stream) {
  asio::co_spawn(io_, serve(std::move(stream)), asio::detached);
}

base::Task<void> ScriptedHost::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++accepted_;
    changed();
    switch (options_.mode) {
      case ScriptedHostMode::CloseAtOnce: {
        boost::system::error_code ignored;
        socket.close(ignored);
        break;
      }
      case ScriptedHostMode::NeverAnswer:
        silent_.push_back(std::move(socket));
        break;
      case ScriptedHostMode::Serve:
        asio::co_spawn(io_, serve(transport::PathStream::tcp(std::move(socket))), asio::detached);
        break;
    }
  }
}

base::Task<void> ScriptedHost::serve(std::unique_ptr<transport::ByteStream> stream) {
  if (options_.handshake_delay.count() > 0) co_await base::sleep_for(options_.handshake_delay);
  auto channel = co_await transport::respond_handshake(std::move(stream), identity_);
  if (!channel) co_return;
  ++handshakes_;
  changed();
  if (!script_) {
    held_.push_back(std::move(*channel));
    co_return;
  }
  auto run = script_(std::move(*channel));
  co_await std::move(run);
  ++scripts_done_;
  changed();
}

}  // namespace qfh::testing
