#include "qfh/p2p/stun.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "coturn_fixture.hpp"
#include "qfh/base/json.hpp"
#include "test_util.hpp"
#include "test_paths.hpp"

namespace qfh::p2p {
namespace {

using namespace testing;
using base::Bytes;
namespace ip = boost::asio::ip;

StunTransactionId id_0_to_11() {
  StunTransactionId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

Bytes hex(const std::string& text) { return *base::from_hex(text); }

TEST(StunMessages, RequestBytesForAKnownTransactionId) {
  auto r = stun_binding_request(id_0_to_11());
  EXPECT_EQ(base::to_hex(r), "000100002112a442000102030405060708090a0b");
}

TEST(StunMessages, Rfc5769SampleResponsesGiveTheirAddresses) {
  std::ifstream f(qfh::testing::testdata_dir() / "stun-rfc5769-vectors.json");
  ASSERT_TRUE(f) << "stun-rfc5769-vectors.json missing";
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto json = nlohmann::json::parse(text);
  int checked = 0;
  for (const auto& v : json["vectors"]) {
    if (!v.contains("xor_mapped_address")) continue;
    auto id_bytes = hex(v["transaction_id"].get<std::string>());
    StunTransactionId id;
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
    auto message = hex(v["message"].get<std::string>());
    auto mapped = parse_stun_response(message, id);
    ASSERT_TRUE(mapped) << v["name"];
    std::string want = v["xor_mapped_address"];
    std::string got =
        mapped->address().is_v6()
            ? "[" + mapped->address().to_string() + "]:" + std::to_string(mapped->port())
            : mapped->address().to_string() + ":" + std::to_string(mapped->port());
    EXPECT_EQ(got, want) << v["name"];
    // Another transaction id makes the same bytes foreign.
    auto other = id;
    other[11] ^= 1;
    EXPECT_FALSE(parse_stun_response(message, other));
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

// A Binding success response for `id` with the given attribute bytes.
Bytes response(const StunTransactionId& id, const Bytes& attrs, std::uint16_t type = 0x0101,
               std::optional<std::uint16_t> length = std::nullopt) {
  Bytes m{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
  std::uint16_t len = length.value_or(static_cast<std::uint16_t>(attrs.size()));
  m.push_back(static_cast<std::uint8_t>(len >> 8));
  m.push_back(static_cast<std::uint8_t>(len));
  for (auto b : {0x21, 0x12, 0xA4, 0x42}) m.push_back(static_cast<std::uint8_t>(b));
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

Bytes attr(std::uint16_t type, const Bytes& value, bool pad = true) {
  Bytes a{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  while (pad && a.size() % 4) a.push_back(0);
  return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StunMessages, ResponseTable) {
  const auto id = id_0_to_11();
  const Bytes xor_v4 = attr(0x0020, hex("0001a14de1baa543"));    // 192.168.1.1:32863
  const Bytes mapped_a = attr(0x0001, hex("00011f900a000001"));  // 10.0.0.1:8080
  const Bytes mapped_b = attr(0x0001, hex("00010050c0000201"));  // 192.0.2.1:80
  // ::1 port 1234 XORed with the cookie and the transaction id.
  Bytes v6value = hex("0002");
  std::uint16_t xport = 1234 ^ 0x2112;
  v6value.push_back(static_cast<std::uint8_t>(xport >> 8));
  v6value.push_back(static_cast<std::uint8_t>(xport));
  std::uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key + 4);
  for (int i = 0; i < 16; ++i)
    v6value.push_back(static_cast<std::uint8_t>((i == 15 ? 1 : 0) ^ key[i]));
  const Bytes xor_v6 = attr(0x0020, v6value);

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"xor example", response(id, xor_v4), "192.168.1.1:32863"},
      {"xor ipv6 with the transaction id", response(id, xor_v6), "[::1]:1234"},
      {"mapped then xor", response(id, cat({mapped_a, xor_v4})), "192.168.1.1:32863"},
      {"xor then mapped", response(id, cat({xor_v4, mapped_a})), "192.168.1.1:32863"},
      {"only mapped", response(id, mapped_a), "10.0.0.1:8080"},
      {"two mapped: the second", response(id, cat({mapped_a, mapped_b})), "192.0.2.1:80"},
      {"unknown attribute skipped", response(id, cat({attr(0x8022, hex("414243")), xor_v4})),
       "192.168.1.1:32863"},
      {"bad family", response(id, attr(0x0020, hex("0003a14de1baa543"))), std::nullopt},
      {"bad family after mapped",
       response(id, cat({mapped_a, attr(0x0020, hex("0003a14de1baa543"))})), std::nullopt},
      {"short ipv4 value", response(id, attr(0x0020, hex("0001a14de1baa5"))), std::nullopt},
      {"attribute runs past the length", response(id, cat({mapped_a, hex("00200010")})),
       std::nullopt},
      {"missing last padding accepted",
       response(id, cat({attr(0x8022, hex("41")), attr(0x0001, hex("00011f900a000001"), false)})),
       "10.0.0.1:8080"},
      {"last attribute without padding",
       response(id, cat({mapped_a, attr(0x8022, hex("414243"), false)})), "10.0.0.1:8080"},
      {"error response", response(id, xor_v4, 0x0111), std::nullopt},
      {"request type", response(id, xor_v4, 0x0001), std::nullopt},
      {"length beyond the bytes", response(id, xor_v4, 0x0101, 64), std::nullopt},
      {"bytes after the length ignored", cat({response(id, xor_v4, 0x0101, 12), hex("deadbeef")}),
       "192.168.1.1:32863"},
      {"under 20 bytes", Bytes(19, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_stun_response(c.bytes, id);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    std::string text = got->address().is_v6()
                           ? "[" + got->address().to_string() + "]:" + std::to_string(got->port())
                           : got->address().to_string() + ":" + std::to_string(got->port());
    EXPECT_EQ(text, *c.want) << c.name;
  }
  Bytes wrong_cookie = response(id, xor_v4);
  wrong_cookie[4] ^= 1;
  EXPECT_FALSE(parse_stun_response(wrong_cookie, id));
}

// ---- against coturn and scripted servers on loopback ----

class StunBinding : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  static constexpr auto kLimit = 300ms;
};

TEST_F(StunBinding, CoturnMapsALoopbackSocketToItself) {
  qfh::testing::CoturnFixture coturn("127.0.0.1");
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  auto socket = loopback_socket(rt.executor());
  const auto own = socket.local_endpoint();
  std::vector<udp::endpoint> servers{udp::endpoint(ip::make_address("127.0.0.1"), coturn.port())};
  auto got = run(rt, stun_binding(socket, servers, kLimit));
  ASSERT_TRUE(got) << coturn.log();
  EXPECT_EQ(*got, own);
}

// A server of the other address family is skipped, not asked: a silent one of the other
// family comes first in the list, and asking it would cost the whole limit.
TEST_F(StunBinding, ASocketSkipsServersOfTheOtherFamily) {
  for (bool v6_socket : {false, true}) {
    SCOPED_TRACE(v6_socket ? "IPv6 socket" : "IPv4 socket");
    qfh::testing::CoturnFixture server(v6_socket ? "::1" : "127.0.0.1");
    if (v6_socket && !server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    auto silent = loopback_socket(rt.executor(), !v6_socket);
    auto socket = loopback_socket(rt.executor(), v6_socket);
    std::vector<udp::endpoint> servers{
        silent.local_endpoint(),
        udp::endpoint(ip::make_address(v6_socket ? "::1" : "127.0.0.1"), server.port())};
    const auto start = base::Clock::now();
    auto got = run(rt, stun_binding(socket, servers, 2s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, socket.local_endpoint());
    EXPECT_LT(elapsed_since(start), 1s);
    EXPECT_EQ(silent.available(), 0u) << "the server of the other family was asked";
  }
}

TEST_F(StunBinding, IPv6CoturnMapsAnIpv6Socket) {
  qfh::testing::CoturnFixture v6("::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
  auto socket = loopback_socket(rt.executor(), true);
  std::vector<udp::endpoint> servers{udp::endpoint(ip::make_address("::1"), v6.port())};
  auto got = run(rt, stun_binding(socket, servers, kLimit));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, socket.local_endpoint());
}

TEST_F(StunBinding, EachSilentServerGetsTheWholeLimit) {
  auto a = loopback_socket(rt.executor());
  auto b = loopback_socket(rt.executor());
  auto socket = loopback_socket(rt.executor());
  std::vector<udp::endpoint> servers{a.local_endpoint(), b.local_endpoint()};
  const auto start = base::Clock::now();
  auto got = run(rt, stun_binding(socket, servers, kLimit));
  const auto took = elapsed_since(start);
  EXPECT_FALSE(got);
  EXPECT_GE(took, 2 * kLimit);
  EXPECT_LT(took, 2 * kLimit + 1s);
  for (auto* server : {&a, &b}) {  // each got exactly one request: no retransmission
    std::array<std::uint8_t, 64> buf{};
    EXPECT_EQ(server->receive(boost::asio::buffer(buf)), 20u);
    EXPECT_EQ(server->available(), 0u);
  }
}

TEST_F(StunBinding, AnEmptyListGivesNothingAtOnce) {
  auto socket = loopback_socket(rt.executor());
  const auto start = base::Clock::now();
  EXPECT_FALSE(run(rt, stun_binding(socket, {}, 5s)));
  EXPECT_LT(elapsed_since(start), 1s);
}

// A server that answers the first request with `replies` (built from the request's id).
base::Task<void> scripted_server(
    udp::socket& server, std::function<std::vector<Bytes>(const StunTransactionId&)> replies) {
  std::array<std::uint8_t, 64> buf{};
  udp::endpoint from;
  auto n = co_await server.async_receive_from(boost::asio::buffer(buf), from,
                                              boost::asio::use_awaitable);
  if (n != 20) co_return;
  StunTransactionId id;
  std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
  for (auto& r : replies(id))
    co_await server.async_send_to(boost::asio::buffer(r), from, boost::asio::use_awaitable);
}

TEST_F(StunBinding, AnOversizeDatagramMovesOnToTheNextServer) {
  qfh::testing::CoturnFixture coturn("127.0.0.1");
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  auto fake = loopback_socket(rt.executor());
  auto socket = loopback_socket(rt.executor());
  boost::asio::co_spawn(
      boost::asio::make_strand(rt.executor()),
      scripted_server(fake,
                      [](const StunTransactionId& id) {
                        // A valid answer padded to 300 bytes by an unknown attribute: too large for
                        // the buffer.
                        Bytes pad(300 - 20 - 4 - 12 - 4, 0);
                        return std::vector<Bytes>{response(
                            id, cat({attr(0x0001, hex("00011f900a000001")), attr(0x8022, pad)}))};
                      }),
      boost::asio::detached);
  std::vector<udp::endpoint> servers{fake.local_endpoint(),
                                     udp::endpoint(ip::make_address("127.0.0.1"), coturn.port())};
  const auto start = base::Clock::now();
  auto got = run(rt, stun_binding(socket, servers, 3s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, socket.local_endpoint());  // coturn's answer, not the fake's 10.0.0.1
  EXPECT_LT(elapsed_since(start), 2s);
}

TEST_F(StunBinding, ErrorsForeignIdsAndOtherSendersAreIgnoredUntilTheDeadline) {
  auto fake = loopback_socket(rt.executor());
  auto stranger = loopback_socket(rt.executor());
  auto socket = loopback_socket(rt.executor());
  const auto own = socket.local_endpoint();
  const Bytes good = attr(0x0001, hex("00011f900a000001"));
  // The stranger sends a valid-looking answer from the wrong address first.
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                        scripted_server(fake,
                                        [&](const StunTransactionId& id) {
                                          auto foreign = id;
                                          foreign[0] ^= 0xff;
                                          Bytes from_stranger = response(id, good);
                                          stranger.send_to(boost::asio::buffer(from_stranger), own);
                                          return std::vector<Bytes>{response(id, good, 0x0111),
                                                                    response(foreign, good),
                                                                    response(id, good)};
                                        }),
                        boost::asio::detached);
  std::vector<udp::endpoint> servers{fake.local_endpoint()};
  auto got = run(rt, stun_binding(socket, servers, 3s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address().to_string(), "10.0.0.1");

  // Only the ignorable ones: nothing, after the limit.
  auto fake2 = loopback_socket(rt.executor());
  boost::asio::co_spawn(
      boost::asio::make_strand(rt.executor()),
      scripted_server(
          fake2,
          [&](const StunTransactionId& id) {
            auto foreign = id;
            foreign[5] ^= 1;
            return std::vector<Bytes>{response(id, good, 0x0111), response(foreign, good)};
          }),
      boost::asio::detached);
  std::vector<udp::endpoint> servers2{fake2.local_endpoint()};
  const auto start = base::Clock::now();
  EXPECT_FALSE(run(rt, stun_binding(socket, servers2, kLimit)));
  EXPECT_GE(elapsed_since(start), kLimit);
}

}  // namespace
}  // namespace qfh::p2p
