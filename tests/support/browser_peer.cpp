#include "browser_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "coturn_fixture.hpp"
#include "netns_lab.hpp"
#include "ws_echo_server.hpp"

extern char** environ;

namespace qfh::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kPollMs = 100;
constexpr std::size_t kMaxRequest = 1 << 20;

// The page: every exchange with the test is a short HTTP request, so the server stays simple.
constexpr const char* kPage = R"PAGE(<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline></video>
<script>
const v = document.getElementById('v');
const post = (kind, body) => fetch('/' + kind, {method: 'POST', body}).catch(() => {});
const log = (text) => post('log', String(text));
window.onerror = (m) => log('error: ' + m);
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
(async () => {
  try {
    const cfg = await (await fetch('/config')).json();
    let offer = null;
    while (offer === null) {
      const r = await fetch('/offer');
      if (r.status === 200) offer = await r.text(); else await sleep(100);
    }
    const pc = new RTCPeerConnection({iceServers: cfg.iceServers.map(u => ({urls: u}))});
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) post('candidate', e.candidate.candidate); };
    pc.ontrack = (e) => { v.srcObject = new MediaStream([e.track]); v.play().catch(err => log('play: ' + err)); };
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    if (cfg.vp8only) {
      const vp8 = RTCRtpReceiver.getCapabilities('video').codecs.filter(c => c.mimeType === 'video/VP8');
      pc.getTransceivers()[0].setCodecPreferences(vp8);
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await post('answer', pc.localDescription.sdp);
    let frames = 0, playing = false;
    const count = () => { frames++; v.requestVideoFrameCallback(count); };
    v.requestVideoFrameCallback(count);
    v.addEventListener('playing', () => { if (!playing) { playing = true; post('state', 'true'); } });
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    for (;;) {
      await sleep(250);
      const r = await fetch('/command');
      const cmd = r.status === 200 ? await r.text() : '';
      if (cmd === 'show') post('state', 'true');
      if (cmd === 'hide') post('state', 'false');
      if (cmd === 'close') pc.close();
      let color = null;
      if (v.videoWidth > cfg.x && v.videoHeight > cfg.y) {
        canvas.width = v.videoWidth; canvas.height = v.videoHeight;
        ctx.drawImage(v, 0, 0);
        const d = ctx.getImageData(cfg.x, cfg.y, 1, 1).data;
        color = [d[0], d[1], d[2]];
      }
      const s = {ice: pc.iceConnectionState, frames, color, videoWidth: v.videoWidth, videoHeight: v.videoHeight};
      if (pc.signalingState !== 'closed') {
        const stats = await pc.getStats();
        stats.forEach(x => {
          if (x.type === 'inbound-rtp' && x.kind === 'video') {
            for (const k of ['framesDecoded', 'keyFramesDecoded', 'frameWidth', 'frameHeight', 'nackCount', 'pliCount'])
              s[k] = x[k] ?? 0;
            const c = x.codecId ? stats.get(x.codecId) : null;
            s.mimeType = c ? c.mimeType : '';
          }
        });
      }
      post('stats', JSON.stringify(s));
    }
  } catch (e) { log('exception: ' + e); }
})();
</script></body></html>
)PAGE";

std::string response(int code, const std::string& type, const std::string& body) {
  const char* reason = code == 200 ? "OK" : code == 204 ? "No Content" : "Not Found";
  std::ostringstream out;
  out << "HTTP/1.1 " << code << ' ' << reason << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size()
      << "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
      << body;
  return out.str();
}

bool run_quiet(const std::vector<std::string>& argv) { return NetnsLab::run(argv).has_value(); }

}  // namespace

LoopbackNamespace::LoopbackNamespace(const std::string& address, bool default_route) {
  static std::atomic<int> counter{0};
  name_ = "qfh-lo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  run_quiet({kIp, "netns", "del", name_});  // left over by a process that died
  ok_ = run_quiet({kIp, "netns", "add", name_}) &&
        run_quiet({kIp, "-n", name_, "link", "set", "lo", "up"});
  if (ok_ && !address.empty())
    ok_ =
        run_quiet({kIp, "-n", name_, "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
        run_quiet({kIp, "-n", name_, "addr", "add", address + "/24", "dev", "v0"}) &&
        run_quiet({kIp, "-n", name_, "link", "set", "v0", "up"}) &&
        run_quiet({kIp, "-n", name_, "link", "set", "v1", "up"}) &&
        (!default_route || run_quiet({kIp, "-n", name_, "route", "add", "default", "dev", "v0"}));
}

LoopbackNamespace::~LoopbackNamespace() { run_quiet({kIp, "netns", "del", name_}); }

std::optional<std::string> BrowserPeer::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access(kProgram, X_OK) != 0) return std::string(kProgram) + " is not installed";
  if (::access(kIp, X_OK) != 0) return std::string(kIp) + " is not installed";
  return std::nullopt;
}

