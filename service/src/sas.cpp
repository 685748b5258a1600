#include "qfh/service/sas.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "qfh/base/log.hpp"
#include "qfh/service/console.hpp"
#include "qfh/service/settings.hpp"

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qfh_service::sas";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string policy_line(std::uint32_t value) {
  std::ostringstream s;
  s << "    SoftwareSASGeneration    REG_DWORD    0x" << std::hex << value << "\n";
  return s.str();
}

// The address of the socket, or ENAMETOOLONG when the path does not fit: never truncated.
std::expected<sockaddr_un, int> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The cookie Xlib should present for `display` (":N" or "host:N"), read from `file`.
struct Cookie {
  std::string name;
  std::vector<char> data;
};
// Read as root: only a regular file of the session's user, opened without following a link.
std::optional<Cookie> read_cookie(const std::string& file, const std::string& display,
                                  std::uint32_t user) {
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  const int fd = open_user_file(file, user);
  if (fd < 0) return std::nullopt;
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<Cookie> found;
  while (Xauth* a = XauReadAuth(f)) {
    std::string entry_number(a->number, a->number_length);
    std::string name(a->name, a->name_length);
    // A local display's entry is FamilyLocal with this host's name, or FamilyWild.
    if (!found && entry_number == number && name == "MIT-MAGIC-COOKIE-1" &&
        (a->family == FamilyLocal || a->family == FamilyWild))
      found = Cookie{name, std::vector<char>(a->data, a->data + a->data_length)};
    XauDisposeAuth(a);
  }
  std::fclose(f);
  return found;
}

}  // namespace

// ---- policy ----

