#include "qfh/base/runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <boost/asio/strand.hpp>

namespace qfh::base {
namespace {

using namespace std::chrono_literals;

// Runs `task` on a fresh runtime and waits (bounded) for its result.
template <class T>
T run(Runtime& rt, Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                 [&](std::exception_ptr e, T value) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(std::move(value));
                 });
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

TEST(BoundedQueue, CapacityOneRefusesSecondTrySendAndCloseWakesReceivers) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 1);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_FALSE(q.try_send(2));
  EXPECT_EQ(q.try_receive(), std::optional<int>(1));
  EXPECT_EQ(q.try_receive(), std::nullopt);

  // A receiver parked on an empty queue wakes with nullopt when the queue closes.
  auto result = run(rt, [&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto closer = [&]() -> Task<void> {
      co_await sleep_for(20ms);
      q.close();
    };
    auto r = co_await (q.receive() && closer());
    co_return !r.has_value();
  }());
  EXPECT_TRUE(result);
  EXPECT_FALSE(q.try_send(3));
}

// A receive given up on an empty queue must not leave it refusing values it has room for.
TEST(BoundedQueue, TrySendAfterACancelledReceiveIsTakenInOrderAndStillBounded) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 3);
  for (int round = 0; round < 3; ++round) {
    auto given_up = run(rt, [&]() -> Task<bool> {
      auto waiting = q.receive();
      auto r = co_await with_timeout(std::move(waiting), 5ms);
      co_return !r.has_value();
    }());
    ASSERT_TRUE(given_up) << round;
    ASSERT_TRUE(q.try_send(10 * round + 1)) << round;
    ASSERT_TRUE(q.try_send(10 * round + 2)) << round;
    ASSERT_TRUE(q.try_send(10 * round + 3)) << round;
    EXPECT_FALSE(q.try_send(10 * round + 4)) << round;
    for (int k = 1; k <= 3; ++k) {
      auto got = run(rt, q.receive());
      EXPECT_EQ(got, std::optional<int>(10 * round + k)) << round;
    }
  }
  EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(BoundedQueue, SendWaitsForRoomAndKeepsOrder) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 1);
  auto got = run(rt, [&]() -> Task<std::vector<int>> {
    auto producer = [&]() -> Task<void> {
      for (int i = 0; i < 50; ++i) co_await q.send(i);
      q.close();
    };
    spawn(co_await asio::this_coro::executor, producer());
    std::vector<int> out;
    while (auto v = co_await q.receive()) out.push_back(*v);
    co_return out;
  }());
  // Values queued at close may be dropped, but those received come in order.
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
}

TEST(BoundedQueue, RoomAndBlockingSendFromAPlainThread) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 1);
  EXPECT_TRUE(q.has_room());
  ASSERT_TRUE(q.try_send(1));
  EXPECT_FALSE(q.has_room());
  // A plain thread blocks on the full queue until a receiver takes the first value.
  std::atomic<bool> sent{false};
  std::thread producer([&] { sent = q.send_blocking(2); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(run(rt, q.receive()), std::optional<int>(1));
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(q.try_receive(), std::optional<int>(2));
  EXPECT_TRUE(q.has_room());
  q.close();
  EXPECT_FALSE(q.has_room());
  EXPECT_FALSE(q.send_blocking(3));
}

TEST(BoundedQueue, CloseWakesSendersWaitingForRoom) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 1);
  ASSERT_TRUE(q.try_send(1));
  // One plain thread and one task wait on the full queue; the close must wake both.
  std::promise<bool> blocking;
  auto blocking_result = blocking.get_future();
  std::thread producer([&] { blocking.set_value(q.send_blocking(2)); });
  std::promise<bool> task;
  auto task_result = task.get_future();
  auto sender = [&]() -> Task<void> { task.set_value(co_await q.send(3)); };
  spawn(rt.executor(), sender());
  std::this_thread::sleep_for(20ms);  // let both park (the outcome does not depend on it)
  q.close();
  ASSERT_EQ(blocking_result.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(task_result.wait_for(5s), std::future_status::ready);
  producer.join();
  EXPECT_FALSE(blocking_result.get());
  EXPECT_FALSE(task_result.get());
  EXPECT_FALSE(q.send_blocking(4));
  EXPECT_FALSE(run(rt, q.send(5)));
}

