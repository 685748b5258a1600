// File transfer speed: one 512 MiB random file sent to and fetched from the app's own host
// engine through a real controller session over loopback TCP (connect_session, send_paths,
// download_remote and the transfer runner), then copied with OpenSSH's scp to the sshd fixture
// in SFTP mode and with -O, each also with the cipher chacha20-poly1305@openssh.com. Every copy
// is checked by SHA-256. Ours runs with a still screen (a private Xvfb that nothing draws on),
// again while the screen streams (no display: the host sends its moving synthetic screen), and
// once with a 4 GiB file. Figures: MB/s (10^6 bytes per second), the median of three runs each,
// the peak resident memory growth during a copy, and ours ÷ the fastest scp.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "client/cmd_session.hpp"
#include "commands/commands.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/files/transfer.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "shell/bridge.hpp"
#include "sshd_fixture.hpp"
#include "app_state.hpp"
#include "ws_echo_server.hpp"
#include "xvfb_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qfh::app::AppState;
using qfh::app::Json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 512ull << 20;
constexpr std::uint64_t kLargeFileSize = 4ull << 30;
constexpr int kRuns = 3;
constexpr auto kTransferLimit = 600s;  // one copy; a loaded machine may be slow, never this slow
constexpr const char* kScp = "/usr/bin/scp";

// The application as the sessions see it: pictures acknowledged like the page does, every
// other event dropped (the transfer records are read from the state).
class BenchApp final : public qfh::app::AppHandle {
 public:
  std::shared_ptr<AppState> app_state;
  std::string version() const override { return "0.2.15"; }
  void emit(const std::string&, const Json&) override {}
  bool emit_to(const std::string&, const std::string& event, const Json&) override {
    if (event == "qfh://frame" && app_state)
      qfh::app::frame_ack(app_state->client_session.frame_gate);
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
  qfh::base::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return qfh::files::sha256_hex(hash.digest());
}

// Random bytes written out; answers their digest.
std::string write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  qfh::base::Sha256 hash;
  std::vector<unsigned char> buffer(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    RAND_bytes(buffer.data(), static_cast<int>(n));
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    hash.update(qfh::base::ByteView(buffer.data(), n));
    left -= n;
  }
  return qfh::files::sha256_hex(hash.digest());
}

