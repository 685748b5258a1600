#include "transfer_copies.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>

#include "app_state.hpp"
#include "client/cmd_session.hpp"
#include "commands/commands.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/files/transfer.hpp"
#include "run_task.hpp"
#include "shell/bridge.hpp"
#include "sshd_fixture.hpp"

namespace qfh::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::AppState;
using app::Json;

constexpr auto kTransferLimit = 600s;  // one copy; a loaded machine may be slow, never this slow

// The application as the sessions see it: pictures acknowledged like the page does, every
// other event dropped (the transfer records are read from the state).
class BenchApp final : public app::AppHandle {
 public:
  std::shared_ptr<AppState> app_state;
  std::string version() const override { return "0.2.15"; }
  void emit(const std::string&, const Json&) override {}
  bool emit_to(const std::string&, const std::string& event, const Json&) override {
    if (event == "qfh://frame" && app_state) app::frame_ack(app_state->client_session.frame_gate);
    return true;
  }
  std::expected<void, std::string> autostart_enable() override { return {}; }
  std::expected<void, std::string> autostart_disable() override { return {}; }
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  void show_main_window() override {}
  std::shared_ptr<AppState> state() override { return app_state; }
};

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::optional<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  base::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return files::sha256_hex(hash.digest());
}

// A command called as the page calls it; its JSON value or its error text.
std::expected<Json, std::string> call(const shell::InvokeHandler& handler, const std::string& name,
                                      Json args, std::chrono::seconds limit = 60s) {
  struct Answer {
    std::atomic<bool> got{false};
    bool ok = false;
    std::string payload;
  };
  auto answer = std::make_shared<Answer>();
  shell::Call c{name, shell::Payload(std::move(args)), "main",
                shell::Reply([answer](bool ok, std::string p) {
                  answer->ok = ok;
                  answer->payload = std::move(p);
                  answer->got = true;
                })};
  if (!handler(c)) return std::unexpected("no command " + name);
  const auto until = CopyClock::now() + limit;
  while (!answer->got && CopyClock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (!answer->got) g_usleep(1000);
  }
  if (!answer->got) return std::unexpected(name + " was not answered");
  Json value = Json::parse(answer->payload);
  if (!answer->ok)
    return std::unexpected(value.is_string() ? value.get<std::string>() : value.dump());
  return value;
}