TEST(OneShot, DeliversOnceAndDroppedSenderMeansClosed) {
  Runtime rt(2);
  {
    auto [tx, rx] = OneShot<std::string>::make(rt.executor());
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(tx.send("moved"));
    EXPECT_FALSE(tx.send("again"));
    auto r = run(rt, rx.receive());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "moved");
  }
  {
    auto pair = OneShot<int>::make(rt.executor());
    auto rx = std::move(pair.second);
    auto r = run(rt, [&]() -> Task<bool> {
      auto dropper = [tx = std::move(pair.first)]() mutable -> Task<void> {
        co_await sleep_for(20ms);
        auto gone = std::move(tx);
      };
      spawn(co_await asio::this_coro::executor, dropper());
      auto v = co_await rx.receive();
      co_return !v.has_value();
    }());
    EXPECT_TRUE(r);
    EXPECT_TRUE(rx.closed());
  }
}

TEST(Watch, DeliversTheLatestValue) {
  Runtime rt(2);
  Watch<int> w(rt.executor(), 0);
  auto seen = w.version();
  w.set(1);
  w.set(2);
  auto [value, version] = run(rt, w.changed(seen));
  EXPECT_EQ(value, 2);
  EXPECT_EQ(version, seen + 2);
  // A waiter parked before the change wakes with the new value.
  auto later = run(rt, [&]() -> Task<int> {
    auto setter = [&]() -> Task<void> {
      co_await sleep_for(20ms);
      w.set(7);
    };
    spawn(co_await asio::this_coro::executor, setter());
    auto [v, ver] = co_await w.changed(version);
    co_return v;
  }());
  EXPECT_EQ(later, 7);
}

// Waits given up in a race do not pile up in the watch.
TEST(Watch, GivenUpWaitsDoNotPileUp) {
  Runtime rt(2);
  Watch<int> w(rt.executor(), 0);
  const auto seen = w.version();
  for (int i = 0; i < 50; ++i) {
    run(rt, [&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (w.changed(seen) || sleep_for(1ms));
      co_return r.index() == 1;
    }());
  }
  EXPECT_LE(w.waiting(), 1u);
  w.set(1);
  EXPECT_EQ(w.waiting(), 0u);
}

TEST(Notify, KeepsOneWakeUpAndWakesOneWaiter) {
  Runtime rt(2);
  Notify n(rt.executor());
  EXPECT_FALSE(n.try_take());
  // Wake-ups given while nobody waits do not pile up.
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());

  // Two parked waiters, one wake-up: exactly one of them returns.
  auto woken = run(rt, [&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    std::atomic<int> count{0};
    auto waiter = [&]() -> Task<void> {
      co_await n.wait();
      ++count;
    };
    auto waker = [&]() -> Task<void> {
      co_await sleep_for(20ms);
      n.notify_one();
      co_await sleep_for(100ms);
    };
    co_await ((waiter() && waiter()) || waker());
    co_return count.load();
  }());
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(n.try_take());
}

// A wait that lost a race leaves the channel below refusing a plain send for a while; the
// wake-up given then must still reach the next wait.
TEST(Notify, AWakeUpAfterAWaitThatLostARaceIsKept) {
  Runtime rt(2);
  Notify n(rt.executor());
  for (int round = 0; round < 3; ++round) {
    auto timed_out = run(rt, [&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (n.wait() || sleep_for(5ms));
      co_return r.index() == 1;
    }());
    ASSERT_TRUE(timed_out);
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(n.try_take()) << "round " << round;
    EXPECT_FALSE(n.try_take()) << "round " << round;
  }
}

