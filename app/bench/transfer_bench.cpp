// File transfer speed: one 512 MiB random file sent to and fetched from the app's own host
// engine through a real controller session over loopback TCP (connect_session, send_paths,
// download_remote and the transfer runner), then copied with OpenSSH's scp to the sshd fixture
// in SFTP mode and with -O, each also with the cipher chacha20-poly1305@openssh.com. Every copy
// is checked by SHA-256. Ours runs with a still screen (a private Xvfb that nothing draws on),
// again while the screen streams (no display: the host sends its moving synthetic screen), and
// once with a 4 GiB file. Figures: MB/s (10^6 bytes per second), the median of three runs each,
// the peak resident memory growth during a copy, and ours ÷ the fastest scp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "qfh/base/runtime.hpp"
#include "scoped_env.hpp"
#include "sshd_fixture.hpp"
#include "transfer_copies.hpp"
#include "ws_echo_server.hpp"
#include "xvfb_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qfh::bench::Copy;
using qfh::bench::mb_per_s;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 512ull << 20;
constexpr std::uint64_t kLargeFileSize = 4ull << 30;
constexpr int kRuns = 3;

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  qfh::bench::EngineSession session(host_rt, rt, own.source.parent_path());
  if (!session.error().empty()) {
    std::printf("ours: %s\n", session.error().c_str());
    return;
  }
  const fs::path into = own.root.path() / "fetched";
  fs::create_directories(into);
  own.upload = measure(
      "ours: upload (controller to host)" + own.label, own.size, own.runs,
      [&] { return session.upload(own.source, own.digest); }, true);
  own.download = measure(
      "ours: download (host to controller)" + own.label, own.size, own.runs,
      [&] { return session.download(own.source.filename().string(), own.size, own.digest, into); },
      true);
}

// scp to the sshd fixture; the reason when it cannot run here.
std::string measure_scp(const OwnSide& own, std::vector<std::pair<std::string, double>>& out) {
  if (::access(qfh::bench::kScp, X_OK) != 0)
    return std::string(qfh::bench::kScp) + " is not installed (package openssh-client)";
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
    auto once = [&] {
      return qfh::bench::scp_copy(sshd, key, c.mode, own.source.string(),
                                  qfh::bench::scp_remote("127.0.0.1") + target.string(), target,
                                  own.digest);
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
  const std::string digest = qfh::bench::write_random_file(source, kFileSize);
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
    big.digest = qfh::bench::write_random_file(large, kLargeFileSize);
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
