#include "qfh/p2p/upgrade.hpp"

#include <variant>

#include "qfh/base/log.hpp"
#include "qfh/p2p/checks.hpp"
#include "qfh/p2p/attempt.hpp"
#include "qfh/transport/channel.hpp"

namespace qfh::session {

namespace {

using base::Task;
using p2p::P2pError;
using transport::ChannelMessage;
using transport::msg::P2pAnswer;
using transport::msg::P2pOffer;

constexpr const char* kTarget = "qfh_session::p2p";

// Hands the won stream to the channel: the writer switches at its next send, the reader at
// the peer's move marker. A session that has ended meanwhile has no receivers and drops it.
void move_channel(transport::ArrivalSenders& mover, std::unique_ptr<p2p::QuicStream> stream,
                  bool keep_standby) {
  std::unique_ptr<transport::ByteStream> path = transport::PathStream::boxed(std::move(stream));
  transport::deliver_new_path(mover, transport::FramedStream(std::move(path)), keep_standby);
}

// ---- host ----

struct Moved {
  std::string remote;
};
struct Declined {};
struct SessionGone {};
using AttemptEnd = std::variant<Moved, Declined, SessionGone, P2pError>;

struct HostAttempt {
  const P2pContext& context;
  MessageQueue& outbound;
  MessageQueue& answers;
  bool keep_standby;

  Task<AttemptEnd> run(transport::ArrivalSenders& mover) {
    const auto& t = context.timings;
    auto stun = context.stun_servers;
    auto gathered = co_await p2p::gather_candidates(std::move(stun), t.path);
    if (!gathered) co_return gathered.error();
    if (gathered->candidates.empty()) co_return P2pError::no_pair_answered();

    // An answer still waiting belongs to an earlier attempt whose check id and certificate
    // are gone: taken now, it would only spoil this attempt.
    while (auto stale = answers.try_receive())
      log::debug(kTarget, "stale peer-to-peer answer dropped", {{"index", stale->index()}});

    ChannelMessage offer =
        P2pOffer{gathered->candidates, gathered->check_id, gathered->certificate.digest};
    if (!co_await outbound.send(std::move(offer))) co_return SessionGone{};

    // The wait starts now that the offer is queued.
    auto receive = answers.receive();
    auto got = co_await base::with_timeout(std::move(receive), t.answer_wait);
    if (!got) co_return P2pError::peer_timeout();
    if (!*got) co_return SessionGone{};
    const auto* answer = std::get_if<P2pAnswer>(&(**got).value);
    if (!answer || answer->candidates.empty()) co_return Declined{};

    auto peer = p2p::PeerMessage::from(*answer);
    auto stream = co_await p2p::connect_over_sockets(std::move(*gathered), std::move(peer),
                                                     transport::Role::Host, t.path);
    if (!stream) co_return stream.error();
    const auto remote = p2p::to_socket_address((*stream)->remote_endpoint()).display();
    move_channel(mover, std::move(*stream), keep_standby);
    // Its result does not matter: the move stands either way.
    ChannelMessage keepalive = transport::msg::Keepalive{};
    co_await outbound.send(std::move(keepalive));
    co_return Moved{remote};
  }
};

// ---- controller ----

struct ControllerPass {
  ControllerP2pHooks& hooks;
  PathMoverSlot& slot;
  bool keep_standby;
  const p2p::P2pTimings& timings;

  Task<void> decline() {
    ChannelMessage empty = empty_p2p_answer();
    co_await hooks.send_to_host(std::move(empty));
  }

  Task<void> no_usable_address(transport::ArrivalSenders mover) {
    hooks.record_activity(
        "No peer-to-peer path: no usable address on one side; staying on the relay");
    slot.put_back(std::move(mover));
    co_await decline();
  }

