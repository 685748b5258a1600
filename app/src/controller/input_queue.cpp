#include "controller/input_queue.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace qfh::app {

namespace {

bool is_release(const transport::InputEvent& event) {
  if (const auto* key = std::get_if<transport::InputEvent::Key>(&event.value)) return !key->pressed;
  if (const auto* button = std::get_if<transport::InputEvent::MouseButton>(&event.value))
    return !button->pressed;
  return false;
}

}  // namespace

void InputQueue::refill() {
  while (!releases_.empty() && queue_.try_send(releases_.front())) releases_.pop_front();
}

InputQueue::Offer InputQueue::offer(transport::InputEvent event) {
  std::lock_guard lock(mutex_);
  refill();
  if (releases_.empty() && queue_.try_send(event)) return Offer::Queued;
  if (!queue_.is_open()) return Offer::Closed;
  if (!is_release(event)) return Offer::Full;
  // A key released twice (the key's own release, then the release of all on a focus loss)
  // needs to go once.
  if (std::find(releases_.begin(), releases_.end(), event) == releases_.end())
    releases_.push_back(std::move(event));
  return Offer::Queued;
}

base::Task<std::optional<transport::InputEvent>> InputQueue::receive() {
  auto got = co_await queue_.receive();
  {
    std::lock_guard lock(mutex_);
    refill();
  }
  co_return got;
}

std::optional<transport::InputEvent> InputQueue::try_receive() {
  auto got = queue_.try_receive();
  std::lock_guard lock(mutex_);
  refill();
  return got;
}

}  // namespace qfh::app
