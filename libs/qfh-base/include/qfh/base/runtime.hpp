// Runtime glue over Boost.Asio: the multi-threaded runtime and its blocking pool, stoppable
// tasks, timeouts, bounded queues, one-shots, watch values, wake-up signals, an async mutex
// and permits.
//
// Races: use `co_await (a() || b())` from boost::asio::experimental::awaitable_operators;
// the loser is cancelled. Every primitive here is safe to use from several threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qfh::base {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// One io_context run by worker threads (default: one per core) and a blocking pool.
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();  // stops the context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  void stop();

  // The runtime of the program, created on first use.
  static Runtime& global();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `f` is rethrown in the caller.
// g++ 12 may destroy a temporary passed straight into a coroutine call inside `co_await` twice:
// name the lambda (and any braced temporary argument) first, then move it in.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary inside co_await: g++ 12 could destroy that temporary (and the
  // executor it holds) twice.
  auto initiation = [&pool, &f, ex](auto handler) {
    asio::post(pool, [f = std::move(f), ex, handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Result value{};
      try {
        if constexpr (std::is_void_v<R>)
          f();
        else
          value = f();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        handler(error, std::move(value));
      });
    });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return result;
}

// Waits for `d`; throws operation_aborted when cancelled.
Task<void> sleep_for(Clock::duration d);

// nullopt when `d` passes first; the task is then cancelled.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
// false when `d` passes first.
Task<bool> with_timeout(Task<void> task, Clock::duration d);

// Runs `task` on `target`, a strand, and resumes the caller on its own executor with the
// result; an exception is rethrown in the caller. Cancelling the caller cancels the task.
// Not a bare co_spawn with use_awaitable: across executors, Boost 1.81 forwards the caller's
// cancellation through a raw pointer to a signal that may be gone by the time it runs. Here
// the signal is shared and only touched on `target`, and only while the task runs.
namespace detail {
template <class T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail
template <class T>
Task<T> run_on(Executor target, Task<T> task) {
  struct Bridge {
    asio::cancellation_signal signal;
    bool running = true;
  };
  using Signature = typename detail::SpawnSignature<T>::type;
  auto caller = co_await asio::this_coro::executor;
  auto bridge = std::make_shared<Bridge>();
  auto initiation = [&task, target, caller, bridge](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([target, bridge](asio::cancellation_type type) {
        asio::dispatch(target, [bridge, type] {
          if (bridge->running) bridge->signal.emit(type);
        });
      });
    }
    auto done = [caller, bridge, handler = std::move(handler)](std::exception_ptr e,
                                                               auto&&... value) mutable {
      // On `target`: no emit can follow, and the spawn's own handler in the slot goes.
      bridge->running = false;
      bridge->signal.slot().clear();
      asio::post(caller, [handler = std::move(handler), e, ... value = std::move(value)]() mutable {
        std::move(handler)(e, std::move(value)...);
      });
    };
    asio::co_spawn(target, std::move(task),
                   asio::bind_cancellation_slot(bridge->signal.slot(), std::move(done)));
  };
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation),
                                                                            asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        std::move(initiation), asio::use_awaitable);
  }
}

// A spawned task that can be stopped and awaited. Dropping the handle does not stop it.
class TaskHandle {
 public:
  TaskHandle() = default;
  void stop();  // requests cancellation (terminal); safe from any thread
  bool finished() const;
  Task<void> join();  // waits until the task has ended
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(Executor ex, Task<void> task);
  struct State;
  std::shared_ptr<State> state_;
};
// Starts `task` on `ex`. An exception escaping the task is logged and the task ends.
TaskHandle spawn(Executor ex, Task<void> task);

// A bounded multi-producer multi-consumer queue. Capacity 0 is a rendezvous.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(Executor ex, std::size_t capacity)
      : channel_(ex, capacity), capacity_(capacity) {}

  // Never waits: false when the queue is full or closed.
  bool try_send(T value) {
    if (channel_.try_send(boost::system::error_code{}, std::move(value))) {
      size_.fetch_add(1);
      return true;
    }
    // Boost 1.81 leaves a buffered channel refusing try_send after a cancelled waiting receive,
    // although it has room, until the next receive starts. A refused value is not moved from;
    // when there is room it waits in line as a send instead.
    std::lock_guard lock(close_mutex_);
    if (capacity_ == 0 || !channel_.is_open()) return false;
    if (size_.fetch_add(1) >= static_cast<std::int64_t>(capacity_)) {
      size_.fetch_sub(1);
      return false;
    }
    channel_.async_send(boost::system::error_code{}, std::move(value),
                        [](boost::system::error_code) {});
    return true;
  }
  // Waits for room; false when the queue is closed.
  Task<bool> send(T value) {
    // Started under the close lock, so that a close cannot come between and leave it waiting.
    auto initiation = [this](auto handler, T v) {
      std::lock_guard lock(close_mutex_);
      channel_.async_send(boost::system::error_code{}, std::move(v), std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(initiation), token, std::move(value));
    if (!ec) size_.fetch_add(1);
    co_return !ec;
  }
  // For plain threads (the screen loop): waits for room; false when the queue is closed.
  // The queue's executor must be running.
  bool send_blocking(T value) {
    std::promise<bool> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(close_mutex_);
      channel_.async_send(boost::system::error_code{}, std::move(value),
                          [&done](boost::system::error_code ec) { done.set_value(!ec); });
    }
    bool ok = result.get();
    if (ok) size_.fetch_add(1);
    return ok;
  }
  // nullopt once the queue is closed (values still queued at close are dropped).
  Task<std::optional<T>> receive() {
    auto [ec, value] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    size_.fetch_sub(1);
    co_return std::optional<T>(std::move(value));
  }
  // Never waits: nullopt when empty or closed.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code ec, T value) {
      if (!ec) out = std::move(value);
    });
    if (out) size_.fetch_sub(1);
    return out;
  }
  // Wakes every waiting sender and receiver.
  void close() {
    // Closing a channel wakes only its waiting receivers: a sender parked on a full queue would
    // wait forever, so the waiters are cancelled first.
    std::lock_guard lock(close_mutex_);
    channel_.cancel();
    channel_.close();
  }
  bool is_open() const { return channel_.is_open(); }
  // Whether a try_send would find a free place now (a hint: a receiver may take one meanwhile).
  bool has_room() const {
    return channel_.is_open() && size_.load() < static_cast<std::int64_t>(capacity_);
  }
  std::size_t capacity() const { return capacity_; }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  std::size_t capacity_;
  std::mutex close_mutex_;  // a waiting send is started and a close done under it
  // Values sent and not yet received; a rendezvous queue (capacity 0) never has room.
  std::atomic<std::int64_t> size_{0};
};

