// The hand-over of a channel that may move to a new path once: the state its reader, writer
// and background task share (StandbyLink), the two pending moves the channel's halves carry,
// the keepalive/resume records on a standby path, and the retirement of a released path.
//
//   HandoverSlots slots;
//   auto senders = spawn_handover(executor, slots);           // before the split
//   auto [reader, writer] = split_channel(std::move(channel), std::move(slots));
//   deliver_new_path(senders, FramedStream(new_path), true);  // the upgrade found a path
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"

namespace qfh::transport {

// Every period and limit of the channel engine and its hand-over; tests shorten them.
struct ChannelTimings {
  std::chrono::milliseconds ack_interval{200};        // an ack goes out this long after the last
  std::uint64_t ack_after_frames = 64;                // ... or once this many frames are unacked
  std::uint64_t replay_limit = 64ull * 1024 * 1024;   // kept frames above this are dropped
  std::chrono::milliseconds move_wait{10000};         // reader, for the new path after a marker
  std::chrono::milliseconds resume_wait{20000};       // reader and writer, for the peer's record
  std::chrono::milliseconds keepalive_period{25000};  // standby keepalive records
  std::chrono::milliseconds retire_drain{5000};       // a released path is read and discarded
  std::chrono::milliseconds retire_shutdown{1000};    // ... then shut down within this
};

// A value with one publisher and any number of subscribers. A subscriber sees the current
// value first, then its changes, and learns when the publisher is gone.
template <class T>
class Watched {
  using Signal = base::WakeSignal;
  struct State {
    State(base::Executor e, T v) : ex(std::move(e)), value(std::move(v)) {}
    base::Executor ex;
    std::mutex mutex;
    T value;
    bool closed = false;
    std::vector<std::shared_ptr<Signal>> waiters;    // one wait each, dropped when woken
    std::vector<std::shared_ptr<Signal>> listeners;  // kept until their Listener goes
  };
  // Wakes every waiter and listener, outside the state's lock.
  static void wake(std::vector<std::shared_ptr<Signal>> ws) {
    for (auto& w : ws) base::keep_wake_up(*w);
  }
  static void remove(std::vector<std::shared_ptr<Signal>>& list, const std::shared_ptr<Signal>& s) {
    std::erase(list, s);
  }

 public:
  class Publisher;
  class Subscriber;

  // One long-lived subscription: its wait completes after any change since the previous wait
  // (changes in between fold into one), or with an error once the publisher is gone. It
  // stays registered until dropped, so a wait abandoned in a race leaves nothing behind.
  class Listener {
   public:
    Listener() = default;
    Listener(Listener&& o) noexcept = default;
    Listener& operator=(Listener&& o) noexcept {
      if (this != &o) {
        detach();
        state_ = std::move(o.state_);
        signal_ = std::move(o.signal_);
      }
      return *this;
    }
    ~Listener() { detach(); }
    explicit operator bool() const { return signal_ != nullptr; }
    template <class Token>
    auto async_wait(Token&& token) {
      return signal_->async_receive(std::forward<Token>(token));
    }

   private:
    friend class Subscriber;
    Listener(std::shared_ptr<State> state, std::shared_ptr<Signal> signal)
        : state_(std::move(state)), signal_(std::move(signal)) {}
    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      remove(state_->listeners, signal_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
    std::shared_ptr<Signal> signal_;
  };

  class Subscriber {
   public:
    Subscriber() = default;
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // The first value for which `pred` holds, the current one included; nullopt when the
    // publisher goes away first.
    // A wait that ends any way (cancelled in a race included) takes its waiter off the list.
    template <class Pred>
    base::Task<std::optional<T>> wait_for(Pred pred) {
      auto state = state_;
      struct Unlist {
        State& state;
        std::shared_ptr<Signal> signal;
        ~Unlist() {
          if (!signal) return;
          std::lock_guard lock(state.mutex);
          remove(state.waiters, signal);
        }
      };
      for (;;) {
        Unlist waiter{*state, nullptr};
        {
          std::lock_guard lock(state->mutex);
          if (pred(state->value)) co_return std::optional<T>(state->value);
          if (state->closed) co_return std::nullopt;
          waiter.signal = std::make_shared<Signal>(state->ex, 1);
          state->waiters.push_back(waiter.signal);
        }
        co_await waiter.signal->async_receive(base::asio::use_awaitable);
      }
    }
    // A long-lived subscription to the changes after this call.
    Listener listen() const {
      auto signal = std::make_shared<Signal>(state_->ex, 1);
      std::lock_guard lock(state_->mutex);
      if (state_->closed)
        signal->close();
      else
        state_->listeners.push_back(signal);
      return Listener(state_, std::move(signal));
    }

