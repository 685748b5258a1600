// One peer-to-peer attempt on either side: gathering the candidates, then connecting over all
// of the attempt's sockets at once.
//
//   auto gathered = co_await gather_candidates(stun_servers);   // GatheredCandidates or P2pError
//   ... send gathered->candidates, check_id, certificate.digest in the P2pOffer / P2pAnswer ...
//   auto stream = co_await connect_over_sockets(std::move(*gathered), PeerMessage::from(answer),
//                                               Role::Host);
#pragma once
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/p2p/checks.hpp"
#include "qfh/p2p/quic.hpp"
#include "qfh/p2p/stun.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::p2p {

inline constexpr std::size_t kSocketsPerAttempt = 4;  // bound to the unspecified address
inline constexpr std::size_t kCandidateLimit = 12;

struct GatheredCandidates {
  std::vector<udp::socket> sockets;                        // in binding order
  std::vector<transport::wire::SocketAddress> candidates;  // reflexive first, then host ones
  CheckId check_id{};
  P2pCertificate certificate;
};

// Four UDP sockets on 0.0.0.0:0; STUN on all of them at once (not for a loopback socket);
// the LAN addresses with the first socket's port; duplicates dropped, the first 12 kept.
Task<std::expected<GatheredCandidates, P2pError>> gather_candidates(
    std::vector<udp::endpoint> stun_servers, P2pTimings timings = {});

// run_path_checks on every socket, all in this task; the first QuicStream wins and the other
// calls are dropped. The controller writes the proof on its winner only, so both ends keep the
// same connection. Fails with the last error other than NoPairAnswered, else NoPairAnswered.
Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> connect_over_sockets(
    GatheredCandidates gathered, PeerMessage peer, Role role, P2pTimings timings = {});

}  // namespace qfh::p2p
