// Sealed frames against raw OpenSSL ChaCha20-Poly1305 on buffers of the same sizes, and full
// XX handshakes (in memory, and over a socket pair). Prints the ratio sealed/raw per size and
// channel/sealed frames, each from the medians of the repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <string>

#include <boost/asio/local/connect_pair.hpp>
#include <openssl/evp.h>

#include "bench_ratios.hpp"
#include "qfh/transport/channel.hpp"

namespace {

using namespace qfh;
using namespace qfh::transport;
namespace asio = boost::asio;

SharedTransportKeys initiator_keys() {
  auto a = noise::generate_keypair();
  auto b = noise::generate_keypair();
  auto init = noise::HandshakeState::create(noise::HandshakeRole::Initiator, a.private_key.view());
  auto resp = noise::HandshakeState::create(noise::HandshakeRole::Responder, b.private_key.view());
  (void)resp->read_message(*init->write_message({}));
  (void)init->read_message(*resp->write_message({}));
  (void)resp->read_message(*init->write_message({}));
  return std::make_shared<noise::TransportKeys>(std::move(*init->into_transport()));
}

void BM_SealFrame(benchmark::State& state) {
  FrameSealer sealer(initiator_keys());
  sealer.plaintext().assign(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = seal_frame(sealer);
    if (!frame) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work done directly: one context keyed once, a fresh nonce per message, output
// written beside a 4-byte prefix as the sealer does.
void BM_RawChaChaPoly(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  base::Bytes key(32, 7), plain(n, 0x5a), out(n + 20);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    std::uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    ++nonce;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data() + 4, &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + 4 + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 4 + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HandshakeInMemory(benchmark::State& state) {
  auto a = noise::generate_keypair();
  auto b = noise::generate_keypair();
  for (auto _ : state) {
    auto init =
        noise::HandshakeState::create(noise::HandshakeRole::Initiator, a.private_key.view());
    auto resp =
        noise::HandshakeState::create(noise::HandshakeRole::Responder, b.private_key.view());
    (void)resp->read_message(*init->write_message({}));
    (void)init->read_message(*resp->write_message({}));
    (void)resp->read_message(*init->write_message({}));
    benchmark::DoNotOptimize(init->into_transport());
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandshakeSocketPair(benchmark::State& state) {
  base::Runtime rt(2);
  const Identity controller = Identity::generate();
  const Identity host = Identity::generate();
  for (auto _ : state) {
    asio::local::stream_protocol::socket x(rt.executor()), y(rt.executor());
    asio::local::connect_pair(x, y);
    std::promise<bool> done;
    asio::co_spawn(
        rt.executor(),
        [&]() -> base::Task<bool> {
          using namespace asio::experimental::awaitable_operators;
          auto [i, r] = co_await (secure_handshake(make_unix_stream(std::move(x)), controller) &&
                                  respond_handshake(make_unix_stream(std::move(y)), host));
          co_return i.has_value() && r.has_value();
        },
        [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    if (!done.get_future().get()) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SealFrame)->Arg(1024)->Arg(16384)->Arg(65519);
BENCHMARK(BM_RawChaChaPoly)->Arg(1024)->Arg(16384)->Arg(65519);
BENCHMARK(BM_HandshakeInMemory);
BENCHMARK(BM_HandshakeSocketPair)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qfh::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string channel = "BM_ChannelLoopbackTcp/real_time";
  qfh::bench::print_ratio(
      "channel/sealed frames over loopback TCP at 60000 bytes", reporter.median_rate(channel),
      reporter.median_rate("BM_SealedFramesLoopbackTcp/real_time"), reporter.repetitions(channel));
  for (const std::string size : {"1400", "65536"}) {
    const std::string with = "BM_SealedFramesBound/" + size + "/1/real_time";
    qfh::bench::print_ratio("in-flight bound on/off over loopback TCP at " + size + " bytes",
                            reporter.median_rate(with),
                            reporter.median_rate("BM_SealedFramesBound/" + size + "/0/real_time"),
                            reporter.repetitions(with));
  }
  for (const std::string size : {"1024", "16384", "65519"}) {
    const std::string sealed = "BM_SealFrame/" + size;
    qfh::bench::print_ratio("sealed/raw at " + size + " bytes", reporter.median_rate(sealed),
                            reporter.median_rate("BM_RawChaChaPoly/" + size),
                            reporter.repetitions(sealed));
  }
  benchmark::Shutdown();
  return 0;
}
