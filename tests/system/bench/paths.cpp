#include "paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/files/outgoing.hpp"
#include "qfh/input/input.hpp"
#include "qfh/media/reassembly.hpp"
#include "qfh/media/units.hpp"
#include "qfh/p2p/quic.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/session/host.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/tunnel.hpp"
#include "qfh/vnc/client.hpp"
#include "host_stand_ins.hpp"
#include "run.hpp"
#include "tunnel.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

extern char** environ;

namespace qfh::bench {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using M = ChannelMessage;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Waits until a task has ended, so nothing it refers to goes away under it; false when it did
// not end within `limit` (a write stuck on a dead path), and then it is left.
bool join_bounded(base::Runtime& rt, base::TaskHandle& task,
                  std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (!task) return true;
  auto join = [](base::TaskHandle h) -> Task<int> {
    co_await h.join();
    co_return 0;
  };
  return run_bounded(rt, join(task), limit).has_value();
}

// The same after asking the task to stop.
bool stop_and_join(base::Runtime& rt, base::TaskHandle& task,
                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (task) task.stop();
  return join_bounded(rt, task, limit);
}

int code_of_bgra(const std::uint8_t* picture, std::size_t stride, std::uint32_t width,
                 std::uint32_t height) {
  if (width < 2 * kMarkerSquare || height < kMarkerSquare) return -1;
  auto at = [&](int x) {
    const std::uint8_t* p =
        picture + static_cast<std::size_t>(kSampleY) * stride + static_cast<std::size_t>(x) * 4;
    return Rgb{p[2], p[1], p[0]};
  };
  return marker_code(at(kSampleAx), at(kSampleBx));
}

// BT.709 limited range, as the host's encoder converts.
Rgb rgb_of_yuv(int y, int u, int v) {
  const double c = 1.164 * (y - 16), d = u - 128.0, e = v - 128.0;
  return Rgb{static_cast<int>(c + 1.793 * e), static_cast<int>(c - 0.213 * d - 0.533 * e),
             static_cast<int>(c + 2.112 * d)};
}

int code_of_yuv(const AVFrame* f) {
  if (f->width < 2 * kMarkerSquare || f->height < kMarkerSquare) return -1;
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return -1;
  auto at = [&](int x) {
    return rgb_of_yuv(f->data[0][kSampleY * f->linesize[0] + x],
                      f->data[1][(kSampleY / 2) * f->linesize[1] + x / 2],
                      f->data[2][(kSampleY / 2) * f->linesize[2] + x / 2]);
  };
  return marker_code(at(kSampleAx), at(kSampleBx));
}

// ---------------------------------------------------------------- the paths' streams

using StreamResult = std::expected<std::unique_ptr<transport::ByteStream>, std::string>;

std::expected<transport::RelayConfig, std::string> relay_config(const std::string& line,
                                                                const std::string& ca) {
  auto spec = transport::parse_relay_spec(line);
  if (!spec) return std::unexpected("relay line: " + spec.error().display());
  auto tls = transport::build_tls_client_config({std::filesystem::path(ca)});
  if (!tls) return std::unexpected("relay CA: " + tls.error().display());
  return transport::build_relay_routes(*spec, *tls, std::nullopt, false);
}

// One side's relay connection, joined with the pair's token: the tunnel the session runs in.
Task<StreamResult> join_relay(transport::RelayConfig config, rendezvous::JoinToken token) {
  auto data = co_await rendezvous::connect_relay(config);
  if (!data) co_return std::unexpected("relay route: " + data.error().display());
  auto joined = co_await rendezvous::send_join_token(std::move(*data), token);
  if (!joined) co_return std::unexpected("join: " + joined.error().display());
  co_return std::unique_ptr<transport::ByteStream>(
      transport::PathStream::tunnel(std::move(*joined)));
}

// What the two ends of a QUIC pair hold, handed to the host process in a file: its own
// certificate and key, the controller's certificate digest and the proof the controller
// writes first, one hex line each.
struct QuicSecrets {
  p2p::P2pCertificate host;
  p2p::Digest32 controller_digest{};
  p2p::CheckId proof{};
};

bool write_secrets(const std::filesystem::path& file, const QuicSecrets& s) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (base::ByteView part :
       {base::ByteView(s.host.certificate), base::ByteView(s.host.private_key),
        base::ByteView(s.controller_digest), base::ByteView(s.proof)})
    text += base::to_hex(part) + "\n";
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

std::optional<QuicSecrets> read_secrets(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string lines[4];
  for (auto& line : lines)
    if (!std::getline(in, line)) return std::nullopt;
  auto cert = base::from_hex(lines[0]), key = base::from_hex(lines[1]),
       digest = base::from_hex(lines[2]), proof = base::from_hex(lines[3]);
  QuicSecrets s;
  if (!cert || !key || !digest || !proof || digest->size() != 32 || proof->size() != 16)
    return std::nullopt;
  s.host.certificate = std::move(*cert);
  s.host.private_key = std::move(*key);
  base::Sha256 hash;
  hash.update(base::ByteView(s.host.certificate));
  s.host.digest = hash.digest();
  std::copy(digest->begin(), digest->end(), s.controller_digest.begin());
  std::copy(proof->begin(), proof->end(), s.proof.begin());
  return s;
}

// The controller's end: connects to the host's UDP port, opens the stream and writes the proof,
// as the upgrade's client does. The host may still be starting: a refused or silent attempt is
// tried again, for at most 20 s.
Task<StreamResult> connect_quic(udp::endpoint host, p2p::P2pCertificate own, p2p::Digest32 pin,
                                p2p::CheckId proof, std::optional<std::chrono::milliseconds> rtt) {
  auto ex = co_await asio::this_coro::executor;
  std::string why = "no attempt";
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return std::unexpected("UDP socket: " + ec.message());
    std::optional<Clock::duration> measured;
    if (rtt) measured = *rtt;
    auto connecting = p2p::connect_quic_client(std::move(socket), host, own, pin, measured);
    auto stream = co_await std::move(connecting);
    if (stream) {
      auto proved = co_await p2p::write_proof(**stream, proof);
      if (!proved) co_return std::unexpected("QUIC proof: " + proved.error().display());
      co_return std::unique_ptr<transport::ByteStream>(std::move(*stream));
    }
    why = stream.error().display();
    co_await base::sleep_for(200ms);
  }
  co_return std::unexpected("QUIC: " + why);
}

