#include "qfh/rendezvous/relay_messages.hpp"

#include <fmt/format.h>

#include "qfh/transport/hostport.hpp"

namespace qfh::rendezvous {

namespace {

using qfh::transport::FramingError;
using qfh::transport::wire::Reader;
using qfh::transport::wire::Writer;
namespace wire = qfh::transport::wire;

void put_addresses(Writer& w, const std::vector<SocketAddress>& addrs, std::size_t limit) {
  std::size_t n = std::min(addrs.size(), limit);
  w.count(n);
  for (std::size_t i = 0; i < n; ++i) w.socket_address(addrs[i]);
}

std::vector<SocketAddress> get_addresses(Reader& r) {
  std::vector<SocketAddress> out;
  std::size_t n = r.count();
  wire::reserve_for(out, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.socket_address());
  return out;
}

// A Nook ID outside its range is the generic decoding fault.
NookId get_nook_id(Reader& r) {
  std::uint32_t v = r.u32();
  if (!r.ok()) return {};
  auto id = NookId::from_value(v);
  if (!id) {
    r.fail(wire::kDecodeFailed);
    return {};
  }
  return *id;
}

template <typename T>
std::expected<T, TransportError> finish(Reader& r, T value) {
  if (r.ok() && r.remaining() > 0) r.fail(wire::kTrailingBytes);
  if (!r.ok())
    return std::unexpected(TransportError::protocol(FramingError::serialization(r.fault())));
  return value;
}

}  // namespace

std::string NookId::display() const {
  return fmt::format("{:03} {:03} {:03}", value / 1000000, value / 1000 % 1000, value % 1000);
}

std::string NookId::decimal() const { return std::to_string(value); }

std::optional<NookId> parse_nook_id(std::string_view text) {
  text = qfh::transport::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  int digits = 0;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  if (digits != 9) return std::nullopt;
  return NookId::from_value(value);
}

void encode_relay_request(const RelayRequest& request, qfh::base::Bytes& out) {
  Writer w(out);
  w.variant(static_cast<std::uint32_t>(request.value.index()));
  if (const auto* reg = std::get_if<RelayRequest::Register>(&request.value)) {
    w.u16(reg->version);
    put_addresses(w, reg->addrs, kMaxRegisterAddresses);
  } else if (const auto* conn = std::get_if<RelayRequest::Connect>(&request.value)) {
    w.u16(conn->version);
    w.u32(conn->nook_id.value);
  }
}

std::expected<RelayRequest, TransportError> decode_relay_request(qfh::base::ByteView plaintext) {
  Reader r(plaintext);
  RelayRequest out;
  switch (r.variant(3)) {
    case 0: {
      RelayRequest::Register reg;
      reg.version = r.u16();
      reg.addrs = get_addresses(r);
      out = std::move(reg);
      break;
    }
    case 1: {
      RelayRequest::Connect conn;
      conn.version = r.u16();
      conn.nook_id = get_nook_id(r);
      out = conn;
      break;
    }
    default:
      out = RelayRequest::Ping{};
  }
  return finish(r, std::move(out));
}

void encode_relay_reply(const RelayReply& reply, qfh::base::Bytes& out) {
  Writer w(out);
  w.variant(static_cast<std::uint32_t>(reply.value.index()));
  if (const auto* reg = std::get_if<RelayReply::Registered>(&reply.value)) {
    w.u32(reg->nook_id.value);
  } else if (const auto* join = std::get_if<RelayReply::Join>(&reply.value)) {
    w.raw(join->token);
    w.raw(join->device.bytes);
  } else if (const auto* offer = std::get_if<RelayReply::Offer>(&reply.value)) {
    w.raw(offer->token);
    w.raw(offer->device.bytes);
    put_addresses(w, offer->addrs, offer->addrs.size());
    w.boolean(offer->same_network);
  } else if (const auto* refused = std::get_if<RelayReply::Refused>(&reply.value)) {
    w.text(refused->reason);
  }
}

std::expected<RelayReply, TransportError> decode_relay_reply(qfh::base::ByteView plaintext) {
  Reader r(plaintext);
  RelayReply out;
  switch (r.variant(5)) {
    case 0:
      out = RelayReply::Registered{get_nook_id(r)};
      break;
    case 1: {
      RelayReply::Join join;
      join.token = r.array<32>();
      join.device.bytes = r.array<16>();
      out = join;
      break;
    }
    case 2: {
      RelayReply::Offer offer;
      offer.token = r.array<32>();
      offer.device.bytes = r.array<16>();
      offer.addrs = get_addresses(r);
      offer.same_network = r.boolean();
      out = std::move(offer);
      break;
    }
    case 3:
      out = RelayReply::Refused{r.text()};
      break;
    default:
      out = RelayReply::Pong{};
  }
  return finish(r, std::move(out));
}

// ---- RendezvousError

namespace {
RendezvousError make(RendezvousError::Kind kind, std::string text = {}) {
  RendezvousError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

RendezvousError RendezvousError::transport(TransportError inner) {
  auto e = make(Kind::Transport);
  e.transport_error = std::move(inner);
  return e;
}
RendezvousError RendezvousError::wrong_relay(std::string expected, std::string presented) {
  auto e = make(Kind::WrongRelay, std::move(expected));
  e.presented = std::move(presented);
  return e;
}
RendezvousError RendezvousError::refused(std::string reason) {
  return make(Kind::Refused, std::move(reason));
}
RendezvousError RendezvousError::protocol(std::string text) {
  return make(Kind::Protocol, std::move(text));
}
RendezvousError RendezvousError::host_mismatch() { return make(Kind::HostMismatch); }
RendezvousError RendezvousError::timeout() { return make(Kind::Timeout); }
RendezvousError RendezvousError::unreachable(std::string text) {
  return make(Kind::Unreachable, std::move(text));
}

std::string RendezvousError::plain() const {
  return kind == Kind::Transport ? transport_error.plain() : display();
}

std::string RendezvousError::display() const {
  switch (kind) {
    case Kind::Transport:
      return transport_error.display();
    case Kind::WrongRelay:
      return "the relay presented key " + presented + ", not the pinned " + text +
             ": refusing (intercepted, or the relay was reinstalled)";
    case Kind::Refused:
      return "the relay refused: " + text;
    case Kind::Protocol:
      return "the relay sent an unexpected message (" + text + ")";
    case Kind::HostMismatch:
      return "the host behind this Nook ID presented a different key than the relay announced";
    case Kind::Timeout:
      return "timed out waiting for the relay";
    case Kind::Unreachable:
      return "the relay is unreachable on every route (" + text + ")";
  }
  return {};
}

std::string RendezvousError::debug() const {
  using qfh::transport::debug_quoted;
  switch (kind) {
    case Kind::Transport:
      return "Transport(" + transport_error.debug() + ")";
    case Kind::WrongRelay:
      return "WrongRelay { expected: " + debug_quoted(text) +
             ", presented: " + debug_quoted(presented) + " }";
    case Kind::Refused:
      return "Refused(" + debug_quoted(text) + ")";
    case Kind::Protocol:
      return "Protocol(" + debug_quoted(text) + ")";
    case Kind::HostMismatch:
      return "HostMismatch";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Unreachable:
      return "Unreachable(" + debug_quoted(text) + ")";
  }
  return {};
}

const qfh::transport::IoError* RendezvousError::io_cause() const {
  return kind == Kind::Transport ? transport_error.io_cause() : nullptr;
}

const qfh::transport::NoiseError* RendezvousError::noise_cause() const {
  return kind == Kind::Transport ? transport_error.noise_cause() : nullptr;
}

std::string format_rendezvous_error(const RendezvousError& error) { return error.display(); }

}  // namespace qfh::rendezvous
