// qfh-link-bench: the latency benchmark's scenes through the link lab, on four links a user
// has, on every path a session takes: direct TCP, the relay tunnel (the test relay runs in the
// controller side's router, so the host's leg crosses the link) and the peer-to-peer QUIC path
// (a QUIC pair with the settings of a moved session). The host (our host process with QFHC and
// with H.264, and Xvnc) sits in the lab's host namespace, our controller's back-end in the
// controller namespace; per link one table of the median and p95 change-to-picture per scene
// and path, with the ratios to the VNC server; the scrolling scene and the typing echo again
// while a large upload runs over the same session; one file up over each path's session; one
// file each way through the app's host engine and a controller session beside scp to sshd over
// the same link; then whether a 60 s scrolling session survived. Prints figures only, a summary of
// ratios per link and path last; a link or path that cannot be made is reported as skipped.
//
// The transferred file is 256 MiB on the fast links and 16 MiB on the 5 Mbit/s ones (a copy
// there takes about half a minute, or more with loss). Switches, all optional:
//   QFH_LINK_BENCH_MIB=<n>       the transferred file's size on every link
//   QFH_LINK_BENCH_LINKS=1,4     the links by number: 1 10 ms 100 Mbit/s; 2 40 ms 20 Mbit/s
//                                0.5 % loss; 3 40 ms 5 Mbit/s; 4 100 ms 5 Mbit/s 1 % loss
//   QFH_LINK_BENCH_PATHS=tcp,relay,quic   the session's paths
//   QFH_LINK_BENCH_SCENES=2,3    the scenes by number (1 cursor blink, 2 scrolling, 3 moving
//                                window, 4 full-screen noise)
//   QFH_LINK_BENCH_PARTS=vnc,typing,upload,typing-upload,copy,transfers,scp,long   what runs
//                                beside the scenes: the VNC server's rows, the typing echo,
//                                scrolling during an upload, the typing echo during an upload,
//                                the file up over each path, the app's transfers, scp, the 60 s
//                                sessions
//   QFH_LINK_BENCH_CC=reno,bbr   the endpoints' TCP congestion control; each one a pass over
//                                the links (default reno)
//   QFH_TEST_LOG=<filter>        log lines to stderr, e.g. qfh_session::host=debug
//   QFH_LINK_BENCH_UNWATCHED=1   no watching parent (to run the benchmark under a debugger)
// A short run: QFH_LINK_BENCH_SCENES=2,3 QFH_LINK_BENCH_PARTS=vnc,upload,copy
// QFH_LINK_BENCH_MIB=8. The program watches itself from a parent process: whatever way it
// ends, the lab's processes (X servers, VDE plugs, wirefilter, sshd, hosts) are stopped, its
// network namespaces and its temporary files removed.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratios.hpp"
#include "link_lab.hpp"
#include "log_capture.hpp"
#include "measure.hpp"
#include "paths.hpp"
#include "relay/test_relay.hpp"
#include "scenes.hpp"
#include "scoped_env.hpp"
#include "sshd_fixture.hpp"
#include "transfer_copies.hpp"
#include "ws_echo_server.hpp"
#include "xvnc_fixture.hpp"
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"

