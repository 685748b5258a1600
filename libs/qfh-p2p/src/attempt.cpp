#include "qfh/p2p/attempt.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/rendezvous/local_addresses.hpp"
#include "udp_io.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;
using transport::wire::SocketAddress;
using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;

namespace {

bool is_loopback(const ip::address& a) {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6().is_loopback();
}

std::string candidate_list(const std::vector<SocketAddress>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i].display();
  return text + "]";
}

}  // namespace

Task<std::expected<GatheredCandidates, P2pError>> gather_candidates(
    std::vector<udp::endpoint> stun_servers, P2pTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  GatheredCandidates g;
  for (std::size_t i = 0; i < kSocketsPerAttempt; ++i) {
    udp::socket s(ex);
    boost::system::error_code ec;
    ec = base::open_socket(s, udp::v4());
    if (!ec) s.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
    if (ec) co_return std::unexpected(P2pError::socket(ec));  // the bound ones close with `g`
    g.sockets.push_back(std::move(s));
  }
  boost::system::error_code ec;
  const auto local = g.sockets[0].local_endpoint(ec);
  if (ec) co_return std::unexpected(P2pError::socket(ec));

  std::vector<udp::endpoint> found;
  if (!is_loopback(local.address())) {
    static_assert(kSocketsPerAttempt == 4);
    auto s0 = stun_binding(g.sockets[0], stun_servers, timings.stun_limit);
    auto s1 = stun_binding(g.sockets[1], stun_servers, timings.stun_limit);
    auto s2 = stun_binding(g.sockets[2], stun_servers, timings.stun_limit);
    auto s3 = stun_binding(g.sockets[3], stun_servers, timings.stun_limit);
    auto [m0, m1, m2, m3] =
        co_await (std::move(s0) && std::move(s1) && std::move(s2) && std::move(s3));
    for (const auto& m : {m0, m1, m2, m3})
      if (m) found.push_back(*m);
  }
  if (local.address().is_unspecified()) {
    for (const auto& a : rendezvous::local_addresses())
      if (a.is_v4() == local.address().is_v4()) found.emplace_back(a, local.port());
  } else {
    found.push_back(local);
  }
  for (const auto& e : found) {
    if (g.candidates.size() == kCandidateLimit) break;
    auto address = to_socket_address(e);
    const bool seen =
        std::any_of(g.candidates.begin(), g.candidates.end(),
                    [&](const SocketAddress& c) { return same_endpoint(to_endpoint(c), e); });
    if (!seen) g.candidates.push_back(address);
  }
  log::debug("qfh_p2p", "peer-to-peer candidates gathered",
             {log::Field::plain("candidates", candidate_list(g.candidates))});
  detail::fill_random(g.check_id);
  auto certificate = make_p2p_certificate();
  if (!certificate) co_return std::unexpected(certificate.error());
  g.certificate = std::move(*certificate);
  co_return g;
}

namespace {

// What the calls of one attempt share (borrowed by each of them).
struct AttemptInputs {
  PeerMessage peer;
  P2pCertificate certificate;
  CheckId check_id{};
  Role role = Role::Host;
  P2pTimings timings;
};

Task<StreamResult> one_socket(std::shared_ptr<const AttemptInputs> in, udp::socket socket) {
  auto call = run_path_checks(std::move(socket), in->peer, in->certificate, in->check_id, in->role,
                              in->timings);
  co_return co_await std::move(call);
}

struct Outcome {
  std::size_t index = 0;
  StreamResult result;
};

}  // namespace

Task<StreamResult> connect_over_sockets(GatheredCandidates gathered, PeerMessage peer, Role role,
                                        P2pTimings timings) {
  const std::size_t n = gathered.sockets.size();
  if (n == 0) co_return std::unexpected(P2pError::no_pair_answered());
  auto ex = co_await asio::this_coro::executor;
  // One strand: the calls are polled side by side, never on two threads at once.
  auto strand = asio::make_strand(ex);
  auto inputs = std::make_shared<const AttemptInputs>(AttemptInputs{
      std::move(peer), std::move(gathered.certificate), gathered.check_id, role, timings});
  auto outcomes = std::make_shared<base::BoundedQueue<Outcome>>(ex, n);
  auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(n);

  for (std::size_t i = 0; i < n; ++i) {
    auto call = one_socket(inputs, std::move(gathered.sockets[i]));
    asio::co_spawn(
        strand, std::move(call),
        asio::bind_cancellation_slot((*signals)[i].slot(),
                                     [outcomes, signals, i](std::exception_ptr e, StreamResult r) {
                                       if (e) r = std::unexpected(P2pError::path_closed());
                                       outcomes->try_send(Outcome{i, std::move(r)});
                                     }));
  }
  // Whatever way this task ends (a winner, all failed, or cancelled), calls still running are
  // dropped, which closes their sockets and endpoints.
  struct DropRest {
    asio::strand<base::Executor> strand;
    std::shared_ptr<std::vector<asio::cancellation_signal>> signals;
    ~DropRest() {
      asio::post(strand, [s = signals] {
        for (auto& sig : *s) sig.emit(asio::cancellation_type::terminal);
      });
    }
  } drop_rest{strand, signals};

  std::optional<P2pError> last;
  for (std::size_t done = 0; done < n; ++done) {
    auto outcome = co_await outcomes->receive();
    if (!outcome) break;
    if (outcome->result && role == Role::Controller) {
      // Only the stream kept here carries the proof: the host takes the first proven stream,
      // and with a proof on every connection its first could be another one than this.
      auto proved = co_await write_proof(**outcome->result, inputs->peer.check_id);
      if (proved) co_return std::move(outcome->result);
      outcome->result = std::unexpected(proved.error());
    }
    if (outcome->result) co_return std::move(outcome->result);
    const auto& e = outcome->result.error();
    if (e.kind == P2pError::Kind::NoPairAnswered) continue;
    log::info("qfh_p2p", "a punched path did not carry QUIC", {{"e", e.display()}});
    last = e;
  }
  co_return std::unexpected(last.value_or(P2pError::no_pair_answered()));
}

}  // namespace qfh::p2p
