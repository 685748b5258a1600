// Locked<T>: a value behind its own blocking mutex, the lock of most areas of the state.
#pragma once
#include <mutex>
#include <utility>

namespace qfh::app {

// A value behind its own blocking mutex. Critical sections are short and never span a wait.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Runs `f` on the value with the lock held for the call only.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace qfh::app
