#include "qfh/p2p/checks.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qfh/base/log.hpp"
#include "qfh/p2p/stun.hpp"
#include "udp_io.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;
using transport::wire::SocketAddress;

std::array<std::uint8_t, kCheckDatagramLen> CheckDatagram::encode() const {
  std::array<std::uint8_t, kCheckDatagramLen> d{};
  std::copy(kCheckTag.begin(), kCheckTag.end(), d.begin());
  d[6] = kCheckVersion;
  d[7] = static_cast<std::uint8_t>(type);
  std::copy(check_id.begin(), check_id.end(), d.begin() + 8);
  std::copy(nonce.begin(), nonce.end(), d.begin() + 24);
  return d;
}

std::optional<std::pair<CheckType, CheckNonce>> parse_check_datagram(ByteView bytes,
                                                                     const CheckId& own) {
  if (bytes.size() != kCheckDatagramLen) return std::nullopt;
  if (!std::equal(kCheckTag.begin(), kCheckTag.end(), bytes.begin())) return std::nullopt;
  if (bytes[6] != kCheckVersion) return std::nullopt;
  if (!std::equal(own.begin(), own.end(), bytes.begin() + 8)) return std::nullopt;
  if (bytes[7] != 1 && bytes[7] != 2) return std::nullopt;
  CheckNonce nonce;
  std::copy(bytes.begin() + 24, bytes.end(), nonce.begin());
  return std::pair{static_cast<CheckType>(bytes[7]), nonce};
}

PeerMessage PeerMessage::from(const transport::msg::P2pOffer& offer) {
  return {offer.candidates, offer.check_id, offer.cert_digest};
}
PeerMessage PeerMessage::from(const transport::msg::P2pAnswer& answer) {
  return {answer.candidates, answer.check_id, answer.cert_digest};
}

udp::endpoint to_endpoint(const SocketAddress& address) {
  return udp::endpoint(address.ip, address.port);
}
SocketAddress to_socket_address(const udp::endpoint& endpoint) {
  return {endpoint.address(), endpoint.port()};
}

std::vector<udp::endpoint> usable_remote_candidates(std::span<const udp::endpoint> peer_candidates,
                                                    const ip::address& local_ip) {
  std::vector<udp::endpoint> out;
  const std::size_t looked = std::min(peer_candidates.size(), kPeerCandidatesLooked);
  for (const auto& c : peer_candidates.first(looked)) {
    if (c.port() == 0) continue;
    const auto a = c.address();
    if (a.is_v4()) {
      if (!local_ip.is_v4()) continue;
      const auto v4 = a.to_v4();
      if (v4.is_unspecified() || v4 == ip::address_v4::broadcast() || v4.is_multicast()) continue;
      if (v4.to_bytes()[0] == 127 && local_ip.to_v4().to_bytes()[0] != 127) continue;
    } else {
      if (!local_ip.is_v6()) continue;
      const auto v6 = a.to_v6();
      if (v6.is_unspecified() || v6.is_multicast()) continue;
      if (v6.is_loopback() && !local_ip.to_v6().is_loopback()) continue;
    }
    if (std::any_of(out.begin(), out.end(),
                    [&](const udp::endpoint& e) { return same_endpoint(e, c); }))
      continue;
    out.push_back(c);
  }
  return out;
}

Task<void> send_check_probe(udp::socket& socket, udp::endpoint target, CheckId peer_check_id,
                            SentProbes& sent_probes) {
  CheckDatagram probe;
  probe.type = CheckType::Probe;
  probe.check_id = peer_check_id;
  detail::fill_random(probe.nonce);
  const auto bytes = probe.encode();
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes), target,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // dropped without a retry: the next tick probes again
  if (sent_probes.size() >= kSentProbesLimit) sent_probes.clear();
  sent_probes[probe.nonce] = SentProbe{target, Clock::now()};
}

namespace {

bool listed(const std::vector<udp::endpoint>& list, const udp::endpoint& e) {
  return std::any_of(list.begin(), list.end(),
                     [&](const udp::endpoint& x) { return same_endpoint(x, e); });
}

}  // namespace