// The host's end: the first connection on its UDP port, its stream and the proof checked.
Task<StreamResult> accept_quic(udp::socket socket, QuicSecrets secrets) {
  p2p::P2pTimings timings;
  timings.quic_phase = 40s;  // the controller retries for 20 s while this side starts
  auto accepting = p2p::run_quic_server(std::move(socket), secrets.host, secrets.controller_digest,
                                        secrets.proof, timings);
  auto stream = co_await std::move(accepting);
  if (!stream) co_return std::unexpected("QUIC: " + stream.error().display());
  co_return std::unique_ptr<transport::ByteStream>(std::move(*stream));
}

// ---------------------------------------------------------------- the own-protocol controller

// The controller's back-end for screen units: reassembly per kind, then the decoder of each
// (FFmpeg's for H.264, which the app hands to its page), then the marker of the picture.
struct OwnState {
  OwnState(base::Executor e, Recorder& r) : ex(e), write_lock(e), recorder(r) {}
  ~OwnState() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&h264);
  }
  std::optional<transport::ChannelReader> reader;
  std::optional<transport::ChannelWriter> writer;
  base::Executor ex;
  base::AsyncMutex write_lock;
  Recorder& recorder;
  media::ChunkReassembler deflate, h264_units, qfhc_units;
  codec::QfhcDecoder qfhc;
  AVCodecContext* h264 = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::atomic<std::uint64_t> pictures{0};
  std::optional<Clock::time_point> key_asked;
  // The upload running beside the pictures: the host's replies for its id go to `replies`.
  mutable std::mutex upload_mutex;
  UploadState upload;
  std::optional<std::uint32_t> reply_id;
  std::shared_ptr<base::BoundedQueue<ChannelMessage>> replies;
  std::atomic<bool> stop_upload{false};
  // The relay path paces uploads end to end, as the app's controller does there.
  std::shared_ptr<files::UploadPacing> pacing;

  void route_reply(ChannelMessage&& m) {
    std::uint32_t id = 0;
    if (const auto* a = std::get_if<M::FileAnswer>(&m.value))
      id = a->id;
    else if (const auto* r = std::get_if<M::FileResult>(&m.value))
      id = r->id;
    else
      return;
    std::lock_guard lock(upload_mutex);
    if (reply_id == id && replies) (void)replies->try_send(std::move(m));
  }

  bool open_h264() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    h264 = avcodec_alloc_context3(codec);
    h264->flags |= AV_CODEC_FLAG_LOW_DELAY;
    h264->thread_type = FF_THREAD_SLICE;
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    return avcodec_open2(h264, codec, nullptr) == 0;
  }

  Task<bool> send(ChannelPayload payload) {
    auto guard = co_await write_lock.lock();
    if (!writer) co_return false;
    auto sent = co_await transport::send_payload(*writer, payload);
    co_return sent.has_value();
  }

  void shown(int code) {
    pictures.fetch_add(1);
    std::lock_guard lock(recorder_mutex);
    if (!detached) recorder.picture(code, Clock::now());
  }
  // The path is gone but a task of it may still run: it no longer reaches the recorder.
  void detach() {
    std::lock_guard lock(recorder_mutex);
    detached = true;
  }
  std::mutex recorder_mutex;
  bool detached = false;

  // True when a key picture should be asked for.
  bool take(transport::Chunk chunk) {
    media::ChunkReassembler* r = chunk.kind == transport::ChunkKind::H264Unit       ? &h264_units
                                 : chunk.kind == transport::ChunkKind::QfhcUnit     ? &qfhc_units
                                 : chunk.kind == transport::ChunkKind::DeflateFrame ? &deflate
                                                                                    : nullptr;
    if (!r) return false;
    auto pushed = r->push(chunk.id, chunk.index, chunk.last, std::move(chunk.data));
    if (!pushed || !*pushed) return false;
    const std::vector<std::uint8_t> unit = std::move(**pushed);
    switch (chunk.kind) {
      case transport::ChunkKind::DeflateFrame: {
        auto picture = media::decode_deflate_frame(unit);
        if (picture)
          shown(code_of_bgra(picture->pixels().data(), picture->stride(), picture->width(),
                             picture->height()));
        return false;
      }
      case transport::ChunkKind::QfhcUnit: {
        auto split = media::split_qfhc_unit(unit);
        if (!split) return true;
        auto decoded = qfhc.decode_packet(split->packet);
        if (!decoded) return decoded.error().kind != codec::CodecError::Kind::UnsupportedVersion;
        if (qfhc.has_picture())
          shown(code_of_bgra(qfhc.picture().data(), std::size_t{qfhc.width()} * 4, qfhc.width(),
                             qfhc.height()));
        return false;
      }
      default: {
        if (unit.size() <= media::H264Unit::kHeaderSize) return true;
        const std::size_t n = unit.size() - media::H264Unit::kHeaderSize;
        if (av_new_packet(packet, static_cast<int>(n)) != 0) return false;
        std::memcpy(packet->data, unit.data() + media::H264Unit::kHeaderSize, n);
        const int sent = avcodec_send_packet(h264, packet);
        av_packet_unref(packet);
        if (sent != 0) return true;
        while (avcodec_receive_frame(h264, frame) == 0) {
          shown(code_of_yuv(frame));
          av_frame_unref(frame);
        }
        return false;
      }
    }
  }

  // The app's controller tells a quiet host that it is still there; so does this one.
  static Task<void> keep_alive(std::shared_ptr<OwnState> self) {
    for (;;) {
      co_await base::sleep_for(10s);
      ChannelPayload alive(M(M::Keepalive{}));
      if (!co_await self->send(std::move(alive))) co_return;
    }
  }

  static Task<void> read_all(std::shared_ptr<OwnState> self) {
    for (;;) {
      auto got = co_await transport::channel_reader(*self->reader);
      if (!got) co_return;
      if (auto* m = std::get_if<ChannelMessage>(&got->value)) {
        if (const auto* pong = std::get_if<M::Pong>(&m->value); pong && self->pacing)
          (void)self->pacing->answered(pong->sequence, Clock::now());
        self->route_reply(std::move(*m));
        continue;
      }
      auto* chunk = std::get_if<transport::Chunk>(&got->value);
      if (!chunk) continue;
      if (!self->take(std::move(*chunk))) continue;
      // Decode problems ask for a key picture at most once a second.
      const auto now = Clock::now();
      if (self->key_asked && now - *self->key_asked < 1s) continue;
      self->key_asked = now;
      ChannelPayload ask(M(M::KeyframeRequest{}));
      (void)co_await self->send(std::move(ask));
    }
  }
};

