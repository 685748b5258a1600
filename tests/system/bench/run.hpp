// Runs one task on a runtime from a plain thread and waits for its result.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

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
    std::fprintf(stderr, "system-latency: a step did not finish within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(2);
  }
  return result.get();
}

}  // namespace qfh::bench
