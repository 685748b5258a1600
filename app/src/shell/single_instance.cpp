#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include "qfh/base/json.hpp"
#include "qfh/base/log.hpp"

namespace qfh::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kAnswerTimeoutMs = 5000;
constexpr unsigned kReadTimeoutMs = 2000;

std::string sys_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return std::unexpected("the instance socket path " + path.string() + " is too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Reads up to a line feed or the end, within `timeout_ms` in total.
std::expected<std::string, std::string> read_line(int fd, int timeout_ms) {
  std::string data;
  auto deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  while (data.find('\n') == std::string::npos) {
    auto left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(sys_text(errno));
    if (r == 0) return std::unexpected(std::string("timed out"));
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_text(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::unexpected(std::string("message too long"));
  }
  auto nl = data.find('\n');
  if (nl == std::string::npos) return std::unexpected(std::string("connection closed"));
  return data.substr(0, nl);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> SingleInstance::folder(
    const std::string& identifier) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    dir = std::filesystem::path(runtime) / identifier;
  } else {
    dir = std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create the instance folder " + dir.string() + ": " +
                           sys_text(errno));
  }
  // A folder someone else made (or a link) in a shared place must not be used.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot read the instance folder " + dir.string() + ": " +
                           sys_text(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected("the instance folder " + dir.string() + " is not private to this user");
  }
  return dir;
}

std::string SingleInstance::encode(const Handover& launch) {
  qfh::base::Json j;
  j["args"] = launch.args;
  j["cwd"] = launch.cwd;
  return j.dump(-1, ' ', false, qfh::base::Json::error_handler_t::replace) + "\n";
}

std::expected<Handover, std::string> SingleInstance::decode(std::string_view line) {
  auto j = qfh::base::parse_json_strict(line);
  if (!j) return std::unexpected(j.error());
  Handover h;
  if (!j->is_object() || !(*j)["args"].is_array() || !(*j)["cwd"].is_string()) {
    return std::unexpected(std::string("not a launch message"));
  }
  for (const auto& a : (*j)["args"]) {
    if (!a.is_string()) return std::unexpected(std::string("not a launch message"));
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = (*j)["cwd"].get<std::string>();
  return h;
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOff>, std::string>
SingleInstance::acquire(const std::string& identifier, const Handover& launch) {
  auto dir = folder(identifier);
  if (!dir) return std::unexpected(dir.error());
  auto sock_path = *dir / "instance.sock";
  auto addr = address(sock_path);
  if (!addr) return std::unexpected(addr.error());

  // The lock makes "is one running? else become it" one step for launches that race.
  Fd lock(::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return std::unexpected("cannot open the instance lock: " + sys_text(errno));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("cannot take the instance lock: " + sys_text(errno));
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return std::unexpected("cannot make a socket: " + sys_text(errno));
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
    if (!write_all(client.fd, encode(launch))) {
      return std::unexpected("the running instance did not take the launch: " + sys_text(errno));
    }
    auto answer = read_line(client.fd, kAnswerTimeoutMs);
    if (!answer || *answer != "ok") {
      return std::unexpected("the running instance did not answer: " +
                             (answer ? std::string("unexpected answer") : answer.error()));
    }
    return HandedOff{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return std::unexpected("cannot reach the running instance: " + sys_text(errno));
  }
  // Nobody answers: a left-over socket of an ended instance is replaced.
  ::unlink(sock_path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return std::unexpected("cannot make a socket: " + sys_text(errno));
  mode_t old = ::umask(077);
  int bound = ::bind(server.fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  int bind_errno = errno;
  ::umask(old);
  if (bound != 0)
    return std::unexpected("cannot listen on " + sock_path.string() + ": " + sys_text(bind_errno));
  if (::listen(server.fd, 8) != 0) return std::unexpected("cannot listen: " + sys_text(errno));
  return std::unique_ptr<SingleInstance>(new SingleInstance(server.release(), sock_path));
}

// One accepted connection whose hand-over line is still coming: read as bytes arrive, on the
// window thread's loop, never waiting there; dropped after kReadTimeoutMs.
struct SingleInstance::Pending {
  SingleInstance* owner = nullptr;
  int fd = -1;
  unsigned watch = 0;
  unsigned timer = 0;
  std::string data;
};

SingleInstance::SingleInstance(int fd, std::filesystem::path socket_path)
    : fd_(fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  while (!pending_.empty()) drop(pending_.begin()->get());
  if (fd_ >= 0) {
    // Unlinked first: a launch starting now finds no socket rather than a dead one.
    ::unlink(socket_path_.c_str());
    ::close(fd_);
  }
}

void SingleInstance::listen(Callback on_launch) {
  callback_ = std::move(on_launch);
  watch_ = g_unix_fd_add(fd_, G_IO_IN,
                         reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), this);
}

void SingleInstance::drop(Pending* conn) {
  if (conn->watch) g_source_remove(conn->watch);
  if (conn->timer) g_source_remove(conn->timer);
  ::close(conn->fd);
  std::erase_if(pending_, [conn](const auto& p) { return p.get() == conn; });
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    Fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.fd < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      continue;  // only this user's launches are taken
    }
    auto pending = std::make_unique<Pending>();
    pending->owner = self;
    pending->fd = conn.release();
    pending->watch =
        g_unix_fd_add(pending->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_connection_readable),
                      pending.get());
    pending->timer =
        g_timeout_add(kReadTimeoutMs, &SingleInstance::on_connection_timeout, pending.get());
    self->pending_.push_back(std::move(pending));
  }
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_connection_timeout(void* data) {
  auto* conn = static_cast<Pending*>(data);
  conn->timer = 0;  // this source ends with the return
  qfh::log::warn(kTarget, "a second launch sent nothing usable", {{"error", "timed out"}});
  conn->owner->drop(conn);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_connection_readable(int, unsigned, void* data) {
  auto* conn = static_cast<Pending*>(data);
  SingleInstance* self = conn->owner;
  std::string error;
  for (;;) {
    char buf[4096];
    ssize_t n = ::read(conn->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n < 0) {
      error = sys_text(errno);
      break;
    }
    if (n == 0) {
      error = "connection closed";
      break;
    }
    conn->data.append(buf, static_cast<std::size_t>(n));
    if (conn->data.find('\n') != std::string::npos) break;
    if (conn->data.size() > kMaxMessage) {
      error = "message too long";
      break;
    }
  }
  conn->watch = 0;  // this source ends with the return below
  std::optional<Handover> launch;
  if (error.empty()) {
    auto decoded = decode(std::string_view(conn->data).substr(0, conn->data.find('\n')));
    if (decoded)
      launch = std::move(*decoded);
    else
      error = decoded.error();
  }
  if (!launch) {
    qfh::log::warn(kTarget, "a second launch sent nothing usable", {{"error", error}});
  } else {
    // The answer is three bytes on a fresh socket: its buffer takes them at once.
    write_all(conn->fd, "ok\n");
  }
  self->drop(conn);
  if (launch && self->callback_) self->callback_(std::move(*launch));
  return G_SOURCE_REMOVE;
}

}  // namespace qfh::shell
