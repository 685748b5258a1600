// Counting the threads named qfh-hosting, for tests that must see the hosting thread end
// before their runtime goes (its accept loop runs there and holds the state).
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace qfh::app::test_support {

inline int hosting_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "qfh-hosting") ++n;
  }
  return n;
}

}  // namespace qfh::app::test_support
