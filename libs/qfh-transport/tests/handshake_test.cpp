#include "qfh/transport/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "run_task.hpp"
#include "stream_pair.hpp"

namespace qfh::transport {
namespace {

using qfh::testing::run_task;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

using qfh::testing::StreamPair;

StreamPair socket_pair(base::Runtime& rt) { return qfh::testing::unix_stream_pair(rt.executor()); }
StreamPair loopback_tcp(base::Runtime& rt) {
  return qfh::testing::loopback_tcp_stream_pair(rt.executor());
}

// Sends `text` on one channel and returns what the other opens.
Task<TransportResult<Bytes>> exchange(SecureChannel& from, SecureChannel& to, Bytes text) {
  from.sealer.plaintext() = std::move(text);
  auto frame = seal_frame(from.sealer);
  if (!frame) co_return std::unexpected(frame.error());
  auto written = co_await write_prepared_frame(from.stream, *frame);
  if (!written) co_return std::unexpected(written.error());
  auto plain = co_await read_sealed_frame(to.opener, to.stream);
  if (!plain) co_return std::unexpected(plain.error());
  co_return Bytes(plain->begin(), plain->end());
}

TEST(SecureHandshake, TwoEndpointsAgreeAndLearnEachOther) {
  struct Case {
    const char* name;
    StreamPair (*make)(base::Runtime&);
  } cases[] = {{"socket pair", socket_pair}, {"loopback tcp", loopback_tcp}};
  base::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity controller = Identity::generate();
    const Identity host = Identity::generate();
    auto [a, b] = c.make(rt);
    auto [init, resp] = run_task(
        rt,
        [&]() -> Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
          using namespace asio::experimental::awaitable_operators;
          auto [i, r] = co_await (secure_handshake(std::move(a), controller) &&
                                  respond_handshake(std::move(b), host));
          co_return std::pair{std::move(i), std::move(r)};
        }());
    ASSERT_TRUE(init) << init.error().display();
    ASSERT_TRUE(resp) << resp.error().display();
    EXPECT_EQ(init->peer, host.device_id());
    EXPECT_EQ(resp->peer, controller.device_id());
    EXPECT_EQ(init->peer, DeviceId{fingerprint16(host.public_key())});
    EXPECT_EQ(init->handshake_hash, resp->handshake_hash);
    EXPECT_EQ(init->peer_static, host.public_key());

    // Each side seals with its own direction's key; both directions open.
    auto there = run_task(rt, exchange(*init, *resp, {1, 2, 3}));
    ASSERT_TRUE(there) << there.error().display();
    EXPECT_EQ(*there, (Bytes{1, 2, 3}));
    auto back = run_task(rt, exchange(*resp, *init, {}));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(back->empty());
    EXPECT_EQ(init->sealer.count(), 1u);
    EXPECT_EQ(init->opener.count(), 1u);
  }
}

// The initiator against a scripted responder that has read message 1.
TEST(SecureHandshake, InitiatorFailuresAfterMessageOne) {
  struct Case {
    const char* name;
    std::function<Task<void>(FramedStream&)> respond;
    const char* error;
  };
  const Case cases[] = {
      {"responder closes", [](FramedStream& s) -> Task<void> { co_await s.stream().shutdown(); },
       "connection closed by peer"},
      {"message 2 announces 70000 bytes",
       [](FramedStream& s) -> Task<void> {
         const Bytes head = {0, 0x01, 0x11, 0x70};
         co_await s.stream().write_some(head);
       },
       "frame too large: 70000 bytes exceeds maximum of 65535"},
      {"message 2 does not authenticate",
       [](FramedStream& s) -> Task<void> { co_await write_frame(s, Bytes(96, 0x42)); },
       "noise protocol error: decrypt error"},
      {"message 2 too short",
       [](FramedStream& s) -> Task<void> { co_await write_frame(s, Bytes(40, 0x42)); },
       "noise protocol error: input error"},
  };
  base::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socket_pair(rt);
    FramedStream responder(std::move(b));
    const Identity controller = Identity::generate();
    auto result = run_task(rt, [&]() -> Task<TransportResult<SecureChannel>> {
      using namespace asio::experimental::awaitable_operators;
      auto script = [&]() -> Task<void> {
        Bytes first;
        auto got = co_await read_frame(responder, first);
        EXPECT_TRUE(got);
        EXPECT_EQ(first.size(), 32u);
        co_await c.respond(responder);
      };
      co_return co_await (secure_handshake(std::move(a), controller) && script());
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
}

// A responder that attaches a payload to message 2: the handshake still completes and the
// payload goes nowhere.
TEST(SecureHandshake, PayloadOnMessageTwoIsIgnored) {
  base::Runtime rt(2);
  auto [a, b] = socket_pair(rt);
  FramedStream responder(std::move(b));
  const Identity controller = Identity::generate();
  const Identity host = Identity::generate();
  auto state = noise::HandshakeState::create(noise::HandshakeRole::Responder, host.private_key());
  ASSERT_TRUE(state);
  auto result = run_task(rt, [&]() -> Task<std::pair<TransportResult<SecureChannel>, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto script = [&]() -> Task<bool> {
      Bytes buf;
      if (!co_await read_frame(responder, buf) || !state->read_message(buf)) co_return false;
      const std::string note = "a payload from the host";
      auto m2 = state->write_message(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()));
      if (!m2 || !co_await write_frame(responder, *m2)) co_return false;
      if (!co_await read_frame(responder, buf)) co_return false;
      auto payload = state->read_message(buf);
      co_return payload && payload->empty();
    };
    auto [r, ok] = co_await (secure_handshake(std::move(a), controller) && script());
    co_return std::pair{std::move(r), ok};
  }());
  ASSERT_TRUE(result.first) << result.first.error().display();
  EXPECT_TRUE(result.second);
  EXPECT_TRUE(state->is_finished());
  EXPECT_EQ(result.first->handshake_hash, state->handshake_hash());
  EXPECT_EQ(result.first->peer, host.device_id());
}

}  // namespace
}  // namespace qfh::transport
