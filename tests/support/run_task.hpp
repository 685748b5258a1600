// Runs one coroutine on a runtime from the test thread and hands back its result. A task
// that does not finish within the limit fails the test and stops the program, since its
// frame still refers to the test's locals.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <boost/asio/strand.hpp>

#include "qfh/base/runtime.hpp"

namespace qfh::testing {

template <class T>
T run_task(base::Runtime& rt, base::Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::promise<T> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                        [&](std::exception_ptr e, T value) {
                          if (e)
                            done.set_exception(e);
                          else
                            done.set_value(std::move(value));
                        });
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

}  // namespace qfh::testing