// Stopping a task that waits on a channel ends it quietly; a task that throws is logged.
TEST(Spawn, AStoppedTaskIsNoFailureButAThrowingOneIs) {
  qfh::testing::LogCapture log("debug");
  ASSERT_TRUE(log.installed());
  auto failures = [&] { return static_cast<std::ptrdiff_t>(log.count("a task failed")); };
  {
    Runtime rt(2);
    Notify n(rt.executor());
    BoundedQueue<int> q(rt.executor(), 1);
    // Named, so that the coroutines' captures outlive them.
    auto wait = [&]() -> Task<void> { co_await n.wait(); };
    auto receive = [&]() -> Task<void> { (void)co_await q.receive(); };
    auto fail = []() -> Task<void> {
      throw std::runtime_error("broken");
      co_return;
    };
    auto waits = spawn(rt.executor(), wait());
    auto receives = spawn(rt.executor(), receive());
    std::this_thread::sleep_for(50ms);
    waits.stop();
    receives.stop();
    for (int i = 0; i < 500 && !(waits.finished() && receives.finished()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waits.finished() && receives.finished());
    EXPECT_EQ(failures(), 0);
    auto throws = spawn(rt.executor(), fail());
    for (int i = 0; i < 500 && !throws.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(failures(), 1);
  }
}

TEST(Race, CancelsTheLoser) {
  Runtime rt(2);
  std::atomic<bool> loser_cancelled{false};
  auto r = run(rt, [&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto slow = [&]() -> Task<int> {
      try {
        co_await sleep_for(5s);
      } catch (const boost::system::system_error& e) {
        loser_cancelled = e.code() == asio::error::operation_aborted;
        throw;
      }
      co_return 1;
    };
    auto fast = []() -> Task<int> {
      co_await sleep_for(10ms);
      co_return 2;
    };
    auto v = co_await (slow() || fast());
    co_return v.index() == 1 ? std::get<1>(v) : -1;
  }());
  EXPECT_EQ(r, 2);
  EXPECT_TRUE(loser_cancelled);

  auto timed_out = run(rt, with_timeout(sleep_for(5s), 10ms));
  EXPECT_FALSE(timed_out);
  auto in_time = run(rt, with_timeout([]() -> Task<int> { co_return 5; }(), 1s));
  EXPECT_EQ(in_time, std::optional<int>(5));
}

TEST(TaskHandle, StopCancelsAndJoinWaits) {
  Runtime rt(2);
  std::atomic<bool> started{false};
  // The lambda must outlive its coroutine: captures live in the lambda object.
  auto body = [&]() -> Task<void> {
    started = true;
    co_await sleep_for(60s);
  };
  auto handle = spawn(rt.executor(), body());
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(handle.finished());
  handle.stop();
  run(rt, [&]() -> Task<int> {
    co_await handle.join();
    co_return 0;
  }());
  EXPECT_TRUE(handle.finished());
}

TEST(RunBlocking, RunsOffTheRuntimeAndReturnsTheResult) {
  Runtime rt(1, 2);
  std::thread::id caller;
  auto r = run(rt, [&]() -> Task<bool> {
    caller = std::this_thread::get_id();
    auto id = co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    co_return id != caller;
  }());
  EXPECT_TRUE(r);
  auto thrown = run(rt, [&]() -> Task<bool> {
    try {
      co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(thrown);
}

TEST(AsyncMutexAndPermits, ExcludeAndCount) {
  Runtime rt(4);
  AsyncMutex m(rt.executor());
  int inside = 0, max_inside = 0, total = 0;
  auto r = run(rt, [&]() -> Task<int> {
    auto worker = [&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await sleep_for(std::chrono::microseconds(50));
        --inside;
        ++total;
      }
    };
    std::vector<TaskHandle> hs;
    for (int i = 0; i < 4; ++i) hs.push_back(spawn(co_await asio::this_coro::executor, worker()));
    for (auto& h : hs) co_await h.join();
    co_return total;
  }());
  EXPECT_EQ(r, 80);
  EXPECT_EQ(max_inside, 1);

  auto permits = Permits::make(2);
  auto a = permits->try_acquire();
  auto b = permits->try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(permits->try_acquire());
  a.reset();
  EXPECT_EQ(permits->available(), 1u);
  EXPECT_TRUE(permits->try_acquire());
  EXPECT_FALSE(Permits::make(0)->try_acquire());
}

}  // namespace
}  // namespace qfh::base