Task<std::expected<CheckOutcome, P2pError>> run_checks(udp::socket& socket, const PeerMessage& peer,
                                                       CheckId own_check_id, Role role,
                                                       P2pTimings timings) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(P2pError::socket(ec));
  std::vector<udp::endpoint> offered;
  for (const auto& a : peer.candidates) offered.push_back(to_endpoint(a));
  auto candidates = usable_remote_candidates(offered, local.address());

  const bool host = role == Role::Host;
  const auto deadline = Clock::now() + timings.check_deadline;
  SentProbes sent;
  std::uint64_t counter = 0;
  std::optional<std::pair<udp::endpoint, Clock::time_point>> selected;
  auto next_tick = Clock::now();  // the first tick is due at once
  asio::steady_timer timer(socket.get_executor());
  std::array<std::uint8_t, kCheckReceiveBuffer> buffer{};
  bool drained = false;  // nothing queued on the socket since the last wait

  for (;;) {
    const auto now = Clock::now();
    if (host && selected && now - selected->second >= timings.host_hold)
      co_return CheckOutcome{selected->first, std::nullopt};
    if (now >= deadline) {
      if (selected) co_return CheckOutcome{selected->first, std::nullopt};
      co_return std::unexpected(P2pError::no_pair_answered());
    }
    if (now >= next_tick) {
      std::optional<udp::endpoint> target;
      if (selected)
        target = selected->first;
      else if (!candidates.empty())
        target = candidates[counter % candidates.size()];
      ++counter;
      if (target) co_await send_check_probe(socket, *target, peer.check_id, sent);
      next_tick = Clock::now() + timings.probe_tick;  // a late tick is not made up
      continue;
    }
    if (!drained) {
      auto got = detail::receive_now(socket, buffer);
      if (!got) {
        drained = true;  // would block, or a receive error: ignored either way
        continue;
      }
      if (got->truncated) continue;
      const auto& source = got->source;
      auto check = parse_check_datagram(ByteView(buffer.data(), got->size), own_check_id);
      if (!check) {
        // The controller's QUIC packets come from the selected address once its checks ended.
        if (host && selected && same_endpoint(source, selected->first))
          co_return CheckOutcome{selected->first, std::nullopt};
        continue;
      }
      const auto [type, nonce] = *check;
      if (type == CheckType::Probe) {
        CheckDatagram reply{CheckType::Reply, peer.check_id, nonce};
        const auto bytes = reply.encode();
        co_await socket.async_send_to(asio::buffer(bytes), source,
                                      asio::as_tuple(asio::use_awaitable));
        if (!listed(candidates, source) && candidates.size() < kCandidateListLimit) {
          candidates.push_back(source);
          co_await send_check_probe(socket, source, peer.check_id, sent);
        }
        if (host && !selected) selected = std::pair{source, Clock::now()};
      } else {
        auto it = sent.find(nonce);
        if (it == sent.end() || !same_endpoint(it->second.target, source)) continue;
        if (!host) co_return CheckOutcome{source, Clock::now() - it->second.sent_at};
        if (!selected) selected = std::pair{source, Clock::now()};
      }
      continue;
    }
    auto wake = std::min(next_tick, deadline);
    if (host && selected) wake = std::min(wake, selected->second + timings.host_hold);
    timer.expires_at(wake);
    co_await (socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    drained = false;
  }
}

Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> run_path_checks(
    udp::socket socket, const PeerMessage& peer, const P2pCertificate& own, CheckId own_check_id,
    Role role, P2pTimings timings) {
  auto checks = run_checks(socket, peer, own_check_id, role, timings);
  auto outcome = co_await std::move(checks);
  if (!outcome) co_return std::unexpected(outcome.error());
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const std::string rtt =
      outcome->rtt
          ? std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(*outcome->rtt).count())
          : std::string("none");
  log::info("qfh_p2p", "UDP path punched",
            {{"role", std::string(transport::role_text(role))},
             log::Field::plain("local", to_socket_address(local).display()),
             log::Field::plain("remote", to_socket_address(outcome->peer).display()),
             log::Field::plain("rtt", rtt)});
  if (role == Role::Controller) {
    auto client = connect_quic_client(std::move(socket), outcome->peer, own, peer.cert_digest,
                                      outcome->rtt, timings);
    co_return co_await std::move(client);
  }
  auto server = run_quic_server(std::move(socket), own, peer.cert_digest, own_check_id, timings);
  co_return co_await std::move(server);
}

}  // namespace qfh::p2p
