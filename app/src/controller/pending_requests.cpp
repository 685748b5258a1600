#include "controller/pending_requests.hpp"

#include <utility>

namespace qfh::app {

PendingRequests::Waiter::Receiver PendingRequests::add(base::Executor ex, std::uint32_t id) {
  auto [sender, receiver] = Waiter::make(ex);
  std::lock_guard lock(mutex_);
  waiters_[id] = std::move(sender);  // an older waiter of the id is dropped, hence closed
  return std::move(receiver);
}

bool PendingRequests::complete(std::uint32_t id, transport::ChannelMessage reply) {
  Waiter::Sender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return false;
    sender = std::move(it->second);
    waiters_.erase(it);
  }
  return sender.send(std::move(reply));
}

void PendingRequests::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

void PendingRequests::close_all() {
  std::map<std::uint32_t, Waiter::Sender> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
  }
}  // the senders close their receivers here, outside the lock

}  // namespace qfh::app
