// The active console session: from logind (seat0's active session, its user, its X display
// and the XAUTHORITY of its leader) or, when QFH_CONSOLE_SESSION names a file, from that
// file's "session=", "user=", "display=" and "xauthority=" lines. Either source offers a
// descriptor that becomes readable when the console may have changed. The service is root:
// an authority file is passed on only when it is a regular file of the session's user, opened
// without following a link.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qfh::service {

inline constexpr const char* kConsoleSessionVariable = "QFH_CONSOLE_SESSION";

struct ConsoleSession {
  std::string id;
  std::string display;                // empty: none (a text or Wayland console)
  std::string xauthority;             // empty: none known (or not the session user's own file)
  std::optional<std::uint32_t> user;  // the session's user id; none: unknown
  bool operator==(const ConsoleSession&) const = default;
};

// Opens `path` for reading without following a link and without waiting on a pipe; the
// descriptor (close-on-exec) when it is a regular file owned by `user`, else -1 (errno set;
// ELOOP for a link, EPERM for a file that is not a regular one of `user`).
int open_user_file(const std::string& path, std::uint32_t user);
// The session with its xauthority kept only when open_user_file accepts it for its user.
ConsoleSession with_checked_xauthority(ConsoleSession session);

class ConsoleSessionSource {
 public:
  virtual ~ConsoleSessionSource() = default;
  // nullopt when there is no console session.
  virtual std::optional<ConsoleSession> current() = 0;
  // Readable when the console may have changed; -1 when the source offers none.
  virtual int change_fd() = 0;
  // Takes the pending change notifications after change_fd() turned readable.
  virtual void acknowledge() = 0;
};

// The session file's content; nullopt when it names no session.
std::optional<ConsoleSession> parse_console_file(const std::string& text);

std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_file_console(
    std::filesystem::path file);
std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_logind_console();
// The file source when QFH_CONSOLE_SESSION is set and not empty, else logind.
std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_console_source();

}  // namespace qfh::service
