#include "qfh/admission/acceptor.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/admission/rate_limiter.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::admission {

namespace {
constexpr const char* kTarget = "qfh_session::acceptor";
namespace asio = boost::asio;
using asio::ip::tcp;
using transport::SecureChannel;
using transport::TransportResult;

// Runs the handshake as a task of its own so that with_timeout can cancel it.
base::Task<TransportResult<SecureChannel>> handshake(
    std::shared_ptr<Acceptor> acceptor, std::unique_ptr<transport::ByteStream> stream) {
  co_return co_await transport::respond_handshake(std::move(stream), acceptor->identity());
}

// Polled: the flag is cleared by whoever holds the session, on any thread.
constexpr auto kBusyPoll = std::chrono::milliseconds(5);

// A session that is over for its controller may still be closing on the host (its screen
// thread joined, its end recorded) when that controller, or another, connects again at once:
// such a connection waits for the flag rather than being turned away as busy.
base::Task<std::optional<BusyGuard>> set_busy_within(std::shared_ptr<Acceptor> acceptor,
                                                     transport::DeviceId remote) {
  if (auto busy = acceptor->try_set_busy()) co_return std::move(busy);
  log::info(kTarget, "host busy; waiting for the session before to end",
            {{"remote", remote.to_hex()}});
  const auto deadline = base::Clock::now() + acceptor->timings().busy_wait;
  while (base::Clock::now() < deadline) {
    co_await base::sleep_for(kBusyPoll);
    if (auto busy = acceptor->try_set_busy()) co_return std::move(busy);
  }
  co_return std::nullopt;
}

base::Task<void> read_first_frame(SecureChannel& channel) {
  auto plain = co_await transport::read_sealed_frame(channel.opener, channel.stream);
  if (plain) (void)transport::decode_payload(*plain);  // the content is not used
}

base::Task<bool> send_sealed(SecureChannel& channel, transport::ChannelMessage message) {
  transport::ChannelPayload payload(std::move(message));
  channel.sealer.plaintext().clear();
  transport::encode_payload(payload, channel.sealer.plaintext());
  auto frame = transport::seal_frame(channel.sealer);
  if (!frame) co_return false;
  co_return (co_await transport::write_prepared_frame(channel.stream, *frame)).has_value();
}

// A busy host says why after its answer, so the controller can tell it from a refusal; a
// controller that reads only the answer is not affected.
base::Task<void> send_refusal(SecureChannel& channel, std::optional<std::string> reason) {
  // Named first: g++ 12 may destroy a temporary argument of a coroutine inside co_await twice.
  transport::ChannelMessage refusal = transport::ChannelMessage::ConsentResult{std::nullopt};
  auto answering = send_sealed(channel, std::move(refusal));
  if (!co_await std::move(answering)) co_return;
  if (reason) {
    transport::ChannelMessage why = transport::ChannelMessage::Bye{std::move(*reason)};
    auto saying = send_sealed(channel, std::move(why));
    if (!co_await std::move(saying)) co_return;
  }
  // A FIN after the refusal, so that the controller reads it before the close.
  (void)co_await channel.stream.stream().shutdown();
}

// Steps 1 to 6 of every accepted connection; never waits.
void admit_direct(tcp::socket socket, const std::shared_ptr<Acceptor>& acceptor,
                  RateLimiter<IpAddress>& limiter) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    log::warn(kTarget, "accept failed", {{"e", ec.message()}});
    return;
  }
  const auto key = fold_address(remote.address());
  const auto peer = origin_text(remote);
  if (acceptor->limits().max_attempts_per_address != 0 && !limiter.check(key, base::Clock::now())) {
    log::warn(kTarget, "too many connection attempts from this address; dropping",
              {log::Field::plain("peer", peer)});
    return;
  }
  auto permit = acceptor->pending_permits()->try_acquire();
  if (!permit) {
    log::warn(kTarget, "too many pending handshakes; dropping connection",
              {log::Field::plain("peer", peer)});
    return;
  }
  auto slot =
      acceptor->pending_by_address()->try_take(key, acceptor->limits().max_pending_per_address);
  if (!slot) {
    log::warn(kTarget, "too many pending handshakes from this address; dropping",
              {log::Field::plain("peer", peer)});
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);  // a failure is ignored
  auto ex = socket.get_executor();
  auto stream = transport::make_tcp_stream(std::move(socket));
  std::optional<Endpoint> origin = remote;
  base::spawn(ex, serve_incoming_connection(acceptor, std::move(stream), origin, std::move(*permit),
                                            std::move(slot), std::nullopt));
}

base::Task<void> accept_all(tcp::acceptor& listener, std::shared_ptr<Acceptor> acceptor) {
  RateLimiter<IpAddress> limiter(acceptor->timings().rate_window, kMaxTrackedAddresses,
                                 acceptor->limits().max_attempts_per_address);
  for (;;) {
    auto [ec, socket] = co_await base::accept_socket(listener);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log::warn(kTarget, "accept failed", {{"e", ec.message()}});
      co_await base::sleep_for(acceptor->timings().accept_error_pause);
      continue;
    }
    admit_direct(std::move(socket), acceptor, limiter);
  }
}
}  // namespace

IpAddress fold_address(const IpAddress& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // One client commonly holds a whole /64: count it as one address.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes);
}

std::string origin_text(const std::optional<Endpoint>& origin) {
  if (!origin) return "via relay";
  const auto& a = origin->address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(origin->port());
  return a.to_string() + ":" + std::to_string(origin->port());
}

