#include "quic_link.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace qfh::p2p {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 7320;
constexpr auto kConnectLimit = 10s;
constexpr auto kSampleEvery = 5ms;

// Every task given here bounds itself, so waiting for its end is bounded too.
template <class T>
T run_here(base::Runtime& rt, Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(task),
                 [&](std::exception_ptr e, T value) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(std::move(value));
                 });
  return fut.get();
}

std::expected<QuicConfigPtr, P2pError> config_for(Role role, const P2pCertificate& own,
                                                  const Digest32& pin,
                                                  const TransportConfig& transport) {
  auto base = build_quic_config(role, TlsIdentity{{own.certificate}, own.private_key}, pin,
                                std::nullopt, P2pTimings{});
  if (!base) return base;
  auto copy = std::make_shared<QuicConfig>(**base);
  copy->transport.congestion_control = transport.congestion_control;
  copy->transport.bound_in_flight = transport.bound_in_flight;
  return copy;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct SenderFigures {
  std::string error;
  std::vector<std::uint64_t> in_flight;
  std::vector<double> rtt_ms;
  double min_rtt_ms = 0;
};

Task<SenderFigures> send_all(udp::socket socket, QuicConfigPtr config, CheckId proof,
                             std::size_t total, Clock::duration warm_up) {
  SenderFigures out;
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(config));
  if (!endpoint) {
    out.error = endpoint.error().display();
    co_return out;
  }
  auto accepted = co_await base::with_timeout((*endpoint)->accept(), kConnectLimit);
  if (!accepted || !*accepted) {
    out.error = accepted ? accepted->error().display() : "no connection came";
    co_return out;
  }
  auto& stream = **accepted;
  CheckId got{};
  for (std::size_t have = 0; have < got.size();) {
    auto n = co_await stream->read_some(std::span<std::uint8_t>(got).subspan(have));
    if (!n || *n == 0) {
      out.error = "the proof did not arrive";
      co_return out;
    }
    have += *n;
  }
  if (got != proof) {
    out.error = "a wrong proof arrived";
    co_return out;
  }
  const std::vector<std::uint8_t> block(65536, 0x5a);
  const auto started = Clock::now();
  auto last_sample = started;
  for (std::size_t done = 0; done < total;) {
    auto n =
        co_await stream->write_some(ByteView(block.data(), std::min(block.size(), total - done)));
    if (!n) {
      out.error = "the write failed: " + n.error().display();
      co_return out;
    }
    done += *n;
    const auto now = Clock::now();
    if (now - started >= warm_up && now - last_sample >= kSampleEvery) {
      last_sample = now;
      if (auto st = co_await stream->path_stats()) {
        out.in_flight.push_back(st->bytes_in_flight);
        out.rtt_ms.push_back(ms(st->latest_rtt));
        out.min_rtt_ms = ms(st->min_rtt);
      }
    }
  }
  (void)co_await stream->shutdown();
  // The receiver lets go of the stream once it has everything; until then the bytes need us.
  std::array<std::uint8_t, 64> sink{};
  (void)co_await base::with_timeout(stream->read_some(sink), 60s);
  co_return out;
}

struct ReceiverFigures {
  std::string error;
  std::size_t received = 0;
  double seconds = 0;
};

Task<ReceiverFigures> receive_all(udp::socket socket, QuicConfigPtr config, udp::endpoint host,
                                  CheckId proof, std::size_t total) {
  ReceiverFigures out;
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(config));
  if (!endpoint) {
    out.error = endpoint.error().display();
    co_return out;
  }
  auto connected = co_await base::with_timeout((*endpoint)->connect(host), kConnectLimit);
  if (!connected || !*connected) {
    out.error = connected ? connected->error().display() : "the handshake did not finish";
    co_return out;
  }
  auto stream = std::move(**connected);
  if (auto w = co_await write_proof(*stream, proof); !w) {
    out.error = w.error().display();
    co_return out;
  }
  std::vector<std::uint8_t> buffer(65536);
  Clock::time_point first{}, last{};
  while (out.received < total) {
    auto n = co_await base::with_timeout(stream->read_some(buffer), 20s);
    if (!n || !*n || **n == 0) break;
    last = Clock::now();
    if (out.received == 0) first = last;
    out.received += **n;
  }
  out.seconds = std::chrono::duration<double>(last - first).count();
  co_return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

const char* congestion_control_name(CongestionControl c) {
  switch (c) {
    case CongestionControl::Cubic:
      return "CUBIC";
    case CongestionControl::Bbr:
      return "BBR";
    case CongestionControl::Bbr2:
      return "BBRv2";
  }
  return "?";
}

QuicLinkRun stream_over_link(const qfh::testing::LinkLab& lab, const TransportConfig& transport,
                             std::size_t total, Clock::duration warm_up) {
  QuicLinkRun run;
  auto host_cert = make_p2p_certificate();
  auto controller_cert = make_p2p_certificate();
  if (!host_cert || !controller_cert) {
    run.error = "no certificate";
    return run;
  }
  auto host_config = config_for(Role::Host, *host_cert, controller_cert->digest, transport);
  auto controller_config =
      config_for(Role::Controller, *controller_cert, host_cert->digest, transport);
  if (!host_config || !controller_config) {
    run.error = "no QUIC configuration";
    return run;
  }
  CheckId proof{};
  proof.fill(0x42);
  auto sender = qfh::testing::run_in_netns(lab.ns("a"), [&] {
    base::Runtime rt(1, 1);
    udp::socket socket(rt.executor(), udp::endpoint(udp::v4(), kPort));
    return run_here(rt, send_all(std::move(socket), *host_config, proof, total, warm_up));
  });
  auto receiver = qfh::testing::run_in_netns(lab.ns("b"), [&] {
    base::Runtime rt(1, 1);
    udp::socket socket(rt.executor(), udp::endpoint(udp::v4(), 0));
    const udp::endpoint host(asio::ip::make_address_v4(qfh::testing::LinkLab::kHost), kPort);
    return run_here(rt, receive_all(std::move(socket), *controller_config, host, proof, total));
  });
  ReceiverFigures got;
  SenderFigures sent;
  try {
    got = receiver.get();
    sent = sender.get();
  } catch (const std::exception& e) {
    run.error = e.what();
    return run;
  }
  run.error = !sent.error.empty() ? sent.error : got.error;
  run.received = got.received;
  run.seconds = got.seconds;
  if (got.seconds > 0) run.mbit = static_cast<double>(got.received) * 8 / got.seconds / 1e6;
  run.samples = sent.in_flight.size();
  if (!sent.in_flight.empty()) {
    auto v = sent.in_flight;
    std::sort(v.begin(), v.end());
    run.median_in_flight = v[v.size() / 2];
    run.most_in_flight = v.back();
  }
  run.rtt_median_ms = percentile(sent.rtt_ms, 0.5);
  run.rtt_p95_ms = percentile(sent.rtt_ms, 0.95);
  run.min_rtt_ms = sent.min_rtt_ms;
  return run;
}

}  // namespace qfh::p2p