// The upload's way to the host: the path's own channel, the host's replies routed by id.
class PathUpload final : public files::UploadLink {
 public:
  explicit PathUpload(std::shared_ptr<OwnState> state) : state_(std::move(state)) {}
  std::expected<void, std::string> expect_reply(std::uint32_t id) override {
    std::lock_guard lock(state_->upload_mutex);
    state_->reply_id = id;
    state_->replies = std::make_shared<base::BoundedQueue<ChannelMessage>>(state_->ex, 8);
    return {};
  }
  void forget_reply(std::uint32_t id) override {
    std::lock_guard lock(state_->upload_mutex);
    if (state_->reply_id == id) state_->reply_id.reset();
  }
  Task<std::expected<void, std::string>> send(ChannelPayload item) override {
    // Named first: g++ 12 may destroy a temporary handed straight to a coroutine call twice.
    auto sending = state_->send(std::move(item));
    if (co_await std::move(sending)) co_return std::expected<void, std::string>{};
    co_return std::unexpected(std::string("the session has ended"));
  }
  Task<std::expected<ChannelMessage, std::string>> reply(std::uint32_t,
                                                         std::chrono::milliseconds limit) override {
    std::shared_ptr<base::BoundedQueue<ChannelMessage>> replies;
    {
      std::lock_guard lock(state_->upload_mutex);
      replies = state_->replies;
    }
    if (!replies) co_return std::unexpected(std::string("no reply awaited"));
    auto receiving = replies->receive();
    auto got = co_await base::with_timeout(std::move(receiving), limit);
    if (!got || !*got) co_return std::unexpected(std::string("the host did not respond in time"));
    co_return std::move(**got);
  }
  bool cancelled() override { return state_->stop_upload.load(); }
  std::shared_ptr<files::UploadPacing> pacing() override { return state_->pacing; }
  void started(std::uint32_t, std::uint64_t) override {}
  void resumed(std::uint64_t) override {}
  void progress(std::uint64_t done) override {
    std::lock_guard lock(state_->upload_mutex);
    state_->upload.sent = done;
  }

