// Host admission: the acceptors' shared state, the per-connection responder handshake with its
// admission checks and polite decline, and the direct TCP accept loop with its limits.
//
//   auto admitted = std::make_shared<base::BoundedQueue<AdmittedSession>>(ex, 1);
//   auto acceptor = Acceptor::make(identity, admit_all, AcceptLimits{}, admitted);
//   base::spawn(ex, accept_direct_loop(std::move(listener), acceptor, shutdown));
//   auto session = co_await admitted->receive();   // keep it until the hosted session ends
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::admission {

using namespace std::chrono_literals;
using IpAddress = boost::asio::ip::address;
using Endpoint = boost::asio::ip::tcp::endpoint;

struct AcceptLimits {
  base::Clock::duration handshake_timeout = 10s;
  std::size_t max_pending = 16;                // handshakes in flight over all sources
  std::size_t max_pending_per_address = 4;     // direct ones per remote IP; 0 acts as 1
  std::uint32_t max_attempts_per_address = 5;  // per rate window; 0 switches the limit off
};

// The fixed periods of admission; tests shorten them.
struct AcceptTimings {
  base::Clock::duration decline_read = 2s;  // waiting for the declined controller's first frame
  base::Clock::duration decline_send = 2s;  // sending the refusal
  base::Clock::duration busy_wait = 3s;     // for a session still closing, before "busy" declines
  base::Clock::duration rate_window = 60s;  // both accept loops' rate windows
  base::Clock::duration accept_error_pause = 50ms;  // after a listener error, so EMFILE cannot spin
};

inline constexpr std::size_t kMaxTrackedAddresses = 4096;

// Admit or refuse a controller device; may be called from several tasks at once.
using UnattendedAdmission = std::function<bool(const transport::DeviceId&)>;

// The hosting run's shutdown watch: any change of its value ends the direct accept loop.
using ShutdownWatch = base::Watch<bool>;

// The key of an address in the per-address limits: IPv4 as it is, IPv4-mapped IPv6 as the
// IPv4 address it carries, other IPv6 by its /64 (the last 64 bits zeroed, no scope).
IpAddress fold_address(const IpAddress& address);
// "via relay" for none, "1.2.3.4:5" or "[::1]:5".
std::string origin_text(const std::optional<Endpoint>& origin);

class PendingHandshakes;

// One counted direct connection in the per-address table; dropping it gives the count back.
class PendingSlot {
 public:
  PendingSlot(PendingSlot&& o) noexcept : table_(std::move(o.table_)), address_(o.address_) {}
  PendingSlot& operator=(PendingSlot&& o) noexcept;
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { release(); }
  void release();

 private:
  friend class PendingHandshakes;
  PendingSlot(std::shared_ptr<PendingHandshakes> t, IpAddress a)
      : table_(std::move(t)), address_(a) {}
  std::shared_ptr<PendingHandshakes> table_;
  IpAddress address_;
};

// Remote IP address -> direct connections from it still in flight; entries at 0 are removed.
class PendingHandshakes : public std::enable_shared_from_this<PendingHandshakes> {
 public:
  static std::shared_ptr<PendingHandshakes> make() {
    return std::shared_ptr<PendingHandshakes>(new PendingHandshakes());
  }
  // A slot when the address has fewer than max(limit, 1) in flight.
  std::optional<PendingSlot> try_take(const IpAddress& address, std::size_t limit);
  void release(const IpAddress& address);
  std::size_t count(const IpAddress& address) const;
  std::size_t addresses() const;

 private:
  PendingHandshakes() = default;
  mutable std::mutex mutex_;
  std::unordered_map<IpAddress, std::size_t> table_;
};

// Keeps the busy flag set; dropping it clears the flag.
class BusyGuard {
 public:
  BusyGuard() = default;  // holds nothing
  explicit BusyGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  BusyGuard(BusyGuard&& o) noexcept : flag_(std::move(o.flag_)) {}
  BusyGuard& operator=(BusyGuard&& o) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { release(); }
  void release() {
    if (flag_) {
      flag_->store(false);
      flag_.reset();
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// An authenticated, admitted controller connection. No origin: it came through the relay.
struct AdmittedSession {
  transport::SecureChannel channel;
  std::optional<Endpoint> origin;
  BusyGuard busy;
};

using AdmittedQueue = base::BoundedQueue<AdmittedSession>;

// The shared state of one hosting run, held by both loops and every connection task.
class Acceptor {
 public:
  static std::shared_ptr<Acceptor> make(transport::Identity identity, UnattendedAdmission admission,
                                        AcceptLimits limits,
                                        std::shared_ptr<AdmittedQueue> admitted,
                                        AcceptTimings timings = {});
  // The last holder gone (both loops and every connection task ended): the admitted queue
  // closes, which ends the hosting run's accept loop.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  const AcceptLimits& limits() const { return limits_; }
  const AcceptTimings& timings() const { return timings_; }
  const transport::Identity& identity() const { return identity_; }
  bool admits(const transport::DeviceId& device) const { return admission_ && admission_(device); }
  bool busy() const { return busy_->load(); }
  // Sets busy in one compare-and-set; nullopt when it was set already.
  std::optional<BusyGuard> try_set_busy();

  const std::shared_ptr<base::Permits>& pending_permits() const { return pending_permits_; }
  const std::shared_ptr<PendingHandshakes>& pending_by_address() const {
    return pending_by_address_;
  }
  const std::shared_ptr<AdmittedQueue>& admitted() const { return admitted_; }

 private:
  Acceptor(transport::Identity identity, UnattendedAdmission admission, AcceptLimits limits,
           std::shared_ptr<AdmittedQueue> admitted, AcceptTimings timings);
  AcceptLimits limits_;
  AcceptTimings timings_;
  transport::Identity identity_;
  UnattendedAdmission admission_;
  std::shared_ptr<std::atomic<bool>> busy_;
  std::shared_ptr<base::Permits> pending_permits_;
  std::shared_ptr<PendingHandshakes> pending_by_address_;
  std::shared_ptr<AdmittedQueue> admitted_;
};

// One connection: the responder handshake within the deadline, the announced-device check,
// the admission predicate and the busy flag (waited on for up to busy_wait: the session before
// may still be closing); then hand-over or decline. Reports only by log.
base::Task<void> serve_incoming_connection(std::shared_ptr<Acceptor> acceptor,
                                           std::unique_ptr<transport::ByteStream> stream,
                                           std::optional<Endpoint> origin,
                                           base::Permits::Permit permit,
                                           std::optional<PendingSlot> slot,
                                           std::optional<transport::DeviceId> announced);

// Why a controller is declined while another session is hosted.
inline constexpr std::string_view kBusyWhy = "host is busy with another session";

// Reads the controller's first frame (bounded), answers a ConsentResult granting nothing
// (bounded; a busy host adds a Bye with kBusyWhy), logs "connection declined" and closes the
// channel.
base::Task<void> decline_connection(transport::SecureChannel channel,
                                    std::optional<Endpoint> origin, transport::DeviceId remote,
                                    std::string why, AcceptTimings timings);

// The host's TCP front door; runs until the shutdown watch changes.
base::Task<void> accept_direct_loop(boost::asio::ip::tcp::acceptor listener,
                                    std::shared_ptr<Acceptor> acceptor,
                                    std::shared_ptr<ShutdownWatch> shutdown);

}  // namespace qfh::admission