PendingSlot& PendingSlot::operator=(PendingSlot&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    address_ = o.address_;
  }
  return *this;
}

void PendingSlot::release() {
  if (table_) {
    table_->release(address_);
    table_.reset();
  }
}

std::optional<PendingSlot> PendingHandshakes::try_take(const IpAddress& address,
                                                       std::size_t limit) {
  std::lock_guard lock(mutex_);
  auto& count = table_[address];
  if (count >= std::max<std::size_t>(limit, 1)) {
    if (count == 0) table_.erase(address);
    return std::nullopt;
  }
  ++count;
  return PendingSlot(shared_from_this(), address);
}

void PendingHandshakes::release(const IpAddress& address) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(address);
  if (it == table_.end()) return;
  if (--it->second == 0) table_.erase(it);
}

std::size_t PendingHandshakes::count(const IpAddress& address) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(address);
  return it == table_.end() ? 0 : it->second;
}

std::size_t PendingHandshakes::addresses() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

BusyGuard& BusyGuard::operator=(BusyGuard&& o) noexcept {
  if (this != &o) {
    release();
    flag_ = std::move(o.flag_);
  }
  return *this;
}

Acceptor::Acceptor(transport::Identity identity, UnattendedAdmission admission, AcceptLimits limits,
                   std::shared_ptr<AdmittedQueue> admitted, AcceptTimings timings)
    : limits_(limits),
      timings_(timings),
      identity_(std::move(identity)),
      admission_(std::move(admission)),
      busy_(std::make_shared<std::atomic<bool>>(false)),
      pending_permits_(base::Permits::make(std::max<std::size_t>(limits.max_pending, 1))),
      pending_by_address_(PendingHandshakes::make()),
      admitted_(std::move(admitted)) {}

Acceptor::~Acceptor() {
  if (admitted_) admitted_->close();
}

std::shared_ptr<Acceptor> Acceptor::make(transport::Identity identity,
                                         UnattendedAdmission admission, AcceptLimits limits,
                                         std::shared_ptr<AdmittedQueue> admitted,
                                         AcceptTimings timings) {
  return std::shared_ptr<Acceptor>(new Acceptor(std::move(identity), std::move(admission), limits,
                                                std::move(admitted), timings));
}

std::optional<BusyGuard> Acceptor::try_set_busy() {
  bool expected = false;
  if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
  return BusyGuard(busy_);
}

base::Task<void> serve_incoming_connection(std::shared_ptr<Acceptor> acceptor,
                                           std::unique_ptr<transport::ByteStream> stream,
                                           std::optional<Endpoint> origin,
                                           base::Permits::Permit permit,
                                           std::optional<PendingSlot> slot,
                                           std::optional<transport::DeviceId> announced) {
  const auto origin_str = origin_text(origin);
  auto result = co_await base::with_timeout(handshake(acceptor, std::move(stream)),
                                            acceptor->limits().handshake_timeout);
  if (!result || !*result) {
    auto e = result ? result->error() : transport::TransportError::timeout();
    log::info(kTarget, "handshake failed",
              {log::Field::plain("origin", origin_str), {"e", e.display()}});
  } else {
    SecureChannel channel = std::move(**result);
    const auto remote = channel.peer;
    const auto timings = acceptor->timings();
    if (announced && *announced != remote) {
      log::warn(kTarget, "a different device than announced joined the relay",
                {log::Field::plain("origin", origin_str), {"remote", remote.to_hex()}});
      std::string why = "not the device this connection was announced for";
      co_await decline_connection(std::move(channel), origin, remote, std::move(why), timings);
    } else if (!acceptor->admits(remote)) {
      std::string why = "device not admitted";
      co_await decline_connection(std::move(channel), origin, remote, std::move(why), timings);
    } else {
      auto claiming = set_busy_within(acceptor, remote);
      auto busy = co_await std::move(claiming);
      if (!busy) {
        std::string why(kBusyWhy);
        co_await decline_connection(std::move(channel), origin, remote, std::move(why), timings);
      } else {
        AdmittedSession session{std::move(channel), origin, std::move(*busy)};
        // A closed queue drops the session here: the connection closes and busy clears.
        (void)co_await acceptor->admitted()->send(std::move(session));
      }
    }
  }
  if (slot) slot->release();
  permit.release();
}

base::Task<void> decline_connection(SecureChannel channel, std::optional<Endpoint> origin,
                                    transport::DeviceId remote, std::string why,
                                    AcceptTimings timings) {
  (void)co_await base::with_timeout(read_first_frame(channel), timings.decline_read);
  std::optional<std::string> reason;
  if (why == kBusyWhy) reason = why;
  auto refusing = send_refusal(channel, std::move(reason));
  (void)co_await base::with_timeout(std::move(refusing), timings.decline_send);
  log::info(kTarget, "connection declined",
            {log::Field::plain("origin", origin_text(origin)),
             {"remote", remote.to_hex()},
             {"why", why}});
}

base::Task<void> accept_direct_loop(tcp::acceptor listener, std::shared_ptr<Acceptor> acceptor,
                                    std::shared_ptr<ShutdownWatch> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // A stop set before this loop first ran still ends it.
  co_await (rendezvous::wait_for_stop(shutdown) || accept_all(listener, acceptor));
  boost::system::error_code ec;
  listener.close(ec);
}

}  // namespace qfh::admission