  static Task<void> run(std::shared_ptr<OwnState> state, std::filesystem::path file,
                        boost::asio::thread_pool& pool) {
    PathUpload link(state);
    files::UploadRequest request{.path = std::move(file)};
    auto sending = files::send_upload(link, std::move(request), pool);
    auto done = co_await std::move(sending);
    std::lock_guard lock(state->upload_mutex);
    state->upload.ended = true;
    if (!done) state->upload.error = done.error();
  }

 private:
  std::shared_ptr<OwnState> state_;
};

class OwnPath final : public ScreenPath {
 public:
  OwnPath(base::Runtime& rt, Recorder& recorder)
      : rt_(rt), state_(std::make_shared<OwnState>(rt.executor(), recorder)) {}
  ~OwnPath() override {
    // Every wait is bounded: a path whose writer is stuck must not stop the benchmark; what
    // does not end is left behind, holding only its own shared state.
    state_->stop_upload = true;
    bool ended = stop_and_join(rt_, upload_);
    ended = join_bounded(rt_, release_) && ended;
    ended = stop_and_join(rt_, keeper_) && ended;
    if (state_->writer) {
      auto bye = [](std::shared_ptr<OwnState> s) -> Task<bool> {
        ChannelPayload payload(M(M::Bye{"benchmark done"}));
        co_return co_await s->send(std::move(payload));
      };
      ended = run_bounded(rt_, bye(state_), std::chrono::seconds(10)).has_value() && ended;
    }
    // The host ends after the Bye; a host that does not is stopped.
    for (int i = 0; i < 100 && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ended = stop_and_join(rt_, reader_) && ended;
    state_->detach();
    if (!ended) std::printf("  (a task of the path did not end within 10 s and was left)\n");
    if (!secrets_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(secrets_file_, ec);
    }
  }
  pid_t server_pid() const override { return pid_; }
  // Returns once the press is out; the release follows on its own, as a user's comes later
  // (the VNC path queues both without waiting). Waiting for the release too would time the
  // file frame it may wait behind as part of the echo.
  bool press_key(std::uint32_t vk) override {
    auto send_key = [](std::shared_ptr<OwnState> s, std::uint32_t key, bool down) -> Task<bool> {
      ChannelPayload event(
          M(M::Input{transport::InputEvent{transport::InputEvent::Key{key, down}}}));
      co_return co_await s->send(std::move(event));
    };
    if (!join_bounded(rt_, release_)) return false;  // the last release goes first
    release_ = {};
    if (!run_bounded(rt_, send_key(state_, vk, true), std::chrono::seconds(10)).value_or(false))
      return false;
    auto release = [](std::shared_ptr<OwnState> s, std::uint32_t key,
                      decltype(send_key) send) -> Task<void> {
      (void)co_await send(s, key, false);
    };
    release_ = base::spawn(asio::make_strand(rt_.executor()), release(state_, vk, send_key));
    return true;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  bool start_upload(const std::filesystem::path& file) {
    {
      std::lock_guard lock(state_->upload_mutex);
      if (state_->upload.started && !state_->upload.ended) return false;
      state_->upload = UploadState{.started = true};
    }
    upload_ = base::spawn(asio::make_strand(rt_.executor()),
                          PathUpload::run(state_, file, rt_.blocking_pool()));
    return true;
  }
  UploadState upload_state() const {
    std::lock_guard lock(state_->upload_mutex);
    return state_->upload;
  }

  std::optional<std::string> open(const std::string& display, OwnCodec codec,
                                  const HostPlace& place) {
    if (codec == OwnCodec::H264 && !state_->open_h264()) return "no H.264 decoder in FFmpeg";
    const bool elsewhere = !place.host_netns.empty();
    // The host in another namespace is this program again under `ip netns exec`.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no path of this program";
    std::vector<std::string> args;
    if (elsewhere) args = {"/usr/sbin/ip", "netns", "exec", place.host_netns};
    std::optional<tcp::acceptor> acceptor;
    std::optional<transport::RelayConfig> relay;
    rendezvous::JoinToken token{};
    std::optional<p2p::P2pCertificate> own_certificate;
    QuicSecrets secrets;
    std::uint16_t quic_port = 0;
    std::string port = "0";
    switch (place.via) {
      case Via::Tcp:
        acceptor.emplace(rt_.executor(), tcp::endpoint(elsewhere ? asio::ip::address_v4::any()
                                                                 : asio::ip::address_v4::loopback(),
                                                       0));
        port = std::to_string(acceptor->local_endpoint().port());
        break;
      case Via::Relay: {
        auto config = relay_config(place.relay_line, place.relay_ca.string());
        if (!config) return config.error();
        relay = *config;
        auto pairing = run_now(rt_, pair_through_relay(*config), 60s);
        if (!pairing) return "relay: " + pairing.error();
        token = pairing->token;
        relay_pairing_ = pairing->held;
        break;
      }
      case Via::Quic: {
        auto host = p2p::make_p2p_certificate(), controller = p2p::make_p2p_certificate();
        if (!host || !controller) return "no QUIC certificate";
        secrets.host = *host;
        secrets.controller_digest = controller->digest;
        base::random_bytes(secrets.proof);
        own_certificate = *controller;
        secrets_file_ = std::filesystem::temp_directory_path() /
                        ("qfh-bench-quic-" + std::to_string(::getpid()) + "-" +
                         std::to_string(next_quic_port()) + ".txt");
        if (!write_secrets(secrets_file_, secrets)) return "cannot write the QUIC secrets";
        quic_port = next_quic_port();
        break;
      }
    }
    args.insert(args.end(), {self, "--host", display, port, place.controller_address});
    if (place.via == Via::Relay)
      args.insert(args.end(), {"relay", place.relay_line, place.relay_ca.string(),
                               base::to_hex(base::ByteView(token))});
    if (place.via == Via::Quic)
      args.insert(args.end(),
                  {"quic", place.host_address, std::to_string(quic_port), secrets_file_.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The host's log lines, when asked for, go to the bench's own error stream.
    if (!std::getenv("QFH_TEST_LOG"))
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return "the host process did not start";
    }
    std::unique_ptr<transport::ByteStream> inner;
    switch (place.via) {
      case Via::Tcp: {
        pollfd pf{acceptor->native_handle(), POLLIN, 0};
        if (::poll(&pf, 1, 20000) <= 0) return "the host did not connect within 20 s";
        boost::system::error_code ec;
        tcp::socket socket = acceptor->accept(ec);
        if (ec) return "accept: " + ec.message();
        socket.set_option(tcp::no_delay(true));
        inner = transport::make_tcp_stream(std::move(socket));
        break;
      }
      case Via::Relay: {
        auto joined = run_now(rt_, join_relay(*relay, token), 60s);
        if (!joined) return joined.error();
        inner = std::move(*joined);
        state_->pacing = std::make_shared<files::UploadPacing>(rt_.executor());
        break;
      }
      case Via::Quic: {
        boost::system::error_code ec;
        const udp::endpoint host(asio::ip::make_address_v4(place.host_address, ec), quic_port);
        if (ec) return "host address: " + ec.message();
        auto connected = run_now(rt_,
                                 connect_quic(host, *own_certificate, secrets.host.digest,
                                              secrets.proof, place.round_trip),
                                 60s);
        if (!connected) return connected.error();
        inner = std::move(*connected);
        break;
      }
    }
    auto stream =
        transport::PathStream::boxed(std::make_unique<CountingStream>(std::move(inner), received));

    auto identity = transport::Identity::generate();
    // Bounded here: a host that never comes to the path must not end the whole benchmark.
    auto handshake = [](std::unique_ptr<transport::PathStream> s, const transport::Identity& id)
        -> Task<std::optional<transport::TransportResult<transport::SecureChannel>>> {
      auto shaking = transport::secure_handshake(std::move(s), id);
      co_return co_await base::with_timeout(std::move(shaking), 20s);
    };
    auto shaken = run_now(rt_, handshake(std::move(stream), identity));
    if (!shaken) return "handshake: no answer within 20 s";
    auto& channel = *shaken;
    if (!channel) return "handshake: " + channel.error().display();
    if (!secrets_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(secrets_file_, ec);
    }

    // The screen, the keyboard (the typing echo presses keys) and files (an upload beside the
    // pictures).
    auto consent = [](transport::SecureChannel& ch,
                      transport::DeviceId me) -> Task<std::optional<std::string>> {
      ChannelPayload ask(
          M(M::ConsentRequest{me, transport::Permissions{true, true, false, true, false, false}}));
      auto sent = co_await transport::write_sealed_message(ch, std::move(ask));
      if (!sent) co_return "consent request: " + sent.error().display();
      auto answer = co_await transport::read_message(ch);
      if (!answer) co_return "consent: " + answer.error().display();
      auto* m = std::get_if<ChannelMessage>(&answer->value);
      auto* r = m ? std::get_if<M::ConsentResult>(&m->value) : nullptr;
      if (!r || !r->granted) co_return std::string("consent was not granted");
      co_return std::nullopt;
    };
    if (auto refused = run_now(rt_, consent(*channel, identity.device_id()))) return refused;

    auto [reader, writer] = transport::split_channel(std::move(*channel));
    state_->reader.emplace(std::move(reader));
    state_->writer.emplace(std::move(writer));
    reader_ = base::spawn(asio::make_strand(rt_.executor()), OwnState::read_all(state_));
    keeper_ = base::spawn(asio::make_strand(rt_.executor()), OwnState::keep_alive(state_));
    auto start = [](std::shared_ptr<OwnState> s, transport::DeviceId me,
                    transport::VideoCodec c) -> Task<bool> {
      ChannelPayload hello(M(M::Hello::current(me)));
      ChannelPayload size(M(M::ViewSize{kWidth, kHeight}));
      ChannelPayload choice(M(M::CodecChoice{c}));
      for (auto* payload : {&hello, &size, &choice}) {
        const bool sent = co_await s->send(std::move(*payload));
        if (!sent) co_return false;
      }
      co_return true;
    };
    const auto wanted =
        codec == OwnCodec::H264 ? transport::VideoCodec::H264 : transport::VideoCodec::Qfhc;
    if (!run_now(rt_, start(state_, identity.device_id(), wanted)))
      return "the host stopped reading";
    for (int i = 0; i < 300 && state_->pictures.load() == 0; ++i) std::this_thread::sleep_for(50ms);
    if (state_->pictures.load() == 0) return "no picture from the host within 15 s";
    return std::nullopt;
  }

 private:
  static std::uint16_t next_quic_port() {
    static std::atomic<std::uint16_t> next{41000};
    return next.fetch_add(1);
  }

  base::Runtime& rt_;
  std::shared_ptr<OwnState> state_;
  pid_t pid_ = -1;
  base::TaskHandle reader_, keeper_, upload_, release_;
  std::shared_ptr<void> relay_pairing_;  // the relay's control connections of this pair
  std::filesystem::path secrets_file_;
};

// ---------------------------------------------------------------- the VNC controller

class VncPath final : public ScreenPath {
 public:
  VncPath(base::Runtime& rt, pid_t server, Recorder& recorder)
      : rt_(rt), server_(server), recorder_(recorder) {}
  ~VncPath() override {
    stop_and_join(rt_, watcher_);
    stop_and_join(rt_, drain_);
    client_.reset();
  }
  pid_t server_pid() const override { return server_; }
  bool press_key(std::uint32_t vk) override {
    if (!client_) return false;
    for (bool down : {true, false})
      if (!client_->input->try_send(
              vnc::VncInput{transport::InputEvent{transport::InputEvent::Key{vk, down}}}))
        return false;
    return true;
  }

  std::optional<std::string> open(std::uint16_t port, const std::string& address) {
    tcp::socket socket(rt_.executor());
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4(address), port), ec);
    if (ec) return "connect: " + ec.message();
    socket.set_option(tcp::no_delay(true));
    std::unique_ptr<transport::ByteStream> stream =
        std::make_unique<CountingStream>(transport::make_tcp_stream(std::move(socket)), received);
    auto connect = [](std::unique_ptr<transport::ByteStream> s)
        -> Task<std::expected<vnc::VncClient, vnc::VncError>> {
      vnc::VncOptions options;
      co_return co_await vnc::connect_vnc_over_stream(std::move(s), std::move(options));
    };
    auto client = run_now(rt_, connect(std::move(stream)));
    if (!client) return "VNC connect: " + client.error().display();
    client_.emplace(std::move(*client));
    watcher_ = base::spawn(rt_.executor(), watch(client_->pictures, recorder_, pictures_));
    drain_ = base::spawn(rt_.executor(), drain(client_->events));
    for (int i = 0; i < 300 && pictures_->load() == 0; ++i) std::this_thread::sleep_for(50ms);
    if (pictures_->load() == 0) return "no picture from the VNC server within 15 s";
    return std::nullopt;
  }

 private:
  static Task<void> watch(std::shared_ptr<vnc::PictureWatch> pictures, Recorder& recorder,
                          std::shared_ptr<std::atomic<std::uint64_t>> count) {
    std::uint64_t seen = 0;
    for (;;) {
      auto got = co_await pictures->changed(seen);
      seen = got.second;
      const std::optional<media::Frame>& frame = got.first;
      if (!frame) continue;
      count->fetch_add(1);
      recorder.picture(
          code_of_bgra(frame->pixels().data(), frame->stride(), frame->width(), frame->height()),
          Clock::now());
    }
  }
  // Cursor shapes and the like are not part of the figures; a full event queue would stall
  // the reader.
  static Task<void> drain(std::shared_ptr<base::BoundedQueue<vnc::VncEvent>> events) {
    for (;;) {
      auto next = co_await events->receive();
      if (!next) co_return;
    }
  }

  base::Runtime& rt_;
  pid_t server_;
  Recorder& recorder_;
  std::optional<vnc::VncClient> client_;
  std::shared_ptr<std::atomic<std::uint64_t>> pictures_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  base::TaskHandle watcher_, drain_;
};

// ---------------------------------------------------------------- the host process

class NoInput final : public input::InputSink {
 public:
  std::expected<void, std::string> inject(const transport::InputEvent&) override { return {}; }
};

}  // namespace

