// qfh-link-bench: the latency benchmark's scenes through the link lab, on four links a user
// has. The host (our host process with QFHC and with H.264, and Xvnc) sits in the lab's host
// namespace, our controller's back-end in the controller namespace; per link one table of the
// median and p95 change-to-picture per scene and path, with the ratios to the VNC server last,
// then whether a 60 s scrolling session survived. Prints figures only; a link or path that
// cannot be made is reported as skipped.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "link_lab.hpp"
#include "measure.hpp"
#include "paths.hpp"
#include "scenes.hpp"
#include "xvnc_fixture.hpp"
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"

namespace {

using namespace qfh::bench;
using qfh::testing::LinkLab;
using qfh::testing::LinkSpec;
using namespace std::chrono_literals;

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

struct LinkFigures {
  std::vector<Figures> qfhc, h264, vnc;
  Figures qfhc_typing, h264_typing, vnc_typing;
  std::string qfhc_session = "not run", h264_session = "not run";
};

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

LinkFigures measure_link(const LinkLab& lab, const std::string& display) {
  LinkFigures out;
  qfh::base::Runtime rt(2, 2);
  const HostPlace place{lab.ns("a"), LinkLab::kController};
  auto own = [&](OwnCodec codec) {
    return [&, codec](Recorder& r) { return open_own_path(rt, display, codec, r, place); };
  };
  // After the scenes, on the same path: key presses echoed by a window of the host's display.
  auto typing = [](Figures& into) {
    return [&into](Stage& stage, ScreenPath& path, Recorder& recorder) {
      into = latencies_of(stage.typing(
          recorder, [&] { return path.press_key(kKeyA); }, kPresses));
    };
  };
  out.qfhc = play_path("(a) own protocol, QFHC", display, kWidth, kHeight, own(OwnCodec::Qfhc),
                       typing(out.qfhc_typing));
  out.h264 = play_path("(b) own protocol, H.264", display, kWidth, kHeight, own(OwnCodec::H264),
                       typing(out.h264_typing));
  {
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
  out.qfhc_session = long_session(display, own(OwnCodec::Qfhc));
  out.h264_session = long_session(display, own(OwnCodec::H264));
  return out;
}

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

void print_table(const LinkSpec& spec, const LinkFigures& f) {
  std::printf("\n== %s (TCP %s): change to picture, ms\n", describe(spec).c_str(),
              spec.congestion_control.c_str());
  std::printf("%-28s %7s %7s %7s %7s %7s %7s %11s %11s\n", "scene", "QFHC", "p95", "H.264", "p95",
              "VNC", "p95", "QFHC/VNC", "H.264/VNC");
  for (std::size_t i = 0; i < scenes().size(); ++i)
    print_row(scenes()[i].name, at(f.qfhc, i), at(f.h264, i), at(f.vnc, i));
  print_row("typing echo (key to picture)", &f.qfhc_typing, &f.h264_typing, &f.vnc_typing);
  std::printf("%-28s QFHC %s; H.264 %s\n", "60 s scrolling survived", f.qfhc_session.c_str(),
              f.h264_session.c_str());
  std::printf("%-28s not measured here\n", "scrolling during an upload");
  std::printf("%-28s not measured here (qfh-transfer-bench: loopback)\n", "transfer beside scp");
}

}  // namespace

int main(int argc, char** argv) {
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
  qfh::testing::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.ok()) {
    std::printf("qfh-link-bench: skipped (Xvfb did not start)\n");
    return 0;
  }
  std::vector<std::pair<LinkSpec, LinkFigures>> results;
  for (const auto& spec : links()) {
    LinkLab lab(spec);
    if (!lab.ok()) {
      std::printf("\n%s: skipped (%s)\n", describe(spec).c_str(), lab.error().c_str());
      continue;
    }
    std::printf("\n---- link %s\n", describe(spec).c_str());
    // Our controller's side, and every socket and thread it makes, in the controller's namespace.
    auto figures =
        qfh::testing::run_in_netns(lab.ns("b"), [&] { return measure_link(lab, xvfb.display()); });
    results.emplace_back(spec, figures.get());
  }
  std::printf("\n\n======== qfh-link-bench summary\n");
  for (const auto& [spec, f] : results) print_table(spec, f);
  return 0;
}
