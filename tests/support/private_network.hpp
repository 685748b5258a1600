// A network namespace of one test thread: `lo` up and holding extra addresses, so that
// listeners on LAN addresses and connections to them stay inside the test. Threads, sockets
// and child processes made by the body live in it; it goes away when the thread ends.
//
//   auto why = run_in_private_network({"10.77.0.1/24", "10.77.0.2/24"}, [&] { ... });
//   if (why) GTEST_SKIP() << *why;
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qfh::testing {

// Runs `body` on a new thread inside a new network namespace and waits for it. The reason
// when no namespace can be made here (the body did not run).
std::optional<std::string> run_in_private_network(const std::vector<std::string>& addresses,
                                                  const std::function<void()>& body);

}  // namespace qfh::testing