namespace {

using namespace qfh::bench;
using qfh::testing::LinkLab;
using qfh::testing::LinkSpec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kScrolling = 1;  // the scene a long session plays
constexpr auto kSessionLength = 60s;

const std::vector<LinkSpec>& links() {
  static const std::vector<LinkSpec> all = {
      {.round_trip_ms = 10, .rate_kbit = 100000, .queue_ms = 100},
      {.round_trip_ms = 40, .rate_kbit = 20000, .queue_ms = 200, .loss_percent = 0.5},
      {.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400},
      {.round_trip_ms = 100, .rate_kbit = 5000, .queue_ms = 400, .loss_percent = 1},
  };
  return all;
}

constexpr std::uint32_t kKeyA = 0x41;
constexpr int kPresses = 20;

// The file sent up beside the scrolling: larger than any link carries during the scene.
constexpr std::uint64_t kLargeUpload = 256ull << 20;

// ---------------------------------------------------------------- the switches

// The comma-separated words of the environment variable `name`, in order; none when unset.
std::vector<std::string> words(const char* name) {
  std::vector<std::string> out;
  const char* text = std::getenv(name);
  std::stringstream in(text ? text : "");
  for (std::string word; std::getline(in, word, ',');)
    if (!word.empty()) out.push_back(word);
  return out;
}

// The words as a set; nullopt when the variable is unset or blank (everything is chosen).
std::optional<std::set<std::string>> listed(const char* name) {
  auto all = words(name);
  if (all.empty()) return std::nullopt;
  return std::set<std::string>(all.begin(), all.end());
}

bool chosen(const char* name, const std::string& word) {
  static std::map<std::string, std::optional<std::set<std::string>>> lists;
  auto it = lists.find(name);
  if (it == lists.end()) it = lists.emplace(name, listed(name)).first;
  return !it->second || it->second->contains(word);
}

bool part(const char* word) { return chosen("QFH_LINK_BENCH_PARTS", word); }

std::vector<Via> chosen_paths() {
  std::vector<Via> out;
  for (auto [word, via] : {std::pair{"tcp", Via::Tcp}, {"relay", Via::Relay}, {"quic", Via::Quic}})
    if (chosen("QFH_LINK_BENCH_PATHS", word)) out.push_back(via);
  return out;
}

std::vector<std::string> chosen_congestion_controls() {
  auto all = words("QFH_LINK_BENCH_CC");
  if (all.empty()) return {"reno"};
  return all;
}

// The transferred file's size on a link: 256 MiB, or 16 MiB at 5 Mbit/s and below; the
// environment's QFH_LINK_BENCH_MIB, when set, on every link.
std::uint64_t transfer_size(const LinkSpec& spec) {
  if (const char* mib = std::getenv("QFH_LINK_BENCH_MIB"); mib && std::atoll(mib) > 0)
    return static_cast<std::uint64_t>(std::atoll(mib)) << 20;
  return (spec.rate_kbit > 0 && spec.rate_kbit <= 5000 ? 16ull : 256ull) << 20;
}

// ---------------------------------------------------------------- the figures

// The files the copies send, made once and shared by every link.
struct Files {
  fs::path root, share;  // the host engine shares `share`
  fs::path large;        // kLargeUpload bytes
  std::string large_digest;
  std::map<std::uint64_t, std::pair<fs::path, std::string>> transfer;  // size -> file, digest
};

// One copy of one kind: its time, or what went wrong.
struct Timed {
  std::optional<CopyClock::duration> took;
  std::string error = "not run";
};
struct Transfers {
  std::uint64_t size = 0;
  Timed ours_up, ours_down, scp_up, scp_down;
};

// A scene while an upload runs: its figures, and how the upload went.
struct UnderUpload {
  Figures figures;
  std::string note;  // empty: the upload ran throughout the scene
};

// What one path of the own protocol showed on one link.
struct PathFigures {
  Via via = Via::Tcp;
  std::vector<Figures> qfhc, h264;
  Figures qfhc_typing, h264_typing;
  UnderUpload qfhc_upload, h264_upload;
  UnderUpload qfhc_typing_upload, h264_typing_upload;
  Timed copy;  // the transferred file up over the path's session
  std::string qfhc_session = "not run", h264_session = "not run";
};

struct LinkFigures {
  std::vector<PathFigures> paths;
  std::vector<Figures> vnc;
  Figures vnc_typing;
  Transfers transfers;
};

// What a fresh path shows of `play` while `large` goes up over the same session: `what` names
// it in the progress line.
UnderUpload under_upload(const std::string& display, const PathOpener& open, const fs::path& large,
                         const char* what,
                         const std::function<SceneRecord(Stage&, ScreenPath&, Recorder&)>& play) {
  UnderUpload out;
  Recorder recorder;
  Stage stage(display, kWidth, kHeight);
  if (!stage.ok()) {
    out.note = "the display did not open";
    return out;
  }
  auto path = open(recorder);
  if (!path) {
    out.note = path.error();
    return out;
  }
  if (!start_upload(**path, large)) {
    out.note = "the upload did not start";
    return out;
  }
  // The scene starts once file data flows (the offer has been answered).
  for (int i = 0; i < 200 && upload_state(**path).sent == 0 && !upload_state(**path).ended; ++i)
    std::this_thread::sleep_for(50ms);
  const UploadState before = upload_state(**path);
  if (before.ended || before.sent == 0) {
    out.note = before.error.empty() ? "no file data went within 10 s" : before.error;
    return out;
  }
  out.figures = latencies_of(play(stage, **path, recorder));
  const UploadState after = upload_state(**path);
  char text[160];
  if (after.ended) {
    std::snprintf(text, sizeof text, "the upload ended during the scene%s%s",
                  after.error.empty() ? "" : ": ", after.error.c_str());
    out.note = text;
  } else {
    std::snprintf(text, sizeof text, "%.1f MB went up during the scene",
                  static_cast<double>(after.sent - before.sent) / 1e6);
  }
  std::printf("%s during an upload: %zu of %u steps seen, median %.0f ms, p95 %.0f ms; %s\n", what,
              out.figures.seen, out.figures.steps, out.figures.median_ms, out.figures.p95_ms, text);
  return out;
}

// The scrolling scene on a fresh path while `large` goes up over the same session.
UnderUpload scrolling_under_upload(const std::string& display, const PathOpener& open,
                                   const fs::path& large) {
  return under_upload(display, open, large, "scrolling",
                      [](Stage& stage, ScreenPath&, Recorder& recorder) {
                        return stage.play(kScrolling, recorder);
                      });
}

// The typing echo on a fresh path while `large` goes up over the same session: key presses
// share the controller's sending side with the file data.
UnderUpload typing_under_upload(const std::string& display, const PathOpener& open,
                                const fs::path& large) {
  return under_upload(display, open, large, "typing",
                      [](Stage& stage, ScreenPath& path, Recorder& recorder) {
                        return stage.typing(
                            recorder, [&] { return path.press_key(kKeyA); }, kPresses);
                      });
}

// The copy as the table takes it, and a line for the progress output.
Timed timed(const char* name, std::uint64_t size, const Copy& c) {
  if (!c.error.empty()) {
    std::printf("%s: FAILED: %s\n", name, c.error.c_str());
    return {std::nullopt, c.error};
  }
  std::printf("%s: %.0f MiB in %.1f s, %.2f MB/s\n", name, static_cast<double>(size >> 20),
              std::chrono::duration<double>(c.took).count(), mb_per_s(size, c.took));
  return {c.took, ""};
}

// `file` up over a fresh session on the path `open` makes, from the first byte offered to the
// host's answer that it stored the whole file.
Timed copy_over_path(const char* name, const PathOpener& open, const fs::path& file,
                     std::uint64_t size) {
  Recorder recorder;
  auto path = open(recorder);
  if (!path) return timed(name, size, Copy{path.error()});
  const auto t0 = CopyClock::now();
  if (!start_upload(**path, file)) return timed(name, size, Copy{"the upload did not start"});
  // A loaded machine may be slow; never this slow.
  const auto until = t0 + 600s;
  UploadState state = upload_state(**path);
  while (!state.ended && CopyClock::now() < until) {
    std::this_thread::sleep_for(5ms);
    state = upload_state(**path);
  }
  const auto took = CopyClock::now() - t0;
  if (!state.ended) return timed(name, size, Copy{"the upload did not finish within 600 s"});
  if (!state.error.empty()) return timed(name, size, Copy{state.error});
  return timed(name, size, Copy{"", took});
}

// The transferred file up and down through the app's host engine in the host's namespace and a
// controller session from this thread's, then the same with scp to sshd there.
Transfers measure_transfers(const LinkLab& lab, const Files& files) {
  Transfers out;
  out.size = transfer_size(lab.spec());
  const auto& [source, digest] = files.transfer.at(out.size);
  const fs::path into = files.root / "fetched";
  fs::create_directories(into);
  if (part("transfers")) {
    // The host engine's threads, and so its sockets, live in the host's namespace.
    auto host_rt = qfh::testing::run_in_netns(lab.ns("a"), [] {
                     return std::make_unique<qfh::base::Runtime>(2, 2);
                   }).get();
    qfh::base::Runtime rt(2, 2);
    EngineSession session(*host_rt, rt, files.share, LinkLab::kHost);
    if (!session.error().empty()) {
      out.ours_up.error = out.ours_down.error = session.error();
    } else {
      out.ours_up = timed("ours: upload", out.size, session.upload(source, digest));
      out.ours_down = timed("ours: download", out.size,
                            session.download(source.filename().string(), out.size, digest, into));
    }
  }
  if (!part("scp")) return out;
  if (::access(kScp, X_OK) != 0) {
    out.scp_up.error = out.scp_down.error = std::string(kScp) + " is not installed";
    return out;
  }
  auto sshd = qfh::testing::run_in_netns(lab.ns("a"), [] {
                qfh::testing::SshdFixture::Options options;
                options.log_level = "INFO";  // DEBUG3 logs every packet
                options.sftp = true;
                options.listen_address = LinkLab::kHost;
                return std::make_unique<qfh::testing::SshdFixture>(options);
              }).get();
  if (!sshd->ok()) {
    out.scp_up.error = out.scp_down.error = sshd->error();
    return out;
  }
  const fs::path key = sshd->make_client_key("bench_key", "ed25519", "", true);
  const fs::path there = files.root / "scp-received.bin", here = into / "scp-fetched.bin";
  const std::string remote = scp_remote(LinkLab::kHost);
  out.scp_up =
      timed("scp: upload", out.size,
            scp_copy(*sshd, key, {"-s"}, source.string(), remote + there.string(), there, digest));
  out.scp_down =
      timed("scp: download", out.size,
            scp_copy(*sshd, key, {"-s"}, remote + source.string(), here.string(), here, digest));
  return out;
}

// A scrolling session of `length` on a path that `open` makes: "yes" when its server still
// runs and pictures came until the end, else what went wrong.
std::string long_session(const std::string& display, const PathOpener& open) {
  Recorder recorder;
  Stage stage(display, kWidth, kHeight);
  if (!stage.ok()) return "skipped (the display did not open)";
  auto path = open(recorder);
  if (!path) return "skipped (" + path.error() + ")";
  const SceneRecord r = stage.play(kScrolling, recorder, kSessionLength);
  const double length = std::chrono::duration<double>(kSessionLength).count();
  char text[96];
  if (!server_running(**path)) {
    std::snprintf(text, sizeof text, "no: the host ended (last picture after %.0f s)", r.seconds);
    return text;
  }
  if (r.seconds < length - 5) {
    std::snprintf(text, sizeof text, "no: no picture after %.0f s of %.0f", r.seconds, length);
    return text;
  }
  return "yes";
}

// After the scenes, on the same path: key presses echoed by a window of the host's display.
AfterScenes typing(Figures& into) {
  if (!part("typing")) return {};
  return [&into](Stage& stage, ScreenPath& path, Recorder& recorder) {
    into = latencies_of(stage.typing(
        recorder, [&] { return path.press_key(kKeyA); }, kPresses));
  };
}

PathFigures measure_path(qfh::base::Runtime& rt, const HostPlace& place, const std::string& display,
                         const Files& files, std::uint64_t size) {
  PathFigures out;
  out.via = place.via;
  auto own = [&](OwnCodec codec) -> PathOpener {
    return [&, codec](Recorder& r) { return open_own_path(rt, display, codec, r, place); };
  };
  const std::string via = via_name(place.via);
  out.qfhc = play_path(("(a) own protocol, QFHC, " + via).c_str(), display, kWidth, kHeight,
                       own(OwnCodec::Qfhc), typing(out.qfhc_typing));
  out.h264 = play_path(("(b) own protocol, H.264, " + via).c_str(), display, kWidth, kHeight,
                       own(OwnCodec::H264), typing(out.h264_typing));
  if (part("upload")) {
    out.qfhc_upload = scrolling_under_upload(display, own(OwnCodec::Qfhc), files.large);
    out.h264_upload = scrolling_under_upload(display, own(OwnCodec::H264), files.large);
  }
  if (part("typing-upload")) {
    out.qfhc_typing_upload = typing_under_upload(display, own(OwnCodec::Qfhc), files.large);
    out.h264_typing_upload = typing_under_upload(display, own(OwnCodec::H264), files.large);
  }
  if (part("copy"))
    out.copy = copy_over_path(("file up over the " + via + " session").c_str(), own(OwnCodec::Qfhc),
                              files.transfer.at(size).first, size);
  if (part("long")) {
    out.qfhc_session = long_session(display, own(OwnCodec::Qfhc));
    out.h264_session = long_session(display, own(OwnCodec::H264));
  }
  return out;
}

LinkFigures measure_link(const LinkLab& lab, const std::string& display, const Files& files,
                         const qfh::testing::TestRelay* relay) {
  LinkFigures out;
  qfh::base::Runtime rt(2, 2);
  if (part("vnc")) {
    // The VNC server listens in the host's namespace on its address there.
    auto server = qfh::testing::run_in_netns(lab.ns("a"), [] {
                    qfh::testing::Xvnc::Options options;
                    options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
                    options.interface = LinkLab::kHost;
                    return std::make_unique<qfh::testing::Xvnc>(options);
                  }).get();
    if (!server->running())
      std::printf(
          "(c) Xvnc: skipped (Xvnc did not start; is tigervnc-standalone-server "
          "installed?)\n");
    else
      out.vnc = play_path(
          "(c) Xvnc read by our VNC client", server->display(), kWidth, kHeight,
          [&](Recorder& r) {
            return open_vnc_path(rt, server->port(), server->pid(), r, LinkLab::kHost);
          },
          typing(out.vnc_typing));
  }
  const std::uint64_t size = transfer_size(lab.spec());
  for (Via via : chosen_paths()) {
    HostPlace place{lab.ns("a"), LinkLab::kController, via};
    place.host_address = LinkLab::kHost;
    place.round_trip = std::chrono::milliseconds(lab.spec().round_trip_ms);
    if (via == Via::Relay) {
      if (!relay) {
        std::printf("%s: skipped (the test relay did not start)\n", via_name(via));
        continue;
      }
      place.relay_line = relay->relay_line();
      place.relay_ca = relay->ca_file();
    }
    std::printf("\n-- path: %s\n", via_name(via));
    out.paths.push_back(measure_path(rt, place, display, files, size));
  }
  if (part("transfers") || part("scp")) out.transfers = measure_transfers(lab, files);
  return out;
}

// ---------------------------------------------------------------- the tables

const Figures* at(const std::vector<Figures>& rows, std::size_t i) {
  return i < rows.size() ? &rows[i] : nullptr;
}

std::string cell(const Figures* f, double Figures::*field) {
  char text[16];
  if (f && f->seen > 0)
    std::snprintf(text, sizeof text, "%7.0f", f->*field);
  else
    std::snprintf(text, sizeof text, "%7s", "-");
  return text;
}

// "median ratio/p95 ratio" of ours to the VNC server's.
std::string ratio(const Figures* ours, const Figures* vnc) {
  char text[24];
  if (ours && vnc && ours->seen > 0 && vnc->seen > 0 && vnc->median_ms > 0 && vnc->p95_ms > 0)
    std::snprintf(text, sizeof text, "%5.2f/%5.2f", ours->median_ms / vnc->median_ms,
                  ours->p95_ms / vnc->p95_ms);
  else
    std::snprintf(text, sizeof text, "%11s", "-");
  return text;
}

void print_row(const std::string& name, const Figures* qfhc, const Figures* h264,
               const Figures* vnc) {
  std::printf("%-28s %s %s %s %s %s %s %11s %11s\n", name.c_str(),
              cell(qfhc, &Figures::median_ms).c_str(), cell(qfhc, &Figures::p95_ms).c_str(),
              cell(h264, &Figures::median_ms).c_str(), cell(h264, &Figures::p95_ms).c_str(),
              cell(vnc, &Figures::median_ms).c_str(), cell(vnc, &Figures::p95_ms).c_str(),
              ratio(qfhc, vnc).c_str(), ratio(h264, vnc).c_str());
}

std::string number(std::optional<double> value, const char* format) {
  char text[16];
  if (value)
    std::snprintf(text, sizeof text, format, *value);
  else
    std::snprintf(text, sizeof text, "%7s", "-");
  return text;
}

std::optional<double> rate_of(const Timed& c, std::uint64_t size) {
  if (!c.took) return std::nullopt;
  return mb_per_s(size, *c.took);
}

std::optional<double> link_rate(const LinkSpec& spec) {
  return spec.rate_kbit > 0 ? std::optional<double>(spec.rate_kbit / 8000.0) : std::nullopt;
}

// The transfers' rows in the link's table: MB/s and seconds of ours and of scp, the link's own
// rate, then ours over scp and ours as a share of the link.
void print_transfers(const LinkSpec& spec, const Transfers& t) {
  const std::string title = "transfer, " + std::to_string(t.size >> 20) + " MiB";
  std::printf("%-28s %7s %7s %7s %7s %7s %7s %11s %11s\n", title.c_str(), "MB/s", "s", "scp", "s",
              "link", "", "ours/scp", "ours/link");
  const std::optional<double> link = link_rate(spec);
  auto row = [&](const char* name, const Timed& ours, const Timed& scp) {
    auto seconds = [](const Timed& c) -> std::optional<double> {
      if (!c.took) return std::nullopt;
      return std::chrono::duration<double>(*c.took).count();
    };
    const auto a = rate_of(ours, t.size), b = rate_of(scp, t.size);
    std::printf(
        "%-28s %s %s %s %s %s %7s %s %s\n", name, number(a, "%7.2f").c_str(),
        number(seconds(ours), "%7.1f").c_str(), number(b, "%7.2f").c_str(),
        number(seconds(scp), "%7.1f").c_str(), number(link, "%7.2f").c_str(), "",
        number(a && b ? std::optional<double>(*a / *b) : std::nullopt, "%11.2f").c_str(),
        number(a && link ? std::optional<double>(*a / *link) : std::nullopt, "%11.2f").c_str());
    if (!ours.took) std::printf("  ours: %s\n", ours.error.c_str());
    if (!scp.took) std::printf("  scp: %s\n", scp.error.c_str());
  };
  row("  upload (to the host)", t.ours_up, t.scp_up);
  row("  download (from the host)", t.ours_down, t.scp_down);
}

void print_table(const LinkSpec& spec, const LinkFigures& f) {
  for (const auto& p : f.paths) {
    std::printf("\n== %s (TCP %s), %s: change to picture, ms\n", describe(spec).c_str(),
                spec.congestion_control.c_str(), via_name(p.via));
    std::printf("%-28s %7s %7s %7s %7s %7s %7s %11s %11s\n", "scene", "QFHC", "p95", "H.264", "p95",
                "VNC", "p95", "QFHC/VNC", "H.264/VNC");
    for (std::size_t i = 0; i < scenes().size(); ++i)
      if (scene_chosen(i)) print_row(scenes()[i].name, at(p.qfhc, i), at(p.h264, i), at(f.vnc, i));
    if (part("typing"))
      print_row("typing echo (key to picture)", &p.qfhc_typing, &p.h264_typing, &f.vnc_typing);
    if (part("upload")) {
      // Beside the VNC server's plain scrolling: it has no file transfer to run at once.
      print_row("scrolling during an upload", &p.qfhc_upload.figures, &p.h264_upload.figures,
                at(f.vnc, kScrolling));
      for (const auto& [codec, under] :
           {std::pair{"QFHC", &p.qfhc_upload}, {"H.264", &p.h264_upload}})
        if (!under->note.empty())
          std::printf("  %s during the upload: %s\n", codec, under->note.c_str());
    }
    if (part("typing-upload")) {
      // Beside the VNC server's plain typing echo: it has no file transfer to run at once.
      print_row("typing during an upload", &p.qfhc_typing_upload.figures,
                &p.h264_typing_upload.figures, &f.vnc_typing);
      for (const auto& [codec, under] :
           {std::pair{"QFHC", &p.qfhc_typing_upload}, {"H.264", &p.h264_typing_upload}})
        if (!under->note.empty())
          std::printf("  %s typing during the upload: %s\n", codec, under->note.c_str());
    }
    if (part("copy")) {
      const auto size = transfer_size(spec);
      const auto a = rate_of(p.copy, size), link = link_rate(spec);
      std::printf(
          "%-28s %s MB/s, %s of the link\n",
          ("file up, " + std::to_string(size >> 20) + " MiB").c_str(), number(a, "%.2f").c_str(),
          number(a && link ? std::optional<double>(*a / *link) : std::nullopt, "%.2f").c_str());
      if (!p.copy.took) std::printf("  %s\n", p.copy.error.c_str());
    }
    if (part("long"))
      std::printf("%-28s QFHC %s; H.264 %s\n", "60 s scrolling survived", p.qfhc_session.c_str(),
                  p.h264_session.c_str());
  }
  if (part("transfers") || part("scp")) {
    std::printf("\n== %s (TCP %s), the app's transfers (direct TCP) beside scp\n",
                describe(spec).c_str(), spec.congestion_control.c_str());
    print_transfers(spec, f.transfers);
  }
}

// The typing echo's goals, with and without an upload beside it: a median within one round
// trip plus 50 ms, a p95 within the VNC server's plus one round trip.
void print_typing_goals(const LinkSpec& spec, const LinkFigures& f) {
  if (!part("typing") && !part("typing-upload")) return;
  const double rtt = spec.round_trip_ms;
  for (const auto& p : f.paths) {
    const std::pair<const char*, const Figures*> rows[] = {
        {"typing, QFHC", part("typing") ? &p.qfhc_typing : nullptr},
        {"typing, H.264", part("typing") ? &p.h264_typing : nullptr},
        {"typing during an upload, QFHC",
         part("typing-upload") ? &p.qfhc_typing_upload.figures : nullptr},
        {"typing during an upload, H.264",
         part("typing-upload") ? &p.h264_typing_upload.figures : nullptr}};
    for (const auto& [name, ours] : rows) {
      if (!ours) continue;
      const bool seen = ours->seen > 0;
      const bool median_ok = seen && ours->median_ms <= rtt + 50;
      const bool p95_ok =
          seen && f.vnc_typing.seen > 0 && ours->p95_ms <= f.vnc_typing.p95_ms + rtt;
      std::printf("  %s: %s, %s: median %s (<= %.0f), p95 %s (<= VNC %s + %.0f)\n",
                  median_ok && p95_ok ? "meets" : "missed", via_name(p.via), name,
                  cell(ours, &Figures::median_ms).c_str(), rtt + 50,
                  cell(ours, &Figures::p95_ms).c_str(),
                  cell(&f.vnc_typing, &Figures::p95_ms).c_str(), rtt);
    }
  }
}

// Per link and path, ours over the VNC server's (median and p95, below 1: ours is faster) and
// whether each scene meets the goals: a median within one round trip of the VNC server's, a
// p95 within two.
void print_ratio_summary(const std::vector<std::pair<LinkSpec, LinkFigures>>& results) {
  for (const auto& [spec, f] : results) {
    if (f.vnc.empty()) continue;
    const double rtt = spec.round_trip_ms;
    std::vector<std::pair<std::string, std::vector<RatioCell>>> rows;
    std::vector<std::string> misses;
    for (const auto& p : f.paths) {
      for (std::size_t i = 0; i < scenes().size(); ++i) {
        const Figures* vnc = at(f.vnc, i);
        if (!vnc || vnc->seen == 0) continue;
        std::vector<RatioCell> cells;
        for (const auto& [codec, ours] :
             {std::pair{"QFHC", at(p.qfhc, i)}, {"H.264", at(p.h264, i)}}) {
          const bool seen = ours && ours->seen > 0;
          cells.push_back({seen ? std::optional(ours->median_ms) : std::nullopt, vnc->median_ms});
          cells.push_back({seen ? std::optional(ours->p95_ms) : std::nullopt, vnc->p95_ms});
          if (!seen || ours->median_ms > vnc->median_ms + rtt ||
              ours->p95_ms > vnc->p95_ms + 2 * rtt)
            misses.push_back(std::string(via_name(p.via)) + ", " + scenes()[i].name + ", " + codec);
        }
        rows.emplace_back(std::string(via_name(p.via)) + ": " + scenes()[i].name, cells);
      }
    }
    print_ratio_table(describe(spec) + " (TCP " + spec.congestion_control + "), ours/VNC",
                      {"QFHC", "p95", "H.264", "p95"}, rows);
    std::printf("  %zu of %zu rows meet the goals (median <= VNC + 1 RTT, p95 <= VNC + 2 RTT)\n",
                rows.size() * 2 - misses.size(), rows.size() * 2);
    for (const auto& m : misses) std::printf("  missed: %s\n", m.c_str());
    print_typing_goals(spec, f);
  }
}

// ---------------------------------------------------------------- the watch

// The benchmark runs in a child; this parent, the child's subreaper, outlives it: when the
// child ends, however, every process left of it (reparented here) is stopped and the child's
// network namespaces are removed. Returns only in the child.
volatile pid_t watched = 0;

void pass_on(int sig) {
  if (watched > 0) ::kill(watched, sig);
}

[[noreturn]] void watch_child(pid_t child, const fs::path& temp) {
  for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  // A stop asked of the watch goes to the benchmark; the watch cleans up after it.
  watched = child;
  ::signal(SIGTERM, pass_on);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // The children's children that outlived their parents are ours now; ask, then kill.
  auto left = [] {
    std::vector<pid_t> out;
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  };
  std::size_t stopped = 0;
  for (int round = 0; round < 40; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    const auto pids = left();
    if (pids.empty()) break;
    for (pid_t pid : pids) ::kill(pid, round < 20 ? SIGTERM : SIGKILL);
    stopped += round == 0 ? pids.size() : 0;
    std::this_thread::sleep_for(100ms);
  }
  const std::string prefix = "qfhlab" + std::to_string(child) + "-";
  std::vector<std::string> spaces;
  if (DIR* d = ::opendir("/run/netns")) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name).starts_with(prefix)) spaces.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const auto& name : spaces)
    (void)qfh::testing::NetnsLab::run({"/usr/sbin/ip", "netns", "del", name});
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (WIFSIGNALED(status)) {
    std::printf(
        "\nqfh-link-bench: the benchmark ended by signal %d (%s); %zu processes it left were "
        "stopped, %zu network namespaces removed\n",
        WTERMSIG(status), strsignal(WTERMSIG(status)), stopped, spaces.size());
    std::fflush(stdout);
    std::_Exit(128 + WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void run_watched() {
  if (const char* off = std::getenv("QFH_LINK_BENCH_UNWATCHED"); off && *off == '1') return;
  std::fflush(stdout);
  // Every temporary file of the run (the copies' files, the hosts' incoming folders, the
  // fixtures' folders) lies under one folder the watch removes.
  std::string temp = (fs::temp_directory_path() / "qfh-link-bench-XXXXXX").string();
  if (!::mkdtemp(temp.data())) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {  // unwatched, as before
    ::rmdir(temp.c_str());
    return;
  }
  ::setenv("TMPDIR", temp.c_str(), 1);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child > 0) watch_child(child, temp);
  // The benchmark goes down with its watch, which cannot then clean up after it otherwise.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  qfh::testing::log_to_stderr_when_asked();  // QFH_TEST_LOG=<filter>, in the host's process too
  if (auto hosted = host_main_if_asked(argc, argv)) return *hosted;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "qfh-link-bench: X change to decoded picture in the controller, %dx%d, through the "
      "link lab\n(the host's side in one network namespace, the controller's in another; "
      "ratios: median/p95 of ours to the VNC server's, below 1: ours is faster)\n",
      kWidth, kHeight);
  if (auto why = LinkLab::unavailable_reason()) {
    std::printf("qfh-link-bench: skipped (%s)\n", why->c_str());
    return 0;
  }
  run_watched();
  const auto started = std::chrono::steady_clock::now();
  qfh::testing::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.ok()) {
    std::printf("qfh-link-bench: skipped (Xvfb did not start)\n");
    return 0;
  }
  // Every folder the app names (app data, Downloads) lies inside a temporary tree; the host
  // engine of the transfers shows the still display.
  qfh::testing::TempDir root;
  qfh::testing::ScopedEnv home("HOME", (root.path() / "home").string());
  qfh::testing::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
  qfh::testing::ScopedEnv appdata("APPDATA", (root.path() / "appdata").string());
  qfh::testing::ScopedEnv display("DISPLAY", xvfb.display());
  Files files{root.path(), root.path() / "share", root.path() / "share" / "large.bin", {}, {}};
  fs::create_directories(root.path() / "home");
  fs::create_directories(files.share);
  if (part("upload") || part("typing-upload"))
    files.large_digest = write_random_file(files.large, kLargeUpload);
  std::vector<LinkSpec> picked;
  for (std::size_t i = 0; i < links().size(); ++i)
    if (chosen("QFH_LINK_BENCH_LINKS", std::to_string(i + 1))) picked.push_back(links()[i]);
  for (const auto& spec : picked) {
    const std::uint64_t size = transfer_size(spec);
    if (files.transfer.contains(size)) continue;
    if (size == kLargeUpload && (part("upload") || part("typing-upload"))) {
      files.transfer[size] = {files.large, files.large_digest};
      continue;
    }
    const fs::path file = files.share / ("transfer-" + std::to_string(size >> 20) + ".bin");
    files.transfer[size] = {file, write_random_file(file, size)};
  }
  const auto paths = chosen_paths();
  const bool relayed = std::ranges::find(paths, Via::Relay) != paths.end();
  std::vector<std::pair<LinkSpec, LinkFigures>> results;
  for (const auto& cc : chosen_congestion_controls()) {
    for (auto spec : picked) {
      spec.congestion_control = cc;
      LinkLab lab(spec);
      if (!lab.ok()) {
        std::printf("\n%s (TCP %s): skipped (%s)\n", describe(spec).c_str(), cc.c_str(),
                    lab.error().c_str());
        continue;
      }
      std::printf("\n---- link %s (TCP %s)\n", describe(spec).c_str(), cc.c_str());
      // The relay runs in the controller side's router: the host's leg crosses the link.
      std::unique_ptr<qfh::testing::TestRelay> relay;
      if (relayed)
        relay = qfh::testing::run_in_netns(lab.ns("rb"), [] {
                  return std::make_unique<qfh::testing::TestRelay>(
                      qfh::testing::TestRelayOptions{.address = LinkLab::kControllerRouter});
                }).get();
      // Our controller's side, and every socket and thread it makes, in the controller's
      // namespace.
      auto figures = qfh::testing::run_in_netns(
          lab.ns("b"), [&] { return measure_link(lab, xvfb.display(), files, relay.get()); });
      results.emplace_back(spec, figures.get());
    }
  }
  std::printf("\n\n======== qfh-link-bench summary\n");
  for (const auto& [spec, f] : results) print_table(spec, f);
  std::printf("\n\n======== ratios per link and path\n");
  print_ratio_summary(results);
  std::printf("\nqfh-link-bench: ran %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
