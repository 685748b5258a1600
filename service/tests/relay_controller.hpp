// A controller made of the system's own pieces, for the host process's tests: the relay join,
// single sealed messages before the split, and the wait for the host's consent answer.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::service::testing {

using namespace std::chrono_literals;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::Identity;
using transport::SecureChannel;
namespace msg = transport::msg;

inline constexpr std::uint32_t kNook = 123456789;

// The relay join as a controller makes it: Connect on the control route, then the token on the
// relay route and the end-to-end handshake inside it.
inline base::Task<std::expected<SecureChannel, std::string>> join_host(
    transport::RelayConfig config, const Identity& me) {
  using Failed = std::unexpected<std::string>;
  auto connecting = rendezvous::connect_relay_control(config, me);
  auto control = co_await std::move(connecting);
  if (!control) co_return Failed(control.error().display());
  rendezvous::RelayRequest connect{rendezvous::relay::Connect{1, rendezvous::NookId{kNook}}};
  auto sending = rendezvous::send_relay_message(*control, std::move(connect));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Failed(sent.error().display());
  auto reading = rendezvous::read_relay_message(*control);
  auto reply = co_await std::move(reading);
  if (!reply) co_return Failed(reply.error().display());
  const auto* offer = std::get_if<rendezvous::relay::Offer>(&reply->value);
  if (!offer) co_return Failed("no offer from the relay");
  auto dialing = rendezvous::connect_relay(config);
  auto data = co_await std::move(dialing);
  if (!data) co_return Failed(data.error().display());
  auto presenting = rendezvous::send_join_token(std::move(*data), offer->token);
  auto joined = co_await std::move(presenting);
  if (!joined) co_return Failed(joined.error().display());
  std::unique_ptr<transport::ByteStream> stream = transport::PathStream::tunnel(std::move(*joined));
  auto shaking = transport::secure_handshake(std::move(stream), me);
  auto channel = co_await base::with_timeout(std::move(shaking), 5s);
  if (!channel) co_return Failed("no handshake within 5 s");
  if (!*channel) co_return Failed(channel->error().display());
  co_return std::move(**channel);
}

inline base::Task<bool> send(SecureChannel& channel, ChannelMessage message) {
  ChannelPayload payload{std::move(message)};
  auto writing = transport::write_sealed_message(channel, std::move(payload));
  auto written = co_await std::move(writing);
  co_return written.has_value();
}

inline base::Task<std::optional<ChannelPayload>> receive(SecureChannel& channel) {
  auto reading = transport::read_message(channel);
  auto got = co_await base::with_timeout(std::move(reading), 15s);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// The next ConsentResult, passing over whatever comes before it.
inline base::Task<std::optional<msg::ConsentResult>> consent_result(SecureChannel& channel) {
  for (int i = 0; i < 20; ++i) {
    auto next = co_await receive(channel);
    if (!next) co_return std::nullopt;
    if (const auto* m = std::get_if<ChannelMessage>(&next->value))
      if (const auto* r = std::get_if<msg::ConsentResult>(&m->value)) co_return *r;
  }
  co_return std::nullopt;
}

}  // namespace qfh::service::testing