  Task<void> run(P2pOffer offer) {
    auto taken = slot.take();
    if (!taken) {
      co_await decline();
      co_return;
    }
    auto mover = std::move(*taken);
    auto stun = hooks.stun_servers();
    if (offer.candidates.empty()) {
      co_await no_usable_address(std::move(mover));
      co_return;
    }
    auto gathered = co_await p2p::gather_candidates(std::move(stun), timings);
    if (!gathered) {
      hooks.record_activity("No peer-to-peer path (" + gathered.error().display() +
                            "); staying on the relay");
      slot.put_back(std::move(mover));
      co_await decline();
      co_return;
    }
    if (gathered->candidates.empty()) {
      co_await no_usable_address(std::move(mover));
      co_return;
    }
    const std::string both = "host " + join_addresses(offer.candidates) + "; this device " +
                             join_addresses(gathered->candidates);
    ChannelMessage answer =
        P2pAnswer{gathered->candidates, gathered->check_id, gathered->certificate.digest};
    // A failed send has ended the client session already; the mover goes with it.
    if (!co_await hooks.send_to_host(std::move(answer))) co_return;

    auto peer = p2p::PeerMessage::from(offer);
    auto stream = co_await p2p::connect_over_sockets(std::move(*gathered), std::move(peer),
                                                     transport::Role::Controller, timings);
    if (!stream) {
      hooks.record_activity("No peer-to-peer path yet (" + stream.error().display() + "; " + both +
                            "); staying on the relay, the host tries again");
      slot.put_back(std::move(mover));
      co_return;
    }
    const auto remote = p2p::to_socket_address((*stream)->remote_endpoint()).display();
    move_channel(mover, std::move(*stream), keep_standby);
    ChannelMessage keepalive = transport::msg::Keepalive{};
    if (!co_await hooks.send_to_host(std::move(keepalive))) co_return;
    hooks.record_activity("Session moved to a direct peer-to-peer path (" + remote + "); " +
                          (keep_standby ? "the relay stays on standby" : "the relay is released"));
    hooks.emit_path("p2p");
  }
};

}  // namespace

// ---- PathMoverSlot ----

std::optional<transport::ArrivalSenders> PathMoverSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(mover_, std::nullopt);
}

void PathMoverSlot::put_back(transport::ArrivalSenders mover) {
  std::lock_guard lock(mutex_);
  mover_ = std::move(mover);
}

void PathMoverSlot::clear() {
  std::optional<transport::ArrivalSenders> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(mover_, std::nullopt);
  }
}

bool PathMoverSlot::holds() const {
  std::lock_guard lock(mutex_);
  return mover_.has_value();
}

std::optional<PathMoverSlot::Ticket> PathMoverSlot::enter() {
  std::lock_guard lock(mutex_);
  if (live_ >= kLiveDriverLimit) return std::nullopt;
  ++live_;
  return Ticket(this);
}

std::size_t PathMoverSlot::live_drivers() const {
  std::lock_guard lock(mutex_);
  return live_;
}

PathMoverSlot::Ticket::~Ticket() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex_);
  --slot_->live_;
}

// ---- drivers ----

transport::msg::P2pAnswer empty_p2p_answer() { return P2pAnswer{{}, {}, {}}; }

std::string join_addresses(const std::vector<transport::wire::SocketAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.display();
  }
  return out;
}

Task<void> p2p_upgrade_host(P2pContext context, std::shared_ptr<MessageQueue> outbound,
                            std::shared_ptr<MessageQueue> answers, bool keep_standby) {
  std::optional<transport::ArrivalSenders> slot(std::move(context.mover));
  const auto& t = context.timings;
  HostAttempt attempt{context, *outbound, *answers, keep_standby};
  for (unsigned n = 0; n < t.attempts; ++n) {
    if (n > 0) co_await base::sleep_for(n == 1 ? t.before_attempt_1 : t.before_attempt_2);
    if (!slot) co_return;
    auto mover = std::move(*slot);
    slot.reset();
    auto end = co_await attempt.run(mover);
    if (auto* moved = std::get_if<Moved>(&end)) {
      log::info(kTarget, "session moved to a peer-to-peer path",
                {log::Field::plain("remote", moved->remote),
                 {"keep_standby", keep_standby},
                 {"attempt", n}});
      co_return;
    }
    if (std::holds_alternative<Declined>(end)) {
      log::info(kTarget, "peer-to-peer path declined; the session stays on the relay");
      co_return;
    }
    if (std::holds_alternative<SessionGone>(end)) co_return;
    log::info(kTarget, "no peer-to-peer path yet; the session stays on the relay",
              {{"e", std::get<P2pError>(end).display()}, {"attempt", n}});
    slot = std::move(mover);
  }
}

Task<void> p2p_upgrade_controller(std::shared_ptr<ControllerP2pHooks> hooks, P2pOffer offer,
                                  std::shared_ptr<PathMoverSlot> slot, bool keep_standby,
                                  p2p::P2pTimings timings) {
  auto ticket = slot->enter();
  if (!ticket) {
    log::debug(kTarget, "peer-to-peer offer dropped: two drivers are still running");
    co_return;
  }
  ControllerPass pass{*hooks, *slot, keep_standby, timings};
  co_await pass.run(std::move(offer));
}

}  // namespace qfh::session