BrowserPeer::BrowserPeer(Options options)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  if (options_.http_netns.empty()) options_.http_netns = options_.netns;
  listen_fd_ = socket_in_netns(options_.http_netns, AF_INET, SOCK_STREAM);
  if (listen_fd_ < 0) {
    error_ = "cannot make the page server's socket in " + options_.http_netns;
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, options_.http_address.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    error_ = std::string("page server: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(sa.sin_port);
  server_ = std::thread([this] { serve(); });

  std::string url = "http://" + options_.http_address + ":" + std::to_string(port_) + "/";
  std::vector<std::string> args{kIp,
                                "netns",
                                "exec",
                                options_.netns,
                                kProgram,
                                "--headless=new",
                                "--no-sandbox",
                                "--user-data-dir=" + (dir_->path() / "profile").string(),
                                "--autoplay-policy=no-user-gesture-required",
                                "--no-first-run",
                                "--disable-gpu",
                                "--allow-loopback-in-peer-connection",
                                "--disable-background-timer-throttling",
                                "--disable-renderer-backgrounding",
                                "--noerrdialogs",
                                "--use-mock-keychain"};
  if (!options_.mdns) args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
  args.push_back(url);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  auto log_path = (dir_->path() / "chromium.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: every helper process ends with it
  int rc = ::posix_spawn(&pid_, cargs[0], &actions, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("cannot start chromium: ") + std::strerror(rc);
  }
}

BrowserPeer::~BrowserPeer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {  // 300 x 10 ms
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);  // the rest of the group, and the browser when it did not end
    if (!gone) ::waitpid(pid_, nullptr, 0);
  }
  stopping_ = true;
  if (server_.joinable()) server_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void BrowserPeer::set_offer(std::string sdp) {
  std::lock_guard lock(m_);
  offer_ = std::move(sdp);
}

std::vector<BrowserPeer::Post> BrowserPeer::take_posts() {
  std::lock_guard lock(m_);
  return std::exchange(posts_, {});
}

void BrowserPeer::command(std::string text) {
  std::lock_guard lock(m_);
  command_ = std::move(text);
}

void BrowserPeer::freeze(bool frozen) {
  if (pid_ > 0) ::kill(-pid_, frozen ? SIGSTOP : SIGCONT);
}

std::string BrowserPeer::output() const {
  std::ifstream in(dir_->path() / "chromium.log");
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

std::string BrowserPeer::answer(const std::string& method, const std::string& path,
                                const std::string& body) {
  std::lock_guard lock(m_);
  if (method == "GET" && path == "/") return response(200, "text/html", kPage);
  if (method == "GET" && path == "/config") {
    std::string servers;
    for (auto& s : options_.ice_servers) servers += (servers.empty() ? "\"" : ",\"") + s + "\"";
    return response(200, "application/json",
                    "{\"iceServers\":[" + servers +
                        "],\"vp8only\":" + (options_.vp8_only ? "true" : "false") +
                        ",\"x\":" + std::to_string(options_.probe_x) +
                        ",\"y\":" + std::to_string(options_.probe_y) + "}");
  }
  if (method == "GET" && path == "/offer")
    return offer_ ? response(200, "text/plain", *offer_) : response(204, "text/plain", "");
  if (method == "GET" && path == "/command")
    return response(200, "text/plain", std::exchange(command_, {}));
  if (method == "POST" && path.size() > 1) {
    posts_.push_back({path.substr(1), body});
    return response(200, "text/plain", "");
  }
  return response(404, "text/plain", "");
}

void BrowserPeer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One request per connection, read with bounded waits.
    std::string in;
    std::size_t need = std::string::npos;
    char buf[8192];
    for (int rounds = 0; rounds < 50 && in.size() < kMaxRequest; ++rounds) {
      if (need != std::string::npos && in.size() >= need) break;
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, kPollMs) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto head_end = in.find("\r\n\r\n");
      if (need == std::string::npos && head_end != std::string::npos) {
        std::size_t length = 0;
        auto lower = in.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
        need = head_end + 4 + length;
      }
    }
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::istringstream first(in.substr(0, in.find("\r\n")));
      std::string method, path;
      first >> method >> path;
      auto out = answer(method, path, in.substr(head_end + 4));
      std::size_t off = 0;
      while (off < out.size()) {
        auto n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

}  // namespace qfh::testing
