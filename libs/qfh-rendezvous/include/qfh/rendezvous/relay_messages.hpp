// Relay control messages, the Nook ID and the rendezvous error.
//
//   NookId{value}               100000000..999999999; .display() "123 456 789", .decimal()
//                               "123456789"; NookId::from_value(u32) checks the range
//   parse_nook_id(text)         nine ASCII digits, blanks and dashes anywhere, trimmed -> NookId
//   RelayRequest                ::Register{version, addrs} | ::Connect{version, nook_id} | ::Ping
//   RelayReply                  ::Registered{nook_id} | ::Join{token, device}
//                               | ::Offer{token, device, addrs, same_network} | ::Refused{reason}
//                               | ::Pong
//   encode_relay_request(req, buf)    appends the request (Register carries at most 8 addresses)
//   decode_relay_reply(plaintext)     -> RelayReply, or TransportError::Protocol(Serialization);
//                                        leftover bytes: "trailing bytes after message"
//   encode_relay_reply / decode_relay_request   the relay's side, for the test relay
//   RendezvousError             Transport(TransportError) | WrongRelay{expected, presented}
//                               | Refused(text) | Protocol(text) | HostMismatch | Timeout
//                               | Unreachable(text); .display() == format_rendezvous_error(e),
//                               .debug(), io_cause()/noise_cause() for the cause chain
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::rendezvous {

using qfh::transport::DeviceId;
using qfh::transport::TransportError;
using qfh::transport::wire::SocketAddress;

struct NookId {
  static constexpr std::uint32_t kMin = 100000000;
  static constexpr std::uint32_t kMax = 999999999;
  std::uint32_t value = kMin;

  static std::optional<NookId> from_value(std::uint32_t v) {
    if (v < kMin || v > kMax) return std::nullopt;
    return NookId{v};
  }
  std::string display() const;  // "123 456 789"
  std::string decimal() const;  // "123456789"
  auto operator<=>(const NookId&) const = default;
};

std::optional<NookId> parse_nook_id(std::string_view text);

using JoinToken = std::array<std::uint8_t, 32>;

// A host puts at most this many of its addresses into Register.
inline constexpr std::size_t kMaxRegisterAddresses = 8;
inline constexpr std::uint16_t kRelayVersion = 1;

namespace relay {
struct Register {
  std::uint16_t version = kRelayVersion;
  std::vector<SocketAddress> addrs;
  bool operator==(const Register&) const = default;
};
struct Connect {
  std::uint16_t version = kRelayVersion;
  NookId nook_id;
  bool operator==(const Connect&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Registered {
  NookId nook_id;
  bool operator==(const Registered&) const = default;
};
struct Join {
  JoinToken token{};
  DeviceId device;  // the controller, as the relay authenticated it
  bool operator==(const Join&) const = default;
};
struct Offer {
  JoinToken token{};
  DeviceId device;  // the host, as the relay authenticated it
  std::vector<SocketAddress> addrs;
  bool same_network = false;  // without it the controller makes no direct LAN attempt
  bool operator==(const Offer&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
}  // namespace relay

struct RelayRequest {
  using Register = relay::Register;
  using Connect = relay::Connect;
  using Ping = relay::Ping;
  using Variant = std::variant<Register, Connect, Ping>;
  Variant value;

  RelayRequest() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  RelayRequest(T v) : value(std::move(v)) {}
  bool operator==(const RelayRequest&) const = default;
};

struct RelayReply {
  using Registered = relay::Registered;
  using Join = relay::Join;
  using Offer = relay::Offer;
  using Refused = relay::Refused;
  using Pong = relay::Pong;
  using Variant = std::variant<Registered, Join, Offer, Refused, Pong>;
  Variant value;

  RelayReply() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  RelayReply(T v) : value(std::move(v)) {}
  bool operator==(const RelayReply&) const = default;
};

void encode_relay_request(const RelayRequest& request, qfh::base::Bytes& out);
std::expected<RelayReply, TransportError> decode_relay_reply(qfh::base::ByteView plaintext);

void encode_relay_reply(const RelayReply& reply, qfh::base::Bytes& out);
std::expected<RelayRequest, TransportError> decode_relay_request(qfh::base::ByteView plaintext);

struct RendezvousError {
  enum class Kind { Transport, WrongRelay, Refused, Protocol, HostMismatch, Timeout, Unreachable };
  Kind kind = Kind::Timeout;
  TransportError transport_error;  // Transport
  std::string text;                // Refused, Protocol, Unreachable; WrongRelay expected
  std::string presented;           // WrongRelay

  static RendezvousError transport(TransportError e);
  static RendezvousError wrong_relay(std::string expected, std::string presented);
  static RendezvousError refused(std::string reason);
  static RendezvousError protocol(std::string text);
  static RendezvousError host_mismatch();
  static RendezvousError timeout();
  static RendezvousError unreachable(std::string text);

  RendezvousError() = default;
  // Every transport error converts into Transport.
  RendezvousError(TransportError e) : RendezvousError(transport(std::move(e))) {}

  std::string display() const;
  // display() without a transport layer's own prefix, for texts a person reads.
  std::string plain() const;
  std::string debug() const;
  // The cause chain: Transport(Io) gives the I/O error, Transport(Crypto(Noise)) the Noise error.
  const qfh::transport::IoError* io_cause() const;
  const qfh::transport::NoiseError* noise_cause() const;
  bool operator==(const RendezvousError&) const = default;
};

std::string format_rendezvous_error(const RendezvousError& error);

}  // namespace qfh::rendezvous
