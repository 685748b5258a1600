// At most one running instance per sign-in session: a Unix socket in a private folder of the
// runtime folder ($XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>, mode 0700).
// A second launch sends its arguments and working folder to the first and then exits.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qfh::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(Handover)>;
  struct HandedOff {};  // the running instance took this launch

  // Becomes the running instance (listening) or hands `launch` to the one that runs.
  static std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOff>, std::string>
  acquire(const std::string& identifier, const Handover& launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later launches on the window thread's loop.
  void listen(Callback on_launch);

  // The private folder, created 0700 when missing; fails when it is not ours or not private.
  static std::expected<std::filesystem::path, std::string> folder(const std::string& identifier);
  // The hand-over message of one launch (one JSON line) and its reading.
  static std::string encode(const Handover& launch);
  static std::expected<Handover, std::string> decode(std::string_view line);

 private:
  SingleInstance(int fd, std::filesystem::path socket_path);
  struct Pending;
  static int on_readable(int fd, unsigned condition, void* self);
  static int on_connection_readable(int fd, unsigned condition, void* pending);
  static int on_connection_timeout(void* pending);
  void drop(Pending* conn);

  int fd_ = -1;
  std::filesystem::path socket_path_;
  unsigned watch_ = 0;
  Callback callback_;
  std::vector<std::unique_ptr<Pending>> pending_;  // connections whose line is still coming
};

}  // namespace qfh::shell