   private:
    friend class Publisher;
    explicit Subscriber(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Publisher {
   public:
    Publisher(base::Executor ex, T initial)
        : state_(std::make_shared<State>(std::move(ex), std::move(initial))) {}
    Publisher(Publisher&&) = delete;
    ~Publisher() {
      std::vector<std::shared_ptr<Signal>> ws, ls;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        ws.swap(state_->waiters);
        ls.swap(state_->listeners);
      }
      wake(std::move(ws));
      for (auto& l : ls) l->close();
    }
    void set(T value) {
      std::vector<std::shared_ptr<Signal>> ws, ls;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ws.swap(state_->waiters);
        ls = state_->listeners;
      }
      wake(std::move(ws));
      wake(std::move(ls));
    }
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // Waits and listeners registered now (bounded by the tasks that wait).
    std::size_t waiters() const {
      std::lock_guard lock(state_->mutex);
      return state_->waiters.size() + state_->listeners.size();
    }
    Subscriber subscribe() const { return Subscriber(state_); }

   private:
    std::shared_ptr<State> state_;
  };
};

// Shared by a connection's reader, writer and hand-over task.
struct StandbyLink {
  StandbyLink(base::Executor ex, ChannelTimings t)
      : timings(t),
        resuming(ex, false),
        resume_count(ex, std::nullopt),
        record_sent(ex, false),
        peer_count(ex, std::nullopt),
        standby_kept(ex, false),
        standby_lock(ex) {}

  const ChannelTimings timings;
  Watched<bool>::Publisher resuming;                              // a resume has begun
  Watched<std::optional<std::uint64_t>>::Publisher resume_count;  // this side's opened count
  Watched<bool>::Publisher record_sent;                           // our resume record is out
  Watched<std::optional<std::uint64_t>>::Publisher peer_count;    // from the peer's record
  Watched<bool>::Publisher standby_kept;     // the writer put `standby` in place
  std::atomic<std::uint64_t> received{0};    // frames this side has opened
  std::atomic<std::uint64_t> peer_acked{0};  // only ever raised
  base::AsyncMutex standby_lock;             // guards `standby`
  std::optional<FramedWriteHalf> standby;    // the kept path's write half

  // Raises peer_acked to `count` when that is larger.
  void raise_peer_acked(std::uint64_t count) {
    auto seen = peer_acked.load();
    while (count > seen && !peer_acked.compare_exchange_weak(seen, count)) {}
  }
};

// What the network-path upgrade delivers to each half: its half of the new path, and whether
// the old path stays on standby (both ends must choose the same).
struct ReadArrival {
  FramedReadHalf half;
  bool keep_standby = false;
};
struct WriteArrival {
  FramedWriteHalf half;
  bool keep_standby = false;
};

template <class Half, class Arrival>
struct PendingMove {
  std::function<void(Half)> give_back;  // takes the old half when a move releases the path
  std::shared_ptr<StandbyLink> link;
  typename base::OneShot<Arrival>::Receiver arrival;
};
using PendingReadMove = PendingMove<FramedReadHalf, ReadArrival>;
using PendingWriteMove = PendingMove<FramedWriteHalf, WriteArrival>;

// The connection's two pending-move slots, filled by spawn_handover, emptied by the split.
struct HandoverSlots {
  std::optional<PendingReadMove> reader;
  std::optional<PendingWriteMove> writer;
};

struct ArrivalSenders {
  base::OneShot<ReadArrival>::Sender reader;
  base::OneShot<WriteArrival>::Sender writer;
};

// Creates the link and the two pending moves, fills `slots` (dropping what was there), and
// starts the hand-over task on `ex`. Dropping a sender unsent gives up that half's move.
ArrivalSenders spawn_handover(base::Executor ex, HandoverSlots& slots, ChannelTimings timings = {});

// Splits `new_path` and delivers its halves, both with `keep_standby`.
void deliver_new_path(ArrivalSenders& senders, FramedStream new_path, bool keep_standby);

inline constexpr std::uint8_t kStandbyKeepalive = 0x10;
inline constexpr std::uint8_t kStandbyResume = 0x11;
inline constexpr std::size_t kStandbyRecordLen = 9;

}  // namespace qfh::transport
