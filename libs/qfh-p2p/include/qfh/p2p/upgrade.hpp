// The two drivers that move a relayed session onto a punched peer-to-peer QUIC path.
//
// Host: the session engine starts one driver per session with its P2pContext, a clone of the
// outbound queue, the receiving end of a 2-place answer queue and keep_standby:
//
//   auto answers = std::make_shared<base::BoundedQueue<ChannelMessage>>(ex, kAnswerQueueLen);
//   auto task = base::spawn(ex, p2p_upgrade_host(std::move(context), outbound, answers, keep));
//
// Controller: the session loop starts one driver per P2pOffer; the drivers share the session's
// PathMoverSlot and reach the app only through ControllerP2pHooks.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/p2p/quic.hpp"
#include "qfh/transport/handover.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::session {

using namespace std::chrono_literals;

using MessageQueue = base::BoundedQueue<transport::ChannelMessage>;
inline constexpr std::size_t kAnswerQueueLen = 2;

// The pacing of the host's attempts; tests shorten them.
struct UpgradeTimings {
  unsigned attempts = 3;
  base::Clock::duration before_attempt_1 = 20s;  // after attempt 0 ended
  base::Clock::duration before_attempt_2 = 60s;  // after attempt 1 ended
  base::Clock::duration answer_wait = 15s;       // from the moment the offer was queued
  p2p::P2pTimings path;                          // gathering, checks and QUIC
};

// What a relayed session brings to the host driver: the STUN servers, the channel's mover
// (from spawn_handover) and the timings.
struct P2pContext {
  std::vector<boost::asio::ip::udp::endpoint> stun_servers;
  transport::ArrivalSenders mover;
  UpgradeTimings timings;
};

// Up to three attempts, each: gather, offer, wait for the answer, connect, move. Ends silently
// when either queue is closed.
base::Task<void> p2p_upgrade_host(P2pContext context, std::shared_ptr<MessageQueue> outbound,
                                  std::shared_ptr<MessageQueue> answers, bool keep_standby);

// The controller session's mover, shared by the session and its drivers. The lock is held
// only to take or put back. It also counts the drivers alive, so that a host flooding offers
// cannot pile them up.
class PathMoverSlot {
 public:
  static constexpr std::size_t kLiveDriverLimit = 2;

  PathMoverSlot() = default;
  explicit PathMoverSlot(transport::ArrivalSenders mover) : mover_(std::move(mover)) {}
  PathMoverSlot(const PathMoverSlot&) = delete;
  PathMoverSlot& operator=(const PathMoverSlot&) = delete;

  std::optional<transport::ArrivalSenders> take();
  void put_back(transport::ArrivalSenders mover);
  void clear();  // drops the mover: the channel gives up its move
  bool holds() const;

  // A driver's place among the live ones; none when two live already.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class PathMoverSlot;
    explicit Ticket(PathMoverSlot* slot) : slot_(slot) {}
    PathMoverSlot* slot_;
  };
  std::optional<Ticket> enter();
  std::size_t live_drivers() const;

 private:
  mutable std::mutex mutex_;
  std::optional<transport::ArrivalSenders> mover_;
  std::size_t live_ = 0;
};

// How the controller driver reaches its session and the app.
class ControllerP2pHooks {
 public:
  virtual ~ControllerP2pHooks() = default;
  // One message to this session's host; the error text when it could not go.
  virtual base::Task<std::expected<void, std::string>> send_to_host(
      transport::ChannelMessage message) = 0;
  // One line of the activity log.
  virtual void record_activity(std::string text) = 0;
  // The path event to the front-end ("p2p").
  virtual void emit_path(std::string payload) = 0;
  virtual std::vector<boost::asio::ip::udp::endpoint> stun_servers() = 0;
};

// The answer that declines: no candidates, zero check id and digest.
transport::msg::P2pAnswer empty_p2p_answer();

// One pass for one offer: take the mover, answer, connect, move; a failure puts the mover back.
// `slot` must outlive the driver (the shared pointer keeps it).
base::Task<void> p2p_upgrade_controller(std::shared_ptr<ControllerP2pHooks> hooks,
                                        transport::msg::P2pOffer offer,
                                        std::shared_ptr<PathMoverSlot> slot, bool keep_standby,
                                        p2p::P2pTimings timings = {});

// "a:1, b:2": each address in its display form.
std::string join_addresses(const std::vector<transport::wire::SocketAddress>& addresses);

}  // namespace qfh::session
