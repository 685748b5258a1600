// The relay tunnel's throughput beside a plain TLS WebSocket echo: 64 MiB one way through the
// test relay (host and controller joined with the relay's own token), and 64 MiB to an echo
// server and back over one tunnel. Both cross two TLS WebSocket legs on loopback.
#include "tunnel.hpp"

#include <cstdio>

#include <boost/asio/strand.hpp>

#include "qfh/rendezvous/client.hpp"
#include "qfh/transport/tunnel.hpp"
#include "relay/test_relay.hpp"
#include "run.hpp"
#include "ws_echo_server.hpp"

namespace qfh::bench {

namespace {

namespace asio = boost::asio;
namespace relay = rendezvous::relay;
using base::Task;
using namespace std::chrono_literals;

constexpr std::size_t kMessage = 65536;
constexpr std::size_t kTotal = 64u * 1024 * 1024;

using Rate = std::expected<double, std::string>;  // MB/s

Task<std::string> write_all(transport::TunnelStream& stream, std::size_t total) {
  const base::Bytes block(kMessage, 0x5A);
  for (std::size_t sent = 0; sent < total; sent += kMessage) {
    auto w = co_await stream.write(base::ByteView(block.data(), block.size()));
    if (!w) co_return "write: " + w.error().display();
  }
  auto f = co_await stream.flush();
  if (!f) co_return "flush: " + f.error().display();
  co_return std::string();
}

// Reads `total` bytes while `writer` (already started) writes them; the MB/s from `started`.
Task<Rate> read_all(transport::TunnelStream& stream, std::size_t total, base::TaskHandle writer,
                    std::shared_ptr<std::string> write_error,
                    std::chrono::steady_clock::time_point started) {
  base::Bytes buffer(kMessage * 2);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await stream.read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) co_return std::unexpected("read: " + n.error().display());
    if (*n == 0)
      co_return std::unexpected(write_error->empty() ? std::string("the stream ended early")
                                                     : *write_error);
    got += *n;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  co_await writer.join();
  co_return static_cast<double>(total) / 1e6 / seconds;
}

Task<void> write_task(transport::TunnelStream& stream, std::size_t total,
                      std::shared_ptr<std::string> error) {
  *error = co_await write_all(stream, total);
}

Task<Rate> through_relay(const testing::TestRelay& test_relay) {
  auto pairing = co_await pair_through_relay(test_relay.config());
  if (!pairing) co_return std::unexpected(pairing.error());
  const auto config = test_relay.config();
  const rendezvous::JoinToken token = pairing->token;

  std::optional<transport::TunnelStream> ends[2];
  for (auto& end : ends) {
    auto data = co_await rendezvous::connect_relay(config);
    if (!data) co_return std::unexpected("relay route: " + data.error().display());
    auto joined = co_await rendezvous::send_join_token(std::move(*data), token);
    if (!joined) co_return std::unexpected("join: " + joined.error().display());
    end.emplace(std::move(*joined));
  }
  auto error = std::make_shared<std::string>();
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto writing = write_task(*ends[0], kTotal, error);
  auto writer = base::spawn(ex, std::move(writing));
  auto reading = read_all(*ends[1], kTotal, writer, error, started);
  co_return co_await std::move(reading);
}

Task<Rate> through_echo(std::uint16_t port, transport::TlsConfigPtr tls) {
  transport::HostPort target{"127.0.0.1", port};
  std::string path = "/echo";
  std::optional<transport::HostPort> proxy;
  auto opened = co_await transport::open_tunnel(std::move(target), std::move(path), std::move(tls),
                                                std::move(proxy));
  if (!opened) co_return std::unexpected("echo tunnel: " + opened.error().display());
  auto error = std::make_shared<std::string>();
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto writing = write_task(*opened, kTotal, error);
  auto writer = base::spawn(ex, std::move(writing));
  auto reading = read_all(*opened, kTotal, writer, error, started);
  co_return co_await std::move(reading);
}

void print(const char* name, const Rate& rate) {
  if (rate)
    std::printf("%-44s %8.1f MB/s\n", name, *rate);
  else
    std::printf("%s: skipped (%s)\n", name, rate.error().c_str());
}

}  // namespace

Task<std::expected<RelayPairing, std::string>> pair_through_relay(transport::RelayConfig config) {
  using Failed = std::unexpected<std::string>;
  auto host_id = transport::Identity::generate(), controller_id = transport::Identity::generate();
  auto host_control = co_await rendezvous::connect_relay_control(config, host_id);
  if (!host_control) co_return Failed("host control: " + host_control.error().display());
  rendezvous::RelayRequest reg{relay::Register{rendezvous::kRelayVersion, {}}};
  auto reg_sent = co_await rendezvous::send_relay_message(*host_control, std::move(reg));
  if (!reg_sent) co_return Failed("register not sent");
  auto registered = co_await rendezvous::read_relay_message(*host_control);
  const auto* nook = registered ? std::get_if<relay::Registered>(&registered->value) : nullptr;
  if (!nook) co_return Failed("not registered");
  auto controller_control = co_await rendezvous::connect_relay_control(config, controller_id);
  if (!controller_control)
    co_return Failed("controller control: " + controller_control.error().display());
  rendezvous::RelayRequest connect{relay::Connect{rendezvous::kRelayVersion, nook->nook_id}};
  auto connect_sent =
      co_await rendezvous::send_relay_message(*controller_control, std::move(connect));
  if (!connect_sent) co_return Failed("connect not sent");
  auto reply = co_await rendezvous::read_relay_message(*controller_control);
  const auto* offer = reply ? std::get_if<relay::Offer>(&reply->value) : nullptr;
  if (!offer) co_return Failed("no offer from the relay");
  using Controls =
      std::pair<rendezvous::RelayControlConnection, rendezvous::RelayControlConnection>;
  RelayPairing out{offer->token, std::make_shared<Controls>(std::move(*host_control),
                                                            std::move(*controller_control))};
  co_return out;
}

void tunnel_figures() {
  std::printf("\n-- relay tunnel, 64 MiB one way, beside a plain TLS WebSocket echo\n");
  base::Runtime rt(1, 2);  // one worker: a tunnel's reader and writer take turns
  {
    testing::TestRelay test_relay;
    print("relay tunnel (controller -> relay -> host)",
          run_now(rt, through_relay(test_relay), 60s));
  }
  {
    auto pki = testing::TestPki::generate({"localhost"}, {"127.0.0.1"});
    testing::TempDir dir;
    auto ca = dir.write("ca.pem", pki.ca_cert_pem);
    auto tls = transport::build_tls_client_config({ca});
    if (!tls) {
      std::printf("TLS WebSocket echo: skipped (%s)\n", tls.error().display().c_str());
      return;
    }
    testing::WsEchoServer echo(pki, {});
    print("TLS WebSocket echo (there and back)", run_now(rt, through_echo(echo.port(), *tls), 60s));
  }
}

}  // namespace qfh::bench
