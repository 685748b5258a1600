// The bridge between the web front-end and the back-end: commands with a JSON reply or an
// error text, events pushed into the pages, binary channels the page hands over, and
// commands that carry a raw byte body with headers.
//
// Everything here may be used from any thread; the bridge moves the work onto the window
// thread itself. The GTK/WebKit side lives in the window code (shell.cpp), which feeds
// calls in through `Bridge::deliver` and asks the bridge where events go.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/base/json.hpp"

namespace qfh::shell {

using Json = qfh::base::Json;

// The one-shot answer of a command call. Copies share the one answer: the first of
// resolve/reject wins, later ones are ignored, and when the last copy goes unanswered the
// call is rejected with "the command was dropped".
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string payload_json)>;
  Reply() = default;
  explicit Reply(Sink sink);

  void resolve(const Json& value);
  void reject(std::string_view error_text);
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A raw byte body with its request headers (header names in lower case).
struct RawBody {
  qfh::base::Bytes bytes;
  std::map<std::string, std::string> headers;
};

// A command's payload: the JSON argument object, or a raw byte body.
using Payload = std::variant<Json, RawBody>;

// One command call as the window thread receives it.
struct Call {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window
  Reply reply;
};

// Routes a call. Answers true when it took the call (then it owns `call.reply`), false when
// the name is not one of its commands: the bridge then rejects with "Command {name} not found".
using InvokeHandler = std::function<bool(Call& call)>;

// A binary channel created by a page. The back-end pushes whole messages; the page receives
// each as one ArrayBuffer, in order. Sending never waits: messages queue until the page reads.
class Channel {
 public:
  virtual ~Channel() = default;
  // False when the channel is closed (the page went away, or close() was called).
  virtual bool send(qfh::base::ByteView message) = 0;
  // Ends the stream; the page sees the channel close after the queued messages.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Bytes queued and not yet taken by the page, so a producer can hold back.
  virtual std::size_t queued_bytes() const = 0;
  virtual std::uint64_t id() const = 0;
};

// How the page writes a channel as a command argument: {"__qfh_channel": <id>}.
inline constexpr const char* kChannelKey = "__qfh_channel";

// What a page window offers the bridge (implemented by the window code).
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual std::string label() const = 0;
  // Runs the script in the page (window thread only).
  virtual void run_script(const std::string& script) = 0;
};

class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The invoke handler of every command of every window (window thread).
  void set_invoke_handler(InvokeHandler handler);

  // Pushes event `name` with `payload` to every window, or only to the window `label`.
  // Safe from any thread; delivery happens on the window thread.
  void emit(std::string name, Json payload, std::optional<std::string> label = std::nullopt);
  // The same for the window `label` only; false (and nothing sent) when no window with that
  // label is attached at the time of the call.
  bool emit_to(std::string label, std::string name, Json payload);

  // The channel a command argument refers to, for the window that made the call.
  // Error texts name what is wrong with the argument.
  std::expected<std::shared_ptr<Channel>, std::string> channel(const std::string& window,
                                                               const Json& argument);

  // --- used by the window code (window thread) ---
  void deliver(Call call);
  void attach_page(PageHost* page);
  void detach_page(PageHost* page);  // closes that page's channels
  // The reading side of a channel for the page's stream request: blocks in `read` on a
  // worker thread until bytes, the end, or cancellation.
  struct StreamSource {
    virtual ~StreamSource() = default;
    // >0 bytes copied, 0 at the end, -1 when cancelled (checked through `cancelled`).
    virtual std::ptrdiff_t read(std::uint8_t* out, std::size_t capacity,
                                const std::function<bool()>& cancelled) = 0;
    virtual void abandon() = 0;  // the page stopped reading
    // Never waits: like read, or kWouldBlock when nothing is queued yet.
    static constexpr std::ptrdiff_t kWouldBlock = -2;
    virtual std::ptrdiff_t try_read(std::uint8_t* out, std::size_t capacity) = 0;
    // Readable while bytes are queued or the stream has ended (for the window loop to poll).
    virtual int wake_fd() const = 0;
  };
  std::shared_ptr<StreamSource> open_stream(const std::string& window, std::uint64_t id);
  // Closes every channel of a window (its page reloaded or went away).
  void close_channels(const std::string& window);

  // Script text that hands one event to the page's bridge.
  static std::string event_script(std::string_view name, const Json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the window thread (the default main context); safe from any thread.
void run_on_window_thread(std::function<void()> fn);

// True on the thread that runs the window loop (while it runs).
bool on_window_thread();

}  // namespace qfh::shell
