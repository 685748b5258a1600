// Runs one task on a runtime from a plain thread and waits for its result.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/strand.hpp>

#include "qfh/base/runtime.hpp"

namespace qfh::bench {

// A task that hangs ends the program, since its frame refers to the caller's locals.
template <class T>
T run_now(base::Runtime& rt, base::Task<T> task,
          std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                        [&](std::exception_ptr e, T value) {
                          if (e)
                            done.set_exception(e);
                          else
                            done.set_value(std::move(value));
                        });
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "benchmark: a step did not finish within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(2);
  }
  return result.get();
}

// Runs `task` on `rt` and waits at most `limit`: its result, or nullopt when it has not ended
// by then. It is then left running, so it must own (share) everything it refers to.
template <class T>
std::optional<T> run_bounded(base::Runtime& rt, base::Task<T> task, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                        [done](std::exception_ptr e, T value) {
                          if (e)
                            done->set_exception(e);
                          else
                            done->set_value(std::move(value));
                        });
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace qfh::bench
