#include "qfh/admission/relayed.hpp"

#include "qfh/base/log.hpp"
#include "qfh/admission/rate_limiter.hpp"

namespace qfh::admission {

namespace {
constexpr const char* kTarget = "qfh_session::relayed";

struct CloseOnExit {
  std::shared_ptr<RelayEventQueue> queue;
  ~CloseOnExit() { queue->close(); }
};

// The registration's end, however it comes, closes the queue and so ends the loop.
base::Task<void> registration(std::shared_ptr<RelayLink> relay,
                              std::shared_ptr<RelayEventQueue> events,
                              std::shared_ptr<ShutdownWatch> shutdown) {
  CloseOnExit close{events};
  co_await relay->run_registration(events, shutdown);
}

class RealRelayLink final : public RelayLink {
 public:
  RealRelayLink(transport::RelayConfig config, transport::Identity identity,
                std::vector<transport::wire::SocketAddress> addresses,
                rendezvous::RelayTimings timings)
      : config_(std::move(config)),
        identity_(std::move(identity)),
        addresses_(std::move(addresses)),
        timings_(std::move(timings)) {}

  base::Task<void> run_registration(std::shared_ptr<RelayEventQueue> events,
                                    std::shared_ptr<ShutdownWatch> shutdown) override {
    co_await rendezvous::run_relay_registration(config_, identity_, addresses_, std::move(events),
                                                std::move(shutdown), timings_);
  }

  base::Task<std::expected<std::unique_ptr<transport::ByteStream>, std::string>> join(
      RelayJoinToken token) override {
    auto stream = co_await rendezvous::connect_relay(config_, timings_);
    if (!stream) co_return std::unexpected(stream.error().display());
    auto joined = co_await rendezvous::send_join_token(std::move(*stream), token);
    if (!joined) co_return std::unexpected(joined.error().display());
    std::unique_ptr<transport::ByteStream> path = transport::PathStream::tunnel(std::move(*joined));
    co_return path;
  }

 private:
  transport::RelayConfig config_;
  transport::Identity identity_;
  std::vector<transport::wire::SocketAddress> addresses_;
  rendezvous::RelayTimings timings_;
};

struct StopOnExit {
  base::TaskHandle task;
  ~StopOnExit() { task.stop(); }
};
}  // namespace

std::shared_ptr<RelayLink> make_relay_link(transport::RelayConfig config,
                                           transport::Identity identity,
                                           std::vector<transport::wire::SocketAddress> addresses,
                                           rendezvous::RelayTimings timings) {
  return std::make_shared<RealRelayLink>(std::move(config), std::move(identity),
                                         std::move(addresses), std::move(timings));
}

base::Task<void> accept_relayed_request(std::shared_ptr<RelayLink> relay,
                                        std::shared_ptr<Acceptor> acceptor, RelayJoinToken token,
                                        transport::DeviceId device,
                                        base::Permits::Permit join_permit) {
  auto stream = co_await relay->join(token);
  if (!stream) {
    log::warn(kTarget, "could not join the relay", {{"e", stream.error()}});
    co_return;
  }
  auto permit = acceptor->pending_permits()->try_acquire();
  if (!permit) {
    log::warn("qfh_session::acceptor", "too many pending handshakes; dropping relayed connection");
    co_return;
  }
  std::optional<Endpoint> origin;
  std::optional<transport::DeviceId> announced = device;
  base::spawn(co_await base::asio::this_coro::executor,
              serve_incoming_connection(acceptor, std::move(*stream), origin, std::move(*permit),
                                        std::nullopt, announced));
  join_permit.release();
}

base::Task<void> accept_relayed_loop(std::shared_ptr<RelayLink> relay,
                                     std::shared_ptr<Acceptor> acceptor,
                                     UnattendedAdmission admission,
                                     std::shared_ptr<base::Watch<RelayStatus>> status,
                                     std::shared_ptr<ShutdownWatch> shutdown) {
  auto ex = co_await base::asio::this_coro::executor;
  auto events = std::make_shared<RelayEventQueue>(ex, kRelayEventQueueLen);
  RateLimiter<transport::DeviceId> limiter(acceptor->timings().rate_window, kRelayTrackedDevices,
                                           kRelayRequestsPerDevice);
  auto joins = base::Permits::make(kRelayJoinsInFlight);
  // Should this loop itself be stopped, the registration goes with it.
  StopOnExit reg{base::spawn(ex, registration(relay, events, shutdown))};

  while (auto event = co_await events->receive()) {
    if (auto* r = std::get_if<RelayEvent::Registered>(&event->value)) {
      status->set(RelayStatus{RelayStatus::Online{r->nook_id}});
    } else if (auto* l = std::get_if<RelayEvent::Lost>(&event->value)) {
      log::warn(kTarget, "relay connection lost; retrying", {{"reason", l->reason}});
      status->set(RelayStatus{RelayStatus::Offline{l->reason}});
    } else if (auto* j = std::get_if<RelayEvent::Join>(&event->value)) {
      const auto controller = j->device.to_hex();
      if (!admission || !admission(j->device)) {
        log::info(kTarget, "relayed request from a device that is not admitted; ignored",
                  {{"controller", controller}});
        continue;
      }
      if (!limiter.check(j->device, base::Clock::now())) {
        log::warn(kTarget, "too many relayed requests from this device; ignored",
                  {{"controller", controller}});
        continue;
      }
      auto permit = joins->try_acquire();
      if (!permit) {
        log::warn(kTarget, "too many relay joins in progress; request ignored");
        continue;
      }
      base::spawn(ex,
                  accept_relayed_request(relay, acceptor, j->token, j->device, std::move(*permit)));
    }
  }
}

}  // namespace qfh::admission