Task<std::expected<std::size_t, transport::IoError>> CountingStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto n = co_await inner_->read_some(buffer);
  if (n) received_->fetch_add(*n);
  co_return n;
}
Task<std::expected<std::size_t, transport::IoError>> CountingStream::write_some(
    base::ByteView data) {
  co_return co_await inner_->write_some(data);
}
Task<std::expected<void, transport::IoError>> CountingStream::flush() {
  co_return co_await inner_->flush();
}
Task<std::expected<void, transport::IoError>> CountingStream::shutdown() {
  co_return co_await inner_->shutdown();
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::expected<std::unique_ptr<ScreenPath>, std::string> open_own_path(base::Runtime& rt,
                                                                      const std::string& display,
                                                                      OwnCodec codec,
                                                                      Recorder& recorder,
                                                                      const HostPlace& place) {
  auto path = std::make_unique<OwnPath>(rt, recorder);
  if (auto failed = path->open(display, codec, place)) return std::unexpected(*failed);
  return path;
}

std::expected<std::unique_ptr<ScreenPath>, std::string> open_vnc_path(base::Runtime& rt,
                                                                      std::uint16_t port,
                                                                      pid_t server,
                                                                      Recorder& recorder,
                                                                      const std::string& address) {
  auto path = std::make_unique<VncPath>(rt, server, recorder);
  if (auto failed = path->open(port, address)) return std::unexpected(*failed);
  return path;
}

bool server_running(const ScreenPath& path) {
  if (const auto* own = dynamic_cast<const OwnPath*>(&path)) return own->running();
  return path.server_pid() > 0 && ::kill(path.server_pid(), 0) == 0;
}

bool start_upload(ScreenPath& path, const std::filesystem::path& file) {
  auto* own = dynamic_cast<OwnPath*>(&path);
  return own && own->start_upload(file);
}

UploadState upload_state(const ScreenPath& path) {
  const auto* own = dynamic_cast<const OwnPath*>(&path);
  return own ? own->upload_state() : UploadState{};
}

namespace {

// The host process: meets one controller on the path its arguments name (TCP to
// `address`:`port`, the relay with a token, or QUIC on its own UDP port) and serves it until
// it leaves.
int host_main(const std::vector<std::string>& args) {
  const std::string& display = args.at(0);
  ::setenv("DISPLAY", display.c_str(), 1);
  base::Runtime rt(2, 4);
  const std::string via = args.size() > 3 ? args[3] : "tcp";
  std::unique_ptr<transport::ByteStream> stream;
  if (via == "relay" && args.size() == 7) {
    auto config = relay_config(args[4], args[5]);
    auto token = base::from_hex(args[6]);
    if (!config || !token || token->size() != 32) return 1;
    rendezvous::JoinToken join{};
    std::copy(token->begin(), token->end(), join.begin());
    auto joined = run_now(rt, join_relay(*config, join), 60s);
    if (!joined) return 1;
    stream = std::move(*joined);
  } else if (via == "quic" && args.size() == 7) {
    auto secrets = read_secrets(args[6]);
    if (!secrets) return 1;
    boost::system::error_code ec;
    udp::socket socket(rt.executor());
    socket.open(udp::v4(), ec);
    if (!ec)
      socket.bind(udp::endpoint(asio::ip::make_address_v4(args[4], ec),
                                static_cast<std::uint16_t>(std::atoi(args[5].c_str()))),
                  ec);
    if (ec) return 1;
    auto accepted = run_now(rt, accept_quic(std::move(socket), std::move(*secrets)), 60s);
    if (!accepted) return 1;
    // A moved session's channel takes the QUIC stream boxed as the upgrade boxes it.
    stream = transport::PathStream::boxed(std::move(*accepted));
  } else if (via == "tcp") {
    tcp::socket socket(rt.executor());
    boost::system::error_code ec;
    const auto port = static_cast<std::uint16_t>(std::atoi(args.at(1).c_str()));
    socket.connect(tcp::endpoint(asio::ip::make_address_v4(args.at(2)), port), ec);
    if (ec) return 1;
    socket.set_option(tcp::no_delay(true));
    stream = transport::PathStream::tcp(std::move(socket));
  } else {
    return 2;
  }
  auto identity = transport::Identity::generate();
  auto respond = [](std::unique_ptr<transport::ByteStream> s, const transport::Identity& id)
      -> Task<transport::TransportResult<transport::SecureChannel>> {
    co_return co_await transport::respond_handshake(std::move(s), id);
  };
  auto channel = run_now(rt, respond(std::move(stream), identity));
  if (!channel) return 1;

  // The settings the app's hosting uses.
  session::HostSessionConfig config;
  config.host_secret = base::SecretBytes(identity.private_key());
  config.deflate_refresh = std::chrono::seconds(2);
  config.frame_rate = 30;
  config.screen_encoder_factory = media::VideoEncoderFactory(media::make_h264_encoder);
  // Uploads land in a folder of this process, removed when it ends.
  const std::filesystem::path incoming =
      std::filesystem::temp_directory_path() / ("qfh-bench-incoming-" + std::to_string(::getpid()));
  std::filesystem::create_directories(incoming);
  struct Remove {
    std::filesystem::path folder;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } remove{incoming};
  config.incoming_files = session::IncomingFilesSetting{.incoming_folder = incoming};
  session::CaptureFactory capture = [] { return media::make_capture_source(); };
  auto busy = std::make_shared<std::atomic<bool>>(true);
  admission::AdmittedSession admitted{std::move(*channel), std::nullopt,
                                      admission::BusyGuard(busy)};
  testing::NoEvents events;
  // Keys reach the display through XTEST, as the app's host injects them.
  auto made = input::make_input_sink();
  std::unique_ptr<input::InputSink> keys =
      made ? std::move(*made) : std::unique_ptr<input::InputSink>(std::make_unique<NoInput>());
  auto serve = session::run_host_session(
      std::move(admitted), identity.device_id(), std::move(config), std::move(capture),
      std::move(keys), std::make_shared<testing::GrantingHooks>(), events, rt.blocking_pool());
  auto done = run_now(rt, std::move(serve), std::chrono::seconds(600));
  return done ? 0 : 1;
}

}  // namespace

std::optional<int> host_main_if_asked(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--host") != 0) return std::nullopt;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() == 2) args.emplace_back("127.0.0.1");
  return host_main(args);
}

const char* via_name(Via via) {
  switch (via) {
    case Via::Tcp:
      return "direct TCP";
    case Via::Relay:
      return "relay tunnel";
    case Via::Quic:
      return "peer-to-peer QUIC";
  }
  return "?";
}

}  // namespace qfh::bench
