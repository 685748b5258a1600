#include "shell/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qfh/base/log.hpp"

namespace qfh::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::bridge";

// A FIFO of work for the window thread: one idle source drains it, so work posted from one
// thread runs in the order it was posted.
struct WindowQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;

  static WindowQueue& get() {
    static WindowQueue* q = new WindowQueue();  // outlives every thread that posts
    return *q;
  }

  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(fn));
      if (!scheduled) {
        scheduled = true;
        schedule = true;
      }
    }
    if (schedule) {
      // Always from the loop, never inline: a handler that answers or emits is not re-entered.
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, &WindowQueue::drain, this, nullptr);
      g_source_attach(source, nullptr);
      g_source_unref(source);
    }
  }

  static gboolean drain(gpointer self) {
    auto* q = static_cast<WindowQueue*>(self);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(q->mutex);
        if (q->work.empty()) {
          q->scheduled = false;
          return G_SOURCE_REMOVE;
        }
        batch.swap(q->work);
      }
      for (auto& fn : batch) fn();
    }
  }
};

// Serialises a JSON string (an error text) the way the page reads it back.
std::string json_text(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

void run_on_window_thread(std::function<void()> fn) { WindowQueue::get().post(std::move(fn)); }

bool on_window_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// ---------------------------------------------------------------------------------------
// Reply

struct Reply::State {
  std::mutex mutex;
  Sink sink;
  bool answered = false;

  void answer(bool ok, std::string payload) {
    Sink s;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      s = std::move(sink);
    }
    if (s) run_on_window_thread([s = std::move(s), ok, p = std::move(payload)] { s(ok, p); });
  }
  ~State() {
    if (!answered && sink) {
      auto s = std::move(sink);
      run_on_window_thread([s = std::move(s)] { s(false, json_text("the command was dropped")); });
    }
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(const Json& value) {
  if (state_) state_->answer(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
void Reply::reject(std::string_view error_text) {
  if (state_) state_->answer(false, json_text(error_text));
}
bool Reply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// ---------------------------------------------------------------------------------------
// Channels

namespace {

// One channel: the back-end end (Channel) and the page's stream end (StreamSource).
// Messages are framed as a 4-byte little-endian length and the bytes, which the page's
// reader splits again.
class ChannelState final : public Channel, public Bridge::StreamSource {
 public:
  explicit ChannelState(std::uint64_t id)
      : id_(id), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ChannelState() override {
    if (wake_ >= 0) ::close(wake_);
  }

  bool send(qfh::base::ByteView message) override {
    if (message.size() > 0xFFFFFFFFu) return false;
    qfh::base::Bytes frame(4 + message.size());
    auto n = static_cast<std::uint32_t>(message.size());
    frame[0] = n & 0xFF;
    frame[1] = (n >> 8) & 0xFF;
    frame[2] = (n >> 16) & 0xFF;
    frame[3] = n >> 24;
    if (!message.empty()) std::memcpy(frame.data() + 4, message.data(), message.size());
    {
      std::lock_guard lock(mutex_);
      if (closed_ || abandoned_) return false;
      queued_ += frame.size();
      frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
    wake();
    return true;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    wake();
  }
  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return !closed_ && !abandoned_;
  }
  std::size_t queued_bytes() const override {
    std::lock_guard lock(mutex_);
    return queued_;
  }
  std::uint64_t id() const override { return id_; }

  std::ptrdiff_t read(std::uint8_t* out, std::size_t capacity,
                      const std::function<bool()>& cancelled) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!frames_.empty()) break;
      if (closed_ || abandoned_) return 0;
      if (cancelled && cancelled()) return -1;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return take(out, capacity);
  }

  std::ptrdiff_t try_read(std::uint8_t* out, std::size_t capacity) override {
    // Reset the wake-up first: a send after this point sets it again.
    if (wake_ >= 0) {
      eventfd_t ignored;
      (void)::eventfd_read(wake_, &ignored);
    }
    std::lock_guard lock(mutex_);
    if (frames_.empty()) {
      if (closed_ || abandoned_) return 0;
      return kWouldBlock;
    }
    // More may be queued than one read takes: keep the loop polling.
    auto n = take(out, capacity);
    if (!frames_.empty()) wake();
    return n;
  }

  int wake_fd() const override { return wake_; }

 private:
  void wake() {
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
  }

  // Copies queued bytes out; the lock is held.
  std::ptrdiff_t take(std::uint8_t* out, std::size_t capacity) {
    std::size_t copied = 0;
    while (copied < capacity && !frames_.empty()) {
      auto& front = frames_.front();
      std::size_t n = std::min(capacity - copied, front.size() - offset_);
      std::memcpy(out + copied, front.data() + offset_, n);
      copied += n;
      offset_ += n;
      if (offset_ == front.size()) {
        frames_.pop_front();
        offset_ = 0;
      }
    }
    queued_ -= copied;
    return static_cast<std::ptrdiff_t>(copied);
  }

 public:
  void abandon() override {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      frames_.clear();
      queued_ = 0;
      offset_ = 0;
    }
    cv_.notify_all();
    wake();
  }

  bool stream_attached = false;  // guarded by the bridge's registry lock

 private:
  const std::uint64_t id_;
  const int wake_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<qfh::base::Bytes> frames_;
  std::size_t offset_ = 0;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Bridge

struct Bridge::Impl {
  InvokeHandler handler;
  std::vector<PageHost*> pages;  // window thread only
  // Labels of the attached pages, for callers on other threads.
  std::mutex labels_mutex;
  std::multiset<std::string> labels;

  std::mutex registry_mutex;
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<ChannelState>> channels;

  // The entry for (window, id), made when missing; expired entries are swept on the way.
  std::shared_ptr<ChannelState> entry(const std::string& window, std::uint64_t id) {
    std::lock_guard lock(registry_mutex);
    std::erase_if(channels, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = channels[{window, id}];
    auto existing = slot.lock();
    if (existing && existing->is_open()) return existing;
    auto fresh = std::make_shared<ChannelState>(id);
    slot = fresh;
    return fresh;
  }
};

Bridge::Bridge() : impl_(std::make_unique<Impl>()) {}
Bridge::~Bridge() = default;

void Bridge::set_invoke_handler(InvokeHandler handler) { impl_->handler = std::move(handler); }

void Bridge::deliver(Call call) {
  bool handled = false;
  if (impl_->handler) {
    try {
      handled = impl_->handler(call);
    } catch (const std::exception& e) {
      // A handler must not throw; answer the call rather than leave the page waiting.
      qfh::log::error(kTarget, "a command handler threw",
                      {{"command", call.name}, {"error", e.what()}});
      call.reply.reject(std::string("internal error: ") + e.what());
      return;
    }
  }
  if (!handled) call.reply.reject("Command " + call.name + " not found");
}

void Bridge::emit(std::string name, Json payload, std::optional<std::string> label) {
  run_on_window_thread(
      [this, name = std::move(name), payload = std::move(payload), label = std::move(label)] {
        auto script = event_script(name, payload);
        for (auto* page : impl_->pages) {
          if (!label || page->label() == *label) page->run_script(script);
        }
      });
}

bool Bridge::emit_to(std::string label, std::string name, Json payload) {
  {
    std::lock_guard lock(impl_->labels_mutex);
    if (impl_->labels.count(label) == 0) return false;
  }
  emit(std::move(name), std::move(payload), std::move(label));
  return true;
}

std::string Bridge::event_script(std::string_view name, const Json& payload) {
  auto n = Json(std::string(name)).dump(-1, ' ', true);
  auto p = payload.dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.__qfhIpc&&window.__qfhIpc.event(" + n + "," + p + ");";
}

std::expected<std::shared_ptr<Channel>, std::string> Bridge::channel(const std::string& window,
                                                                     const Json& argument) {
  if (!argument.is_object() || !argument.contains(kChannelKey)) {
    return std::unexpected(std::string("expected a channel, found ") + argument.type_name());
  }
  const auto& id = argument[kChannelKey];
  bool usable = id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
  if (!usable) {
    return std::unexpected(std::string("expected a channel id, found ") + id.type_name());
  }
  return impl_->entry(window, id.get<std::uint64_t>());
}

std::shared_ptr<Bridge::StreamSource> Bridge::open_stream(const std::string& window,
                                                          std::uint64_t id) {
  auto state = impl_->entry(window, id);
  std::lock_guard lock(impl_->registry_mutex);
  if (state->stream_attached) return nullptr;  // one reader per channel
  state->stream_attached = true;
  return state;
}

void Bridge::close_channels(const std::string& window) {
  std::vector<std::shared_ptr<ChannelState>> open;
  {
    std::lock_guard lock(impl_->registry_mutex);
    for (auto it = impl_->channels.begin(); it != impl_->channels.end();) {
      if (it->first.first == window) {
        if (auto s = it->second.lock()) open.push_back(std::move(s));
        it = impl_->channels.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : open) s->abandon();
}

void Bridge::attach_page(PageHost* page) {
  if (std::find(impl_->pages.begin(), impl_->pages.end(), page) == impl_->pages.end()) {
    impl_->pages.push_back(page);
    std::lock_guard lock(impl_->labels_mutex);
    impl_->labels.insert(page->label());
  }
}

void Bridge::detach_page(PageHost* page) {
  if (std::erase(impl_->pages, page) > 0) {
    std::lock_guard lock(impl_->labels_mutex);
    if (auto it = impl_->labels.find(page->label()); it != impl_->labels.end())
      impl_->labels.erase(it);
  }
  close_channels(page->label());
}

}  // namespace qfh::shell
