#include "relayed_host.hpp"

namespace qfh::testing {

namespace asio = boost::asio;

RelayedHost::RelayedHost(transport::RelayConfig config, transport::Identity registered_as,
                         std::vector<transport::wire::SocketAddress> addresses, ScriptedHost& host)
    : config_(std::move(config)), identity_(std::move(registered_as)), host_(host) {
  events_ = std::make_shared<rendezvous::RelayEventQueue>(io_.get_executor(),
                                                          rendezvous::kRelayEventQueueLen);
  stop_ = std::make_shared<rendezvous::RelayShutdownWatch>(io_.get_executor(), false);
  rendezvous::RelayTimings timings;
  timings.backoff_base = std::chrono::milliseconds(50);
  timings.backoff_cap = std::chrono::milliseconds(200);
  asio::co_spawn(io_,
                 rendezvous::run_relay_registration(config_, identity_, std::move(addresses),
                                                    events_, stop_, timings),
                 asio::detached);
  asio::co_spawn(io_, take_events(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

RelayedHost::~RelayedHost() {
  stop_->set(true);
  events_->close();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint32_t> RelayedHost::wait_registered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return nook_id_.has_value(); });
  return nook_id_;
}

std::size_t RelayedHost::joins() const {
  std::lock_guard lock(mutex_);
  return joins_;
}

base::Task<void> RelayedHost::take_events() {
  while (auto event = co_await events_->receive()) {
    if (auto* registered = std::get_if<rendezvous::RelayEvent::Registered>(&event->value)) {
      {
        std::lock_guard lock(mutex_);
        nook_id_ = registered->nook_id;
      }
      changed_.notify_all();
    } else if (auto* joined = std::get_if<rendezvous::RelayEvent::Join>(&event->value)) {
      {
        std::lock_guard lock(mutex_);
        ++joins_;
      }
      changed_.notify_all();
      // On the host's thread, so that the route's sockets belong to the host that keeps them.
      asio::co_spawn(host_.executor(), join(config_, joined->token, host_), asio::detached);
    }
  }
}

base::Task<void> RelayedHost::join(transport::RelayConfig config, rendezvous::JoinToken token,
                                   ScriptedHost& host) {
  auto route = co_await rendezvous::connect_relay(std::move(config));
  if (!route) co_return;
  auto sent = co_await rendezvous::send_join_token(std::move(*route), token);
  if (!sent) co_return;
  host.serve_stream(transport::PathStream::tunnel(std::move(*sent)));
}

}  // namespace qfh::testing
