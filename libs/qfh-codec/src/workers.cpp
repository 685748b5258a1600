#include "qfh/codec/workers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qfh::codec {

struct BandWorkers::State {
  std::size_t limit = 1;
  std::mutex m;
  std::condition_variable wake, done;
  std::vector<std::thread> threads;
  bool refused = false;  // the system declined a thread; no more are asked for
  bool stop = false;
  std::uint64_t round = 0;
  std::size_t helpers = 0;  // threads taking part in the current round
  std::size_t active = 0;   // of those, the ones not finished yet
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};

  void drain() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) (*task)(i);
  }

  void worker(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return stop || round != seen; });
      if (stop) return;
      seen = round;
      if (index >= helpers) continue;
      lock.unlock();
      drain();
      lock.lock();
      if (--active == 0) done.notify_one();
    }
  }
};

BandWorkers::BandWorkers(std::size_t limit) : state_(std::make_unique<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (auto& t : state_->threads) t.join();
}

std::size_t BandWorkers::processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t BandWorkers::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  State& s = *state_;
  const std::size_t wanted = std::min(count, s.limit) - (count > 0 ? 1 : 0);
  while (s.threads.size() < wanted && !s.refused) {
    try {
      const std::size_t index = s.threads.size();
      s.threads.emplace_back([&s, index] { s.worker(index); });
    } catch (const std::system_error&) {
      s.refused = true;
    }
  }
  const std::size_t helpers = std::min(wanted, s.threads.size());
  {
    std::lock_guard lock(s.m);
    s.task = &task;
    s.count = count;
    s.next.store(0, std::memory_order_relaxed);
    s.helpers = helpers;
    s.active = helpers;
    ++s.round;
  }
  if (helpers > 0) s.wake.notify_all();
  s.drain();
  std::unique_lock lock(s.m);
  s.done.wait(lock, [&] { return s.active == 0; });
  s.task = nullptr;
  return helpers;
}

}  // namespace qfh::codec