// Resident memory of this process now and at its peak since the last reset. Both ends of ours
// run in this process, so a growth counts the host and the controller together.
struct Resident {
  std::uint64_t now = 0, peak = 0;
};
Resident resident() {
  std::ifstream in("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::stoull(line.substr(6)) << 10;
    if (line.starts_with("VmHWM:")) r.peak = std::stoull(line.substr(6)) << 10;
  }
  return r;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mb_per_s(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A command called as the page calls it; its JSON value or its error text.
std::expected<Json, std::string> call(const qfh::shell::InvokeHandler& handler,
                                      const std::string& name, Json args,
                                      std::chrono::seconds limit = 60s) {
  struct Answer {
    std::atomic<bool> got{false};
    bool ok = false;
    std::string payload;
  };
  auto answer = std::make_shared<Answer>();
  qfh::shell::Call c{name, qfh::shell::Payload(std::move(args)), "main",
                     qfh::shell::Reply([answer](bool ok, std::string p) {
                       answer->ok = ok;
                       answer->payload = std::move(p);
                       answer->got = true;
                     })};
  if (!handler(c)) return std::unexpected("no command " + name);
  const auto until = Clock::now() + limit;
  while (!answer->got && Clock::now() < until) {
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
std::expected<qfh::app::TransferRecord, std::string> finished_last(AppState& state) {
  const auto until = Clock::now() + kTransferLimit;
  while (Clock::now() < until) {
    auto records = state.transfer_records.records();
    if (!records.empty()) {
      const auto& r = records.back();
      if (r.phase == qfh::app::TransferPhase::Done) return r;
      if (r.phase == qfh::app::TransferPhase::Failed ||
          r.phase == qfh::app::TransferPhase::Cancelled)
        return std::unexpected(r.name + " " + std::string(qfh::app::transfer_phase_text(r.phase)) +
                               ": " + r.detail);
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::unexpected(std::string("the transfer did not finish in time"));
}

// A copy with its check: the received file must hold the source's digest.
struct Copy {
  std::string error;  // empty: fine
  Clock::duration took{};
};

void print_line(const std::string& name, const std::vector<double>& rates,
                std::optional<std::uint64_t> growth) {
  std::printf("%-48s %8.1f MB/s  (runs:", name.c_str(), median(rates));
  for (double r : rates) std::printf(" %.1f", r);
  std::printf(")");
  if (growth) std::printf("  peak memory +%.1f MiB", static_cast<double>(*growth) / (1 << 20));
  std::printf("\n");
}

// The copies of one kind, `runs` times; the median or the first failure. With `memory`, the
// line also shows the largest growth of the resident peak over one copy.
std::optional<double> measure(const std::string& name, std::uint64_t size, int runs,
                              const std::function<Copy()>& once, bool memory = false) {
  std::vector<double> rates;
  std::uint64_t growth = 0;
  for (int i = 0; i < runs; ++i) {
    reset_peak_resident();
    const std::uint64_t before = resident().now;
    Copy c = once();
    growth = std::max(growth, resident().peak - std::min(before, resident().peak));
    if (!c.error.empty()) {
      std::printf("%-48s FAILED: %s\n", name.c_str(), c.error.c_str());
      return std::nullopt;
    }
    rates.push_back(mb_per_s(size, c.took));
  }
  print_line(name, rates, memory ? std::optional<std::uint64_t>(growth) : std::nullopt);
  std::fflush(stdout);
  return median(rates);
}

Copy checked(const fs::path& received, const std::string& digest, Clock::duration took) {
  auto got = file_sha256(received);
  std::error_code ec;
  fs::remove(received, ec);
  if (!got) return {"nothing arrived at " + received.string(), took};
  if (*got != digest) return {"SHA-256 " + *got + " differs from the source's " + digest, took};
  return {"", took};
}

struct OwnSide {
  qfh::testing::TempDir& root;
  fs::path source;
  std::string digest;
  std::uint64_t size = kFileSize;
  std::string label;  // after "ours: upload" and "ours: download"
  int runs = kRuns;
  std::optional<double> upload, download;
};

// Ours: a host engine in this process and a controller session to it.
void measure_ours(OwnSide& own) {
  qfh::base::Runtime host_rt{2, 2};
  qfh::base::Runtime rt{2, 2};
  auto host = std::make_shared<BenchApp>();
  auto controller = qfh::transport::Identity::generate();
  qfh::app::HostSettings settings;
  settings.port = free_port();
  settings.unattended = true;  // the trusted controller comes in without a prompt
  settings.trusted = {controller.device_id().to_hex()};
  settings.share_whole_computer = false;
  settings.shared_dir = own.source.parent_path().string();
  host->app_state =
      std::make_shared<AppState>(host_rt.executor(), qfh::transport::Identity::generate(), true);
  host->app_state->host_settings.set(settings);
  qfh::app::HostingDeps deps;
  deps.runtime = &host_rt;
  auto started =
      qfh::testing::run_task(host_rt, qfh::app::start_accepting(host, *host->app_state, deps), 30s);
  if (!started) {
    std::printf("ours: FAILED to host: %s\n", started.error().c_str());
    return;
  }
  auto app = std::make_shared<BenchApp>();
  app->app_state = std::make_shared<AppState>(rt.executor(), std::move(controller), true);
  auto handler = qfh::app::make_invoke_handler(app, &rt);
  Json args{{"addr", "127.0.0.1:" + std::to_string(settings.port)},
            {"viewOnly", false},
            {"relayOnly", false},
            {"adapter", "qfhp"}};
  auto connected = call(handler, "connect_session", std::move(args));
  if (!connected) {
    std::printf("ours: FAILED to connect: %s\n", connected.error().c_str());
  } else {
    // The host keeps what it receives in its incoming folder, the default download folder.
    const fs::path incoming = *qfh::app::default_download_dir();
    const fs::path into = own.root.path() / "fetched";
    fs::create_directories(into);
    auto upload = [&]() -> Copy {
      const auto t0 = Clock::now();
      auto queued = call(handler, "send_paths",
                         Json{{"paths", Json::array({own.source.string()})}, {"into", nullptr}});
      if (!queued) return {queued.error()};
      auto done = finished_last(*app->app_state);
      const auto took = Clock::now() - t0;
      if (!done) return {done.error()};
      if (done->sha256 != own.digest)
        return {"the sender's digest " + done->sha256 + " is not the source's"};
      return checked(incoming / own.source.filename(), own.digest, took);
    };
    auto download = [&]() -> Copy {
      const auto t0 = Clock::now();
      Json fetch{{"path", Json::array({own.source.filename().string()})},
                 {"folder", false},
                 {"size", own.size},
                 {"into", into.string()}};
      auto queued = call(handler, "download_remote", std::move(fetch));
      if (!queued) return {queued.error()};
      auto done = finished_last(*app->app_state);
      const auto took = Clock::now() - t0;
      if (!done) return {done.error()};
      if (done->sha256 != own.digest)
        return {"the receiver's digest " + done->sha256 + " is not the source's"};
      return checked(into / own.source.filename(), own.digest, took);
    };
    own.upload =
        measure("ours: upload (controller to host)" + own.label, own.size, own.runs, upload, true);
    own.download = measure("ours: download (host to controller)" + own.label, own.size, own.runs,
                           download, true);
    (void)qfh::testing::run_task(rt, qfh::app::disconnect_client(*app, *app->app_state));
  }
  qfh::app::stop_accepting(*host, *host->app_state);
}

// scp to the sshd fixture; the reason when it cannot run here.
std::string measure_scp(const OwnSide& own, std::vector<std::pair<std::string, double>>& out) {
  if (::access(kScp, X_OK) != 0)
    return std::string(kScp) + " is not installed (package openssh-client)";
  qfh::testing::SshdFixture::Options options;
  options.log_level = "INFO";  // the fixture waits for "Server listening"; DEBUG3 logs every packet
  options.sftp = true;
  qfh::testing::SshdFixture sshd(options);
  if (!sshd.ok()) return sshd.error();
  const fs::path key = sshd.make_client_key("bench_key", "ed25519", "", true);
  if (key.empty()) return "ssh-keygen could not make a client key";
  const fs::path target = own.root.path() / "scp-received.bin";
  struct Case {
    const char* name;
    std::vector<std::string> mode;
  };
  const Case cases[] = {
      {"scp (SFTP)", {"-s"}},
      {"scp -O", {"-O"}},
      {"scp (SFTP) -c chacha20-poly1305", {"-s", "-c", "chacha20-poly1305@openssh.com"}},
      {"scp -O -c chacha20-poly1305", {"-O", "-c", "chacha20-poly1305@openssh.com"}},
  };
  for (const auto& c : cases) {
    auto once = [&]() -> Copy {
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
      argv.insert(argv.end(), c.mode.begin(), c.mode.end());
      argv.push_back(own.source.string());
      argv.push_back(std::string(qfh::testing::SshdFixture::kUser) +
                     "@127.0.0.1:" + target.string());
      std::string output;
      const auto t0 = Clock::now();
      const int code = qfh::testing::run_program(argv, &output);
      const auto took = Clock::now() - t0;
      if (code != 0) return {"scp exited with " + std::to_string(code) + ": " + output};
      return checked(target, own.digest, took);
    };
    if (auto rate = measure(c.name, kFileSize, kRuns, once)) out.emplace_back(c.name, *rate);
  }
  return {};
}

void print_ratios(const OwnSide& own, double fastest, const std::string& scp_name) {
  const std::string upload = "ours ÷ " + scp_name + ": upload" + own.label;
  const std::string download = "ours ÷ " + scp_name + ": download" + own.label;
  if (own.upload) std::printf("%-66s %6.2f\n", upload.c_str(), *own.upload / fastest);
  if (own.download) std::printf("%-66s %6.2f\n", download.c_str(), *own.download / fastest);
}

}  // namespace

int main() {
  qfh::testing::TempDir root;
  fs::create_directories(root.path() / "home");
  fs::create_directories(root.path() / "share");
  // Every folder the app names (app data, Downloads) lies inside the temporary tree.
  qfh::testing::ScopedEnv home("HOME", (root.path() / "home").string());
  qfh::testing::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
  qfh::testing::ScopedEnv appdata("APPDATA", (root.path() / "appdata").string());
  qfh::testing::ScopedEnv display("DISPLAY", std::nullopt);
  std::printf("load average at the start: %s",
              [] {
                std::ifstream in("/proc/loadavg");
                std::string line;
                std::getline(in, line);
                return line + "\n";
              }()
                  .c_str());

  const fs::path source = root.path() / "share" / "bench.bin";
  const std::string digest = write_random_file(source, kFileSize);
  std::printf(
      "file transfer of one %llu MiB random file over loopback, median of %d runs, SHA-256 "
      "checked\n",
      static_cast<unsigned long long>(kFileSize >> 20), kRuns);
  std::fflush(stdout);

  // A still screen: the host captures a display on which nothing moves, so only the file flows.
  qfh::testing::Xvfb xvfb;
  OwnSide still{root, source, digest, kFileSize, "", kRuns, {}, {}};
  if (xvfb.ok()) {
    qfh::testing::ScopedEnv on("DISPLAY", xvfb.display());
    measure_ours(still);
  } else {
    std::printf("ours with a still screen: skipped (Xvfb did not start)\n");
  }
  OwnSide streaming{root, source, digest, kFileSize, ", screen streaming", kRuns, {}, {}};
  measure_ours(streaming);

  // The large file and its received copy side by side, with room to spare for everyone else.
  const fs::path large = root.path() / "share" / "large.bin";
  OwnSide big{root, large, "", kLargeFileSize, ", 4 GiB file", 1, {}, {}};
  std::error_code ec;
  const auto space = fs::space(root.path(), ec);
  const bool room = !ec && space.available >= 3 * kLargeFileSize;
  if (room) {
    big.digest = write_random_file(large, kLargeFileSize);
    std::printf("one %llu MiB random file, one run each:\n",
                static_cast<unsigned long long>(kLargeFileSize >> 20));
    qfh::testing::ScopedEnv on(
        "DISPLAY", xvfb.ok() ? std::optional<std::string>(xvfb.display()) : std::nullopt);
    measure_ours(big);
  } else {
    std::printf("ours with a 4 GiB file: skipped (%.1f GiB free, it needs %.0f)\n",
                static_cast<double>(ec ? 0 : space.available) / (1ull << 30),
                static_cast<double>(3 * kLargeFileSize) / (1ull << 30));
  }
  fs::remove(large, ec);

  std::fflush(stdout);
  OwnSide scp_side{root, source, digest, kFileSize, "", kRuns, {}, {}};
  std::vector<std::pair<std::string, double>> scp;
  const std::string skipped = measure_scp(scp_side, scp);
  if (!skipped.empty()) std::printf("scp: skipped (%s)\n", skipped.c_str());
  if (!scp.empty()) {
    const auto fastest = *std::max_element(
        scp.begin(), scp.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const OwnSide* own : {&still, &streaming, &big})
      print_ratios(*own, fastest.second, fastest.first);
  }
  std::printf("load average at the end: %s",
              [] {
                std::ifstream in("/proc/loadavg");
                std::string line;
                std::getline(in, line);
                return line + "\n";
              }()
                  .c_str());
  const bool ours_failed = !streaming.upload || !streaming.download ||
                           (room && (!big.upload || !big.download)) ||
                           (xvfb.ok() && (!still.upload || !still.download));
  return ours_failed || (skipped.empty() && scp.size() != 4) ? 1 : 0;
}
