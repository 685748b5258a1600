#include "qfh/transport/framed.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "run_task.hpp"
#include "stream_pair.hpp"

namespace qfh::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qfh::testing::run_task;
using qfh::testing::UnixSocket;

// One end framed, the other a raw socket the test writes and reads bytes on.
struct FramedPair {
  explicit FramedPair(base::Runtime& rt) : raw(rt.executor()) {
    auto [mine, other] = qfh::testing::unix_socket_pair(rt.executor());
    raw = std::move(other);
    framed.emplace(make_unix_stream(std::move(mine)));
  }
  std::optional<FramedStream> framed;
  UnixSocket raw;
};

Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FramedStream, ReadFrameLimitsAndEndOfStream) {
  struct Case {
    const char* name;
    Bytes sent;            // what the peer writes before it closes its side
    std::size_t body_len;  // expected body on success
    const char* error;     // expected error text, or nullptr
  };
  const Case cases[] = {
      {"empty frame", header(0), 0, nullptr},
      {"largest body", concat(header(65535), Bytes(65535, 0xab)), 65535, nullptr},
      {"one above the limit", concat(header(65536), Bytes(8, 0xcd)), 0,
       "frame too large: 65536 bytes exceeds maximum of 65535"},
      {"nothing at all", {}, 0, "connection closed by peer"},
      {"two header bytes", {0, 0}, 0, "connection closed by peer"},
      {"part of the body", concat(header(10), Bytes(5, 1)), 0, "connection closed by peer"},
  };
  base::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramedPair pair(rt);
    asio::write(pair.raw, asio::buffer(c.sent));
    pair.raw.shutdown(UnixSocket::shutdown_send);
    Bytes body(3, 9);  // a longer buffer is cut to the body
    auto result = run_task(rt, read_frame(*pair.framed, body));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(body.size(), c.body_len);
      EXPECT_EQ(body, Bytes(c.body_len, c.body_len ? 0xab : 0));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
    }
    if (c.sent.size() > 4 && c.error && std::string_view(c.error).starts_with("frame too large")) {
      // Refused before any body byte was read: the body is still in the stream.
      Bytes rest(8);
      auto n = run_task(rt, pair.framed->stream().read_some(rest));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 8u);
      EXPECT_EQ(rest, Bytes(8, 0xcd));
    }
  }
}

TEST(FramedStream, WriteFrameAndPreparedFrameLimits) {
  base::Runtime rt(2);
  FramedPair pair(rt);
  ASSERT_TRUE(run_task(rt, write_frame(*pair.framed, {})));
  auto too_big = run_task(rt, write_frame(*pair.framed, Bytes(65536)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), TransportError::protocol(FramingError::frame_too_large(65536, 65535)));
  auto [reader, writer] = std::move(*pair.framed).split();
  auto prepared_big =
      run_task(rt, write_prepared_frame(writer, concat(header(65536), Bytes(65536))));
  ASSERT_FALSE(prepared_big);
  EXPECT_EQ(prepared_big.error().display(),
            "frame too large: 65536 bytes exceeds maximum of 65535");
  ASSERT_TRUE(run_task(rt, write_prepared_frame(writer, concat(header(2), {7, 8}))));
  // Only the two good frames reached the peer: nothing of the refused ones.
  Bytes got(10);
  asio::read(pair.raw, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 7, 8}));
}

TEST(FramedStream, SplitHalvesJoinOnlyWithTheirPartner) {
  base::Runtime rt(1);
  FramedPair a(rt), b(rt);
  auto [ra, wa] = std::move(*a.framed).split();
  auto [rb, wb] = std::move(*b.framed).split();
  EXPECT_TRUE(ra.same_stream(wa));
  EXPECT_FALSE(ra.same_stream(wb));
  EXPECT_FALSE(FramedStream::join(std::move(ra), std::move(wb)).has_value());
  FramedPair c(rt);
  auto [rc, wc] = std::move(*c.framed).split();
  auto ok = FramedStream::join(std::move(rc), std::move(wc));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->max_frame(), kMaxFrame);
}

// Transport keys of a real handshake, both ends, run in memory.
std::pair<SharedTransportKeys, SharedTransportKeys> handshake_keys() {
  auto a = noise::generate_keypair();
  auto b = noise::generate_keypair();
  auto init = noise::HandshakeState::create(noise::HandshakeRole::Initiator, a.private_key.view());
  auto resp = noise::HandshakeState::create(noise::HandshakeRole::Responder, b.private_key.view());
  EXPECT_TRUE(resp->read_message(*init->write_message({})));
  EXPECT_TRUE(init->read_message(*resp->write_message({})));
  EXPECT_TRUE(resp->read_message(*init->write_message({})));
  return {std::make_shared<noise::TransportKeys>(std::move(*init->into_transport())),
          std::make_shared<noise::TransportKeys>(std::move(*resp->into_transport()))};
}

