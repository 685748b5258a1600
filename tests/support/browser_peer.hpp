// Headless Chromium as the controller's side of a WebRTC video session, for tests (root only,
// since it runs in a network namespace):
//
//   LoopbackNamespace ns("10.99.0.1");          // no route out; removed when dropped
//   BrowserPeer browser({.netns = ns.name()});  // our small HTTP server plus Chromium in it
//   browser.set_offer(sdp);                     // the page applies it and answers
//   for (auto& post : browser.take_posts()) ... // "answer", "candidate", "state", "stats", "log"
//   browser.command("hide");                    // the page reports State(false)
//
// The page creates an RTCPeerConnection, applies the offer, posts its answer and each
// candidate line, plays the track in a <video> (posting State true once it plays), counts
// frames with requestVideoFrameCallback, samples the colour at one point through a canvas and
// posts its getStats() figures four times a second. Chromium runs in its own process group,
// which the fixture ends (SIGTERM, then SIGKILL) when dropped.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qfh::testing {

class TempDir;

// A network namespace of its own with the loopback interface and, when `address` is given, a
// veth pair whose first end holds it (a /24), with a default route through it when
// `default_route` (nothing answers beyond; the route only makes the address the one a program
// picks to reach out).
class LoopbackNamespace {
 public:
  explicit LoopbackNamespace(const std::string& address = {}, bool default_route = false);
  ~LoopbackNamespace();
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

class BrowserPeer {
 public:
  struct Options {
    std::string netns;       // where Chromium runs
    std::string http_netns;  // where the page server listens (empty: `netns`)
    std::string http_address = "127.0.0.1";
    bool mdns = true;                      // false: Chromium shows its real host addresses
    bool vp8_only = false;                 // the answer prefers VP8 and drops H.264
    std::vector<std::string> ice_servers;  // "stun:198.51.100.1:3478"
    int probe_x = 8, probe_y = 8;          // where the page samples the colour
  };
  struct Post {
    std::string kind;  // the path without its "/"
    std::string body;
  };

  static constexpr const char* kProgram = "/usr/bin/chromium";
  // Why no browser can run here; nullopt when it can.
  static std::optional<std::string> unavailable_reason();

  explicit BrowserPeer(Options options);
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void set_offer(std::string sdp);
  // The page's posts since the last call, in arrival order.
  std::vector<Post> take_posts();
  // The page runs it at its next poll: "show", "hide" (State true / false), "close".
  void command(std::string text);
  // Stops or resumes every process of the browser (SIGSTOP / SIGCONT to its group).
  void freeze(bool frozen);
  // The browser's output so far (for failure messages).
  std::string output() const;

 private:
  void serve();
  std::string answer(const std::string& method, const std::string& path, const std::string& body);

  Options options_;
  std::unique_ptr<TempDir> dir_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
  mutable std::mutex m_;
  std::optional<std::string> offer_;
  std::string command_;
  std::vector<Post> posts_;
};

}  // namespace qfh::testing
