// The connection shared by the sources of the SSH client: the libssh session in
// non-blocking mode over a socket we connected ourselves, and waiting for that socket.
#pragma once
#include <libssh/libssh.h>

#include <optional>

#include "qfh/ssh/client.hpp"

namespace qfh::ssh {

class Connection {
 public:
  // Takes over the session and the connected socket `fd`.
  Connection(base::Executor ex, ssh_session session, int fd, SshTimings timings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ssh_session session() const { return session_; }
  int fd() const { return fd_; }
  base::Executor executor() const { return ex_; }
  const SshTimings& timings() const { return timings_; }
  // The library's last error text for this session.
  std::string error_text() const;
  // True while the library still counts the session as connected.
  bool alive() const;

  enum class Woke { Io, Timeout, Other };
  // Waits until the socket is readable (or writable, when the library has output pending),
  // `limit` passes, or `other` (when given) wakes; whichever is first.
  base::Task<Woke> wait(base::Clock::duration limit, base::Notify* other = nullptr);
  // True when the server sent anything since `mark` was taken (or when there is no mark yet);
  // `mark` is updated. The kernel's count of received bytes also sees what the library read
  // inside its own calls, which a look at the socket misses; without it, whether the socket
  // is readable now.
  bool heard_since(std::optional<std::uint64_t>& mark) const;

 private:
  bool readable_now() const;

  base::Executor ex_;
  ssh_session session_;
  int fd_;
  SshTimings timings_;
  unsigned long socket_inode_ = 0;
  unsigned long socket_device_ = 0;
};

// The library's error text, or `fallback` when it has none.
std::string library_error(ssh_session session, const char* fallback);

}  // namespace qfh::ssh