TEST(SealedFrames, SizesLimitsAndCounters) {
  auto [ik, rk] = handshake_keys();
  FrameSealer sealer(ik);

  sealer.plaintext().clear();
  auto empty = seal_frame(sealer);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 20u);
  EXPECT_EQ(Bytes(empty->begin(), empty->begin() + 4), (Bytes{0, 0, 0, 0x10}));

  sealer.plaintext().assign(65519, 0x5a);
  auto largest = seal_frame(sealer);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65539u);
  EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 4), (Bytes{0, 0, 0xff, 0xff}));
  EXPECT_EQ(sealer.nonce(), 2u);
  EXPECT_EQ(sealer.count(), 2u);

  sealer.plaintext().assign(65520, 0);
  auto too_large = seal_frame(sealer);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            TransportError::crypto(SecureChannelError::plaintext_too_large(65520, 65519)));
  EXPECT_EQ(too_large.error().display(), "plaintext too large: 65520 bytes exceeds limit of 65519");
  EXPECT_EQ(sealer.nonce(), 2u);
  EXPECT_EQ(sealer.count(), 2u);

  // The next frame uses the unchanged nonce: a receiver at position 2 opens it.
  sealer.plaintext() = {1, 2, 3};
  auto next = seal_frame(sealer);
  ASSERT_TRUE(next);
  Bytes opened(3);
  ASSERT_TRUE(rk->receiving().decrypt_with_ad(2, {}, next->subspan(4), opened.data()));
  EXPECT_EQ(opened, (Bytes{1, 2, 3}));
}

TEST(SealedFrames, OpeningOutOfOrderFailsAndCountsStay) {
  base::Runtime rt(2);
  auto [ik, rk] = handshake_keys();
  FrameSealer sealer(ik);
  FramedPair pair(rt);
  FrameOpener opener(rk);
  auto [reader, writer] = std::move(*pair.framed).split();

  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 3; ++i) {
    sealer.plaintext().assign(i * 100u, i);
    auto f = seal_frame(sealer);
    ASSERT_TRUE(f);
    frames.emplace_back(f->begin(), f->end());
  }
  // Frame 1 before frame 0: refused, counters unchanged; then 0, 1 and 2 in order open.
  // A body shorter than a tag is refused the same way.
  const Bytes short_body = concat(header(15), Bytes(15));
  for (const Bytes* f : std::initializer_list<const Bytes*>{&frames[1], &short_body, &frames[0],
                                                            &frames[1], &frames[2]})
    asio::write(pair.raw, asio::buffer(*f));

  auto out_of_order = run_task(rt, read_sealed_frame(opener, reader));
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().display(), "noise protocol error: decrypt error");
  EXPECT_EQ(opener.count(), 0u);
  EXPECT_EQ(opener.nonce(), 0u);
  auto short_one = run_task(rt, read_sealed_frame(opener, reader));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(),
            TransportError::crypto(SecureChannelError::noise(NoiseError::decrypt())));
  EXPECT_EQ(opener.count(), 0u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto plain = run_task(rt, [&]() -> Task<TransportResult<Bytes>> {
      auto p = co_await read_sealed_frame(opener, reader);
      if (!p) co_return std::unexpected(p.error());
      co_return Bytes(p->begin(), p->end());
    }());
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, Bytes(i * 100u, i));
  }
  EXPECT_EQ(opener.count(), 3u);
  EXPECT_EQ(sealer.count(), 3u);
}

TEST(SealedFrames, SealedFramesOverTheWriteHalfReachTheOpener) {
  base::Runtime rt(2);
  auto [ik, rk] = handshake_keys();
  auto [a, b] = qfh::testing::unix_socket_pair(rt.executor());
  auto [ra, wa] = FramedStream(make_unix_stream(std::move(a))).split();
  auto [rb, wb] = FramedStream(make_unix_stream(std::move(b))).split();
  FrameSealer sealer(ik);
  FrameOpener opener(rk);
  constexpr int kFrames = 200;
  // Writer and reader run at once on the shared streams; every frame opens, in order.
  auto result = run_task(rt, [&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> Task<bool> {
      for (int i = 0; i < kFrames; ++i) {
        sealer.plaintext().assign(static_cast<std::size_t>(i * 300 % 65519),
                                  static_cast<std::uint8_t>(i));
        auto f = seal_frame(sealer);
        if (!f || !co_await write_prepared_frame(wa, *f)) co_return false;
      }
      co_return true;
    };
    auto reader = [&]() -> Task<int> {
      int good = 0;
      for (int i = 0; i < kFrames; ++i) {
        auto p = co_await read_sealed_frame(opener, rb);
        if (!p) co_return good;
        if (p->size() == static_cast<std::size_t>(i * 300 % 65519) &&
            (p->empty() || (*p)[0] == static_cast<std::uint8_t>(i)))
          ++good;
      }
      co_return good;
    };
    auto [wrote, good] = co_await (writer() && reader());
    co_return wrote ? good : -1;
  }());
  EXPECT_EQ(result, kFrames);
  EXPECT_EQ(opener.count(), static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(sealer.count(), opener.count());
}

}  // namespace
}  // namespace qfh::transport
