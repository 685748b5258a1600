// One Xlib connection that survives its own failures: protocol errors are caught and kept for
// the caller instead of ending the process, and a broken connection marks the display lost.
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>

struct _XDisplay;

namespace qfh::media {

class X11Display {
 public:
  // `name` empty: the display named by DISPLAY. The error is a short sentence naming it.
  static std::expected<std::unique_ptr<X11Display>, std::string> open(const std::string& name);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* get() const { return display_; }
  // The display's name as Xlib resolved it (":1").
  const std::string& name() const { return name_; }
  // The first protocol error seen since the last call (Xlib's text for it), cleared by the call.
  std::optional<std::string> take_error();
  // Waits for the server to handle every request sent so far, then takes the first error.
  std::optional<std::string> sync_and_take_error();
  // True once the connection to the server broke; nothing sent on it arrives any more.
  bool lost() const;
  // Looks (without Xlib) whether the server closed the connection, marking it lost if so, and
  // returns !lost(). Xlib itself is not safe to use once the server is gone.
  bool check_alive();

 private:
  X11Display(_XDisplay* d, std::string name);
  friend struct X11DisplayHandlers;

  _XDisplay* display_;
  std::string name_;
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  bool lost_ = false;
};

}  // namespace qfh::media
