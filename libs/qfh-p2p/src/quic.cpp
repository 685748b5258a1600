#include "qfh/p2p/quic.hpp"

namespace qfh::p2p {

// ---- errors ---------------------------------------------------------------------------------

std::string P2pError::display() const {
  switch (kind) {
    case Kind::Socket:
      return "socket: " + text;
    case Kind::Tls:
      return "tls: " + text;
    case Kind::Quic:
      return "quic: " + text;
    case Kind::NoPairAnswered:
      return "no candidate pair answered";
    case Kind::PeerTimeout:
      return "the peer did not finish in time";
    case Kind::PathClosed:
      return "the path closed";
    case Kind::WrongSession:
      return "the stream did not prove it belongs to this session";
  }
  return {};
}

std::string format_p2p_error(const P2pError& error) { return error.display(); }

// ---- the QUIC phase of a punched path ---------------------------------------------------------

namespace {

using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;

Task<StreamResult> server_steps(std::shared_ptr<QuicEndpoint> endpoint, CheckId proof) {
  auto stream = co_await endpoint->accept();
  if (!stream) co_return std::unexpected(stream.error());
  CheckId got{};
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = co_await (*stream)->read_some(std::span<std::uint8_t>(got).subspan(have));
    if (!n || *n == 0) co_return std::unexpected(P2pError::path_closed());
    have += *n;
  }
  if (!base::constant_time_equal(got, proof)) co_return std::unexpected(P2pError::wrong_session());
  co_return std::move(*stream);
}

}  // namespace

Task<std::expected<void, P2pError>> write_proof(QuicStream& stream, CheckId proof) {
  std::size_t done = 0;
  while (done < proof.size()) {
    auto n = co_await stream.write_some(ByteView(proof).subspan(done));
    if (!n) co_return std::unexpected(P2pError::path_closed());
    done += *n;
  }
  co_return std::expected<void, P2pError>{};
}

Task<StreamResult> connect_quic_client(udp::socket socket, udp::endpoint peer,
                                       const P2pCertificate& own, Digest32 peer_digest,
                                       std::optional<Clock::duration> measured_rtt,
                                       P2pTimings timings) {
  auto config = quic_client_config(own, peer_digest, measured_rtt, timings);
  if (!config) co_return std::unexpected(config.error());
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(*config));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto steps = (*endpoint)->connect(peer);
  auto result = co_await base::with_timeout(std::move(steps), timings.quic_phase);
  if (!result) co_return std::unexpected(P2pError::peer_timeout());
  co_return std::move(*result);
}

Task<StreamResult> run_quic_client(udp::socket socket, udp::endpoint peer,
                                   const P2pCertificate& own, Digest32 peer_digest,
                                   std::optional<Clock::duration> measured_rtt, CheckId proof,
                                   P2pTimings timings) {
  auto stream = co_await connect_quic_client(std::move(socket), peer, own, peer_digest,
                                             measured_rtt, timings);
  if (!stream) co_return std::unexpected(stream.error());
  auto proved = co_await write_proof(**stream, proof);
  if (!proved) co_return std::unexpected(proved.error());
  co_return std::move(*stream);
}

Task<StreamResult> run_quic_server(udp::socket socket, const P2pCertificate& own,
                                   Digest32 peer_digest, CheckId proof, P2pTimings timings) {
  auto config = quic_server_config(own, peer_digest, timings);
  if (!config) co_return std::unexpected(config.error());
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(*config));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto steps = server_steps(*endpoint, proof);
  auto result = co_await base::with_timeout(std::move(steps), timings.quic_phase);
  if (!result) co_return std::unexpected(P2pError::peer_timeout());
  co_return std::move(*result);
}

}  // namespace qfh::p2p
