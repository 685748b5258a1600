// The controller session's input queue: the page's input on its way to the session's
// forwarder. It never waits, and what does not fit is refused, except the release of a key or
// a button: a release that was dropped would leave it held on the remote computer.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::app {

class InputQueue {
 public:
  InputQueue(base::Executor ex, std::size_t capacity) : queue_(ex, capacity) {}

  enum class Offer { Queued, Full, Closed };
  // A release that finds the queue full waits beside it, in order, and goes in as the
  // forwarder makes room; until every waiting release is in, nothing else is taken, so no
  // later press overtakes its release.
  Offer offer(transport::InputEvent event);
  // nullopt once the queue is closed.
  base::Task<std::optional<transport::InputEvent>> receive();
  std::optional<transport::InputEvent> try_receive();
  void close() { queue_.close(); }
  bool is_open() const { return queue_.is_open(); }

 private:
  void refill();  // with mutex_ held

  base::BoundedQueue<transport::InputEvent> queue_;
  std::mutex mutex_;
  std::deque<transport::InputEvent> releases_;
};

}  // namespace qfh::app
