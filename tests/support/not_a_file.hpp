// What a user or another program can put where a file is expected, and which a whole-file
// read must refuse at once: a named pipe nobody writes to (a read would wait forever) and a
// link to an endless device (a read would never end). With a deadline for the read itself,
// so that a read that does block fails the test instead of hanging it.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qfh::testing {

struct NotAFile {
  std::string name;
  void (*make)(const std::filesystem::path& where);
};

inline std::vector<NotAFile> not_a_file_cases() {
  return {
      {"named pipe", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
}

// Runs `work` on a thread of its own and waits for it at most `limit`: none when it did not
// finish in time. A thread that never finishes is left behind; the process ends it on exit.
// `work` must own what it uses (capture by value).
template <class F>
auto within_deadline(F work, std::chrono::milliseconds limit = std::chrono::seconds(5))
    -> std::optional<decltype(work())> {
  using Result = decltype(work());
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace qfh::testing