std::optional<std::uint32_t> parse_sas_policy_output(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string word, last;
  while (in >> word) last = word;
  if (last.size() <= 2 || !last.starts_with("0x")) return std::nullopt;
  std::string_view digits = std::string_view(last).substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_sas_policy(const fs::path& dir) {
  auto bytes = read_regular_file(dir / kPolicyFile, 4096, false);
  if (!bytes) return std::nullopt;
  return parse_sas_policy_output(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> set_sas_policy(const fs::path& dir,
                                                std::optional<std::uint32_t> value) {
  if (value) {
    if (auto r = replace_file(dir, kPolicyFile, policy_line(*value), 0644); !r)
      return std::unexpected(os_error_text(r.error()));
    return {};
  }
  const fs::path p = dir / kPolicyFile;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<std::optional<std::int64_t>, std::string> allow_software_sas(
    const fs::path& dir, std::optional<std::int64_t> previous) {
  std::optional<std::int64_t> recorded;
  if (previous && *previous >= -1 && *previous <= 3) recorded = previous;
  const auto current = read_sas_policy(dir);
  const std::uint32_t target = current && (*current == 2 || *current == 3) ? 3 : 1;
  if (current == target) return recorded;
  if (auto r = set_sas_policy(dir, target); !r) return std::unexpected(r.error());
  if (recorded) return recorded;
  return std::optional<std::int64_t>(current ? static_cast<std::int64_t>(*current) : -1);
}

std::expected<void, std::string> restore_software_sas(const fs::path& dir, std::int64_t recorded) {
  if (recorded == -1) return set_sas_policy(dir, std::nullopt);
  return set_sas_policy(dir, static_cast<std::uint32_t>(recorded));
}

// ---- shared state ----

void SupervisorShared::set_host(std::uint32_t pid, std::string display, std::string xauthority,
                                std::optional<std::uint32_t> user) {
  {
    std::lock_guard lock(mutex_);
    display_ = std::move(display);
    xauthority_ = std::move(xauthority);
    user_ = user;
  }
  pid_.store(pid);
}

SupervisorShared::Host SupervisorShared::host() const {
  std::lock_guard lock(mutex_);
  return Host{pid_.load(), display_, xauthority_, user_};
}

// ---- SecureAttention ----

std::expected<void, std::string> send_secure_attention(const std::string& display,
                                                       const std::string& xauthority,
                                                       std::optional<std::uint32_t> user) {
  // Xlib keeps the authorisation process-wide; only the socket thread of the service opens
  // displays, so setting it here races with nobody.
  std::optional<Cookie> cookie;
  if (!xauthority.empty() && user) cookie = read_cookie(xauthority, display, *user);
  if (cookie) {
    XSetAuthorization(cookie->name.data(), static_cast<int>(cookie->name.size()),
                      cookie->data.data(), static_cast<int>(cookie->data.size()));
  } else {
    XSetAuthorization(nullptr, 0, nullptr, 0);
  }
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return std::unexpected(std::string("the console display is not available"));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return std::unexpected(std::string("XTEST is not available"));
  }
  const KeyCode keys[] = {XKeysymToKeycode(d, XK_Control_L), XKeysymToKeycode(d, XK_Alt_L),
                          XKeysymToKeycode(d, XK_Delete)};
  for (KeyCode k : keys) XTestFakeKeyEvent(d, k, True, CurrentTime);
  for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(d, keys[i], False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return {};
}

// ---- the socket server ----

fs::path sas_socket_path(const fs::path& data_dir) {
  return data_dir / kSasFolder / kSasSocketName;
}

SasServer::SasServer(fs::path data_dir, SupervisorShared& shared, SasTimings timings)
    : data_dir_(std::move(data_dir)), shared_(shared), timings_(timings) {}

SasServer::~SasServer() { stop(); }

bool SasServer::start() {
  auto fail = [&](int e) {
    log::error(kTarget, "no Ctrl+Alt+Del pipe", {{"e", os_error_text(e)}});
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  const fs::path folder = data_dir_ / kSasFolder;
  const fs::path socket_path = sas_socket_path(data_dir_);
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  // The folder must be root's own folder, not a link to somewhere else.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return fail(errno);
  if (::fchown(dir.fd, 0, 0) != 0 || ::fchmod(dir.fd, 0700) != 0) return fail(errno);
  if (::unlinkat(dir.fd, kSasSocketName, 0) != 0 && errno != ENOENT) return fail(errno);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(errno);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(errno);
  if (::fchmodat(dir.fd, kSasSocketName, 0600, 0) != 0) return fail(errno);
  if (::listen(listen_fd_, 1) != 0) return fail(errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(errno);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SasServer::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void SasServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "no Ctrl+Alt+Del pipe", {{"e", os_error_text(errno)}});
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void SasServer::handle(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  const auto host = shared_.host();
  const std::uint32_t peer = known ? static_cast<std::uint32_t>(cred.pid) : 0;
  if (!known || cred.uid != 0 || peer == 0 || host.pid == 0 || peer != host.pid) {
    log::warn(kTarget, "a Ctrl+Alt+Del request not from the host process was refused",
              {{"client", peer}});
    return;
  }
  // A silent client is dropped after the limit, so it cannot hold the socket.
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timings_.read_limit.count())) <= 0) return;
  std::uint8_t byte = 0;
  ssize_t n;
  do {
    n = ::recv(client, &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || byte != kSasRequestByte) return;
  const auto policy = read_sas_policy(data_dir_);
  if (policy != 1u && policy != 3u) {
    log::warn(kTarget, "Ctrl+Alt+Del is not allowed by the policy");
    return;
  }
  if (auto sent = send_secure_attention(host.display, host.xauthority, host.user); !sent) {
    log::warn(kTarget, sent.error());
    return;
  }
  log::info(kTarget, "secure attention sequence sent");
}

// ---- host side ----

void send_sas_request(const fs::path& data_dir) {
  auto fail = [](int e) {
    log::warn(kTarget, "Ctrl+Alt+Del could not be sent", {{"e", os_error_text(e)}});
  };
  auto addr = socket_address(sas_socket_path(data_dir));
  if (!addr) return fail(addr.error());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(errno);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(errno);
  const std::uint8_t byte = kSasRequestByte;
  for (;;) {
    ssize_t n = ::send(s.fd, &byte, 1, MSG_NOSIGNAL);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return fail(n < 0 ? errno : EIO);
  }
  log::info(kTarget, "Ctrl+Alt+Del sent to the service");
}

SasKeyFilter::SasKeyFilter(std::unique_ptr<input::InputSink> inner, Request request)
    : inner_(std::move(inner)), request_(std::move(request)) {}

std::expected<void, std::string> SasKeyFilter::inject(const input::InputEvent& event) {
  const auto* key = std::get_if<input::InputEvent::Key>(&event.value);
  if (key) {
    switch (key->vk) {
      case 0x11:
      case 0xA2:
      case 0xA3:
        ctrl_down_ = key->pressed;
        break;
      case 0x12:
      case 0xA4:
      case 0xA5:
        alt_down_ = key->pressed;
        break;
      case 0x2E:
      case 0x6E:
        if (key->pressed && ctrl_down_ && alt_down_) {
          request_();
          return {};
        }
        break;
      default:
        break;
    }
  }
  return inner_->inject(event);
}

}  // namespace qfh::service
