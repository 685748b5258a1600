// Connectivity checks and hole punching on one UDP socket, then QUIC on that very socket.
//
//   auto stream = co_await run_path_checks(std::move(socket), PeerMessage::from(offer),
//                                          own_certificate, own_check_id, Role::Controller);
//
// Both sides probe the peer's candidates round robin (one 32-byte CheckDatagram per tick) and
// answer every valid probe. The controller ends the checks at the first reply to one of its
// probes (measuring the round-trip time) and connects as QUIC client; the host selects the
// first peer address that proves itself, probes only it for host_hold, and accepts as QUIC
// server. The host's check id, written first on the stream, proves the session.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/p2p/quic.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::p2p {

inline constexpr std::array<std::uint8_t, 6> kCheckTag = {'Q', 'F', 'H', 'P', '2', 'P'};
inline constexpr std::uint8_t kCheckVersion = 1;
inline constexpr std::size_t kCheckDatagramLen = 32;
inline constexpr std::size_t kPeerCandidatesLooked = 12;  // of the peer's list
inline constexpr std::size_t kCandidateListLimit = 24;    // with the addresses learned from probes
inline constexpr std::size_t kSentProbesLimit = 512;
inline constexpr std::size_t kCheckReceiveBuffer = 2048;

using CheckNonce = std::array<std::uint8_t, 8>;
enum class CheckType : std::uint8_t { Probe = 1, Reply = 2 };

struct CheckDatagram {
  CheckType type = CheckType::Probe;
  CheckId check_id{};  // the receiver's
  CheckNonce nonce{};
  std::array<std::uint8_t, kCheckDatagramLen> encode() const;
};

// Accepted only as exactly 32 bytes with the tag, version 1, the own check id and type 1 or 2.
std::optional<std::pair<CheckType, CheckNonce>> parse_check_datagram(ByteView bytes,
                                                                     const CheckId& own);

// The peer's P2pOffer (host) or P2pAnswer (controller), as the checks read it.
struct PeerMessage {
  std::vector<transport::wire::SocketAddress> candidates;
  CheckId check_id{};
  Digest32 cert_digest{};
  static PeerMessage from(const transport::msg::P2pOffer& offer);
  static PeerMessage from(const transport::msg::P2pAnswer& answer);
};

udp::endpoint to_endpoint(const transport::wire::SocketAddress& address);
transport::wire::SocketAddress to_socket_address(const udp::endpoint& endpoint);

// The first 12 of the peer's addresses that this socket can reach, each once, in order.
std::vector<udp::endpoint> usable_remote_candidates(std::span<const udp::endpoint> peer_candidates,
                                                    const boost::asio::ip::address& local_ip);

struct SentProbe {
  udp::endpoint target;
  Clock::time_point sent_at;
};
using SentProbes = std::map<CheckNonce, SentProbe>;

// One probe with a fresh nonce; recorded only when the send worked (emptied first at 512).
Task<void> send_check_probe(udp::socket& socket, udp::endpoint target, CheckId peer_check_id,
                            SentProbes& sent_probes);

// How the check phase ended: the peer's address and, on the controller, the round-trip time.
struct CheckOutcome {
  udp::endpoint peer;
  std::optional<Clock::duration> rtt;
};
// The check phase alone (Socket, NoPairAnswered).
Task<std::expected<CheckOutcome, P2pError>> run_checks(udp::socket& socket, const PeerMessage& peer,
                                                       CheckId own_check_id, Role role,
                                                       P2pTimings timings);

// Checks, the "UDP path punched" event, then QUIC client (controller) or server (host, which
// waits for the 16-byte proof). The controller's stream comes without the proof: the caller
// writes it on the one stream it keeps (write_proof), so the host takes that same connection.
// Dropping it closes the socket or the endpoint that owns it by then.
Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> run_path_checks(
    udp::socket socket, const PeerMessage& peer, const P2pCertificate& own, CheckId own_check_id,
    Role role, P2pTimings timings = {});

}  // namespace qfh::p2p