// The record the list gained last, once finished: done, or the text it failed with.
std::expected<app::TransferRecord, std::string> finished_last(AppState& state) {
  const auto until = CopyClock::now() + kTransferLimit;
  while (CopyClock::now() < until) {
    auto records = state.transfer_records.records();
    if (!records.empty()) {
      const auto& r = records.back();
      if (r.phase == app::TransferPhase::Done) return r;
      if (r.phase == app::TransferPhase::Failed || r.phase == app::TransferPhase::Cancelled)
        return std::unexpected(r.name + " " + std::string(app::transfer_phase_text(r.phase)) +
                               ": " + r.detail);
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::unexpected(std::string("the transfer did not finish in time"));
}

}  // namespace

double mb_per_s(std::uint64_t bytes, CopyClock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

std::string write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  base::Sha256 hash;
  std::vector<unsigned char> buffer(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    RAND_bytes(buffer.data(), static_cast<int>(n));
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    hash.update(base::ByteView(buffer.data(), n));
    left -= n;
  }
  out.close();
  // On the disk before any copy is timed: else the first copy shares the disk with the
  // write-back of the source, and a receiver that syncs what it stores waits behind it.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return files::sha256_hex(hash.digest());
}

Copy checked(const fs::path& received, const std::string& digest, CopyClock::duration took) {
  auto got = file_sha256(received);
  std::error_code ec;
  fs::remove(received, ec);
  if (!got) return {"nothing arrived at " + received.string(), took};
  if (*got != digest) return {"SHA-256 " + *got + " differs from the source's " + digest, took};
  return {"", took};
}

struct EngineSession::Impl {
  base::Runtime& rt;
  std::shared_ptr<BenchApp> host = std::make_shared<BenchApp>();
  std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
  shell::InvokeHandler handler;
  bool hosting = false, connected = false;
};

EngineSession::EngineSession(base::Runtime& host_rt, base::Runtime& rt, const fs::path& shared,
                             const std::string& address)
    : impl_(std::make_unique<Impl>(Impl{rt})) {
  auto controller = transport::Identity::generate();
  app::HostSettings settings;
  settings.port = free_port();
  settings.unattended = true;  // the trusted controller comes in without a prompt
  settings.trusted = {controller.device_id().to_hex()};
  settings.share_whole_computer = false;
  settings.shared_dir = shared.string();
  auto& host = *impl_->host;
  host.app_state =
      std::make_shared<AppState>(host_rt.executor(), transport::Identity::generate(), true);
  host.app_state->host_settings.set(settings);
  app::HostingDeps deps;
  deps.runtime = &host_rt;
  auto started = testing::run_task(
      host_rt, app::start_accepting(impl_->host, *host.app_state, deps), std::chrono::seconds(30));
  if (!started) {
    error_ = "FAILED to host: " + started.error();
    return;
  }
  impl_->hosting = true;
  impl_->app->app_state = std::make_shared<AppState>(rt.executor(), std::move(controller), true);
  impl_->handler = app::make_invoke_handler(impl_->app, &rt);
  Json args{{"addr", address + ":" + std::to_string(settings.port)},
            {"viewOnly", false},
            {"relayOnly", false},
            {"adapter", "qfhp"}};
  auto connected = call(impl_->handler, "connect_session", std::move(args));
  if (!connected) {
    error_ = "FAILED to connect: " + connected.error();
    return;
  }
  impl_->connected = true;
}

EngineSession::~EngineSession() {
  if (impl_->connected)
    (void)testing::run_task(impl_->rt, app::disconnect_client(*impl_->app, *impl_->app->app_state));
  if (impl_->hosting) app::stop_accepting(*impl_->host, *impl_->host->app_state);
  // The hosting thread's accept loop and the session's last tasks hold the apps a while longer
  // (on a slow, lossy link for seconds): the caller drops the runtimes next, and an app whose
  // last holder goes while its runtime is torn down frees its state into that runtime.
  impl_->handler = nullptr;
  const auto until = CopyClock::now() + 30s;
  while ((impl_->host.use_count() > 1 || impl_->app.use_count() > 1) && CopyClock::now() < until)
    std::this_thread::sleep_for(10ms);
}

Copy EngineSession::upload(const fs::path& source, const std::string& digest) {
  // The host keeps what it receives in its incoming folder, the default download folder.
  const auto incoming = app::default_download_dir();
  if (!incoming) return {"no incoming folder: " + incoming.error()};
  const auto t0 = CopyClock::now();
  auto queued = call(impl_->handler, "send_paths",
                     Json{{"paths", Json::array({source.string()})}, {"into", nullptr}});
  if (!queued) return {queued.error()};
  auto done = finished_last(*impl_->app->app_state);
  const auto took = CopyClock::now() - t0;
  if (!done) return {done.error()};
  if (done->sha256 != digest)
    return {"the sender's digest " + done->sha256 + " is not the source's"};
  return checked(*incoming / source.filename(), digest, took);
}

Copy EngineSession::download(const std::string& name, std::uint64_t size, const std::string& digest,
                             const fs::path& into) {
  const auto t0 = CopyClock::now();
  Json fetch{
      {"path", Json::array({name})}, {"folder", false}, {"size", size}, {"into", into.string()}};
  auto queued = call(impl_->handler, "download_remote", std::move(fetch));
  if (!queued) return {queued.error()};
  auto done = finished_last(*impl_->app->app_state);
  const auto took = CopyClock::now() - t0;
  if (!done) return {done.error()};
  if (done->sha256 != digest)
    return {"the receiver's digest " + done->sha256 + " is not the source's"};
  return checked(into / name, digest, took);
}

std::string scp_remote(const std::string& address) {
  return std::string(testing::SshdFixture::kUser) + "@" + address + ":";
}

Copy scp_copy(const testing::SshdFixture& sshd, const fs::path& key,
              const std::vector<std::string>& mode, const std::string& from, const std::string& to,
              const fs::path& received, const std::string& digest) {
  std::vector<std::string> argv{kScp,
                                "-q",
                                "-B",
                                "-P",
                                std::to_string(sshd.port()),
                                "-i",
                                key.string(),
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "LogLevel=ERROR"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back(from);
  argv.push_back(to);
  std::string output;
  const auto t0 = CopyClock::now();
  const int code = testing::run_program(argv, &output, kTransferLimit);
  const auto took = CopyClock::now() - t0;
  if (code != 0) return {"scp exited with " + std::to_string(code) + ": " + output};
  return checked(received, digest, took);
}

}  // namespace qfh::bench
