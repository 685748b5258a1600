#include "qfh/base/runtime.hpp"

#include <boost/asio/strand.hpp>

#include "qfh/base/log.hpp"

namespace qfh::base {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(context_)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          log::error("qfh_base::runtime", "a task failed", {{"error", e.what()}});
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
  blocking_.stop();
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void keep_wake_up(WakeSignal& signal) {
  if (signal.try_send(boost::system::error_code{})) return;
  // Boost 1.81 refuses try_send after a cancelled waiting receive although the channel is
  // empty; a refused wake-up that is not already kept waits in line as a send instead.
  if (!signal.ready())
    signal.async_send(boost::system::error_code{}, [](boost::system::error_code) {});
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  co_return r.index() == 0;
}

struct TaskHandle::State {
  explicit State(Executor strand) : strand(strand), done(strand, false) {}
  Executor strand;
  asio::cancellation_signal signal;
  Watch<bool> done;
};

void TaskHandle::stop() {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return !state_ || state_->done.get(); }

Task<void> TaskHandle::join() {
  if (!state_) co_return;
  std::uint64_t seen = 0;
  for (;;) {
    auto [value, version] = co_await state_->done.changed(seen);
    if (value) co_return;
    seen = version;
  }
}

TaskHandle spawn(Executor ex, Task<void> task) {
  TaskHandle handle;
  Executor strand = asio::make_strand(ex);
  handle.state_ = std::make_shared<TaskHandle::State>(strand);
  auto state = handle.state_;
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const boost::system::system_error& e) {
            // A task ended by its cancellation did not fail.
            if (e.code() != asio::error::operation_aborted &&
                e.code() != asio::experimental::error::channel_cancelled)
              log::error("qfh_base::runtime", "a task failed", {{"error", e.what()}});
          } catch (const std::exception& e) {
            log::error("qfh_base::runtime", "a task failed", {{"error", e.what()}});
          } catch (...) {
            log::error("qfh_base::runtime", "a task failed");
          }
        }
        state->done.set(true);
      }));
  return handle;
}

}  // namespace qfh::base
