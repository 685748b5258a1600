// The active console session: from logind (seat0's active session, its X display and the
// XAUTHORITY of its leader) or, when QFH_CONSOLE_SESSION names a file, from that file's
// "session=", "display=" and "xauthority=" lines. Either source offers a descriptor that
// becomes readable when the console may have changed.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qfh::service {

inline constexpr const char* kConsoleSessionVariable = "QFH_CONSOLE_SESSION";

struct ConsoleSession {
  std::string id;
  std::string display;     // empty: none (a text or Wayland console)
  std::string xauthority;  // empty: none known
  bool operator==(const ConsoleSession&) const = default;
};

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
