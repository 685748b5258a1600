// The requests of a session that wait for a reply of the host (listings, downloads, file
// results), by request id; the session's record holds them, the transfers use them.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::app {

// Requests that wait for a reply of the host, by request id.
class PendingRequests {
 public:
  using Waiter = base::OneShot<transport::ChannelMessage>;

  // A waiter for `id`, replacing (and so closing) an older waiter of the same id.
  Waiter::Receiver add(base::Executor ex, std::uint32_t id);
  // Answers the waiter of `id`; false when there is none (or it went away).
  bool complete(std::uint32_t id, transport::ChannelMessage reply);
  void remove(std::uint32_t id);
  // Drops every waiter unanswered: each sees its reply channel closed.
  void close_all();

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, Waiter::Sender> waiters_;
};

}  // namespace qfh::app
