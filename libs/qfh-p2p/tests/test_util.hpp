// Shared by the peer-to-peer tests: running a task to its end, loopback sockets.
#pragma once
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>

#include "qfh/base/runtime.hpp"
#include "run_task.hpp"

namespace qfh::p2p::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

template <class T>
T run(base::Runtime& rt, base::Task<T> task, std::chrono::seconds limit = 60s) {
  return qfh::testing::run_task(rt, std::move(task), limit);
}

inline void run(base::Runtime& rt, base::Task<void> task, std::chrono::seconds limit = 60s) {
  auto wrapped = [](base::Task<void> t) -> base::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run(rt, wrapped(std::move(task)), limit);
}

inline udp::socket loopback_socket(base::Executor ex, bool v6 = false) {
  udp::socket s(ex);
  auto addr = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                 : asio::ip::address(asio::ip::address_v4::loopback());
  s.open(v6 ? udp::v6() : udp::v4());
  s.bind(udp::endpoint(addr, 0));
  return s;
}

inline base::Clock::duration elapsed_since(base::Clock::time_point t) {
  return base::Clock::now() - t;
}

}  // namespace qfh::p2p::testing