struct ClosedError {};  // the other side went away

// A value sent once. A sender dropped without sending wakes the receiver with ClosedError.
template <class T>
class OneShot {
  struct Shared {
    explicit Shared(Executor ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    // false when the receiver is gone or a value was sent already.
    bool send(T value) {
      if (!shared_) return false;
      bool ok = shared_->channel.try_send(boost::system::error_code{}, std::move(value));
      shared_.reset();
      return ok;
    }
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    void drop() {
      if (shared_) {
        shared_->channel.close();
        shared_.reset();
      }
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (shared_) shared_->channel.close();
    }
    Task<std::expected<T, ClosedError>> receive() {
      if (!shared_) co_return std::unexpected(ClosedError{});
      auto [ec, value] =
          co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ClosedError{});
      co_return std::move(value);
    }
    // Never waits: the value when it has come; nullopt while it has not (or the sender is gone).
    std::optional<T> try_receive() {
      std::optional<T> out;
      if (shared_) {
        shared_->channel.try_receive([&](boost::system::error_code ec, T value) {
          if (!ec) out = std::move(value);
        });
      }
      return out;
    }
    // True when nothing can come any more (the sender was dropped unsent).
    bool closed() const { return !shared_ || !shared_->channel.is_open(); }
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(Executor ex) {
    auto s = std::make_shared<Shared>(ex);
    return {Sender(s), Receiver(s)};
  }
};

// A channel that carries wake-ups only.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Leaves one wake-up in `signal` (for a waiting receive, or kept for the next one) unless one
// is kept already.
void keep_wake_up(WakeSignal& signal);

// The latest value plus change notification. Readers keep the version they have seen.
template <class T>
class Watch {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  Watch(Executor ex, T initial) : ex_(ex), value_(std::move(initial)) {}

  void set(T value) {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Waits parked on the value now (given-up ones are dropped at the next wait).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  // Waits until the version differs from `seen`, then returns the value and its version.
  Task<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return std::pair<T, std::uint64_t>{value_, version_};
        // A wait given up (cancelled in a race) leaves its signal held by the list alone;
        // drop those, or a reader that races its waits against other work piles them up.
        std::erase_if(waiters_,
                      [](const std::shared_ptr<Signal>& w) { return w.use_count() == 1; });
        signal = std::make_shared<Signal>(ex_, 1);
        waiters_.push_back(signal);
      }
      co_await signal->async_receive(asio::use_awaitable);
    }
  }

 private:
  Executor ex_;
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

// A wake-up signal: notify_one wakes one waiting task, or is kept for the next wait when
// nobody waits; kept wake-ups do not add up beyond one.
class Notify {
 public:
  explicit Notify(Executor ex) : signal_(ex, 1) {}
  void notify_one() { keep_wake_up(signal_); }
  Task<void> wait() { co_await signal_.async_receive(asio::use_awaitable); }
  // Takes a kept wake-up without waiting; false when none was kept.
  bool try_take() {
    return signal_.try_receive([](boost::system::error_code) {});
  }

 private:
  WakeSignal signal_;
};

// A mutex for tasks: waiting for it suspends the task, not the thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : token_(ex, 1) {}
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) {
        m_->token_.try_receive([](boost::system::error_code) {});
        m_ = nullptr;
      }
    }

   private:
    AsyncMutex* m_ = nullptr;
  };
  Task<Guard> lock() {
    co_await token_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (token_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// A fixed number of permits taken without waiting; a permit returns when dropped.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Permits> p) : p_(std::move(p)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        p_ = std::move(o.p_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (p_) {
        p_->available_.fetch_add(1);
        p_.reset();
      }
    }

   private:
    std::shared_ptr<Permits> p_;
  };

  static std::shared_ptr<Permits> make(std::size_t count) {
    return std::shared_ptr<Permits>(new Permits(count));
  }
  std::optional<Permit> try_acquire() {
    auto n = available_.load();
    while (n > 0) {
      if (available_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }
  std::size_t available() const { return available_.load(); }

 private:
  explicit Permits(std::size_t count) : available_(count) {}
  std::atomic<std::size_t> available_;
};

}  // namespace qfh::base
