// A thread that starts children in a loop and reads from /proc/PID/fd what each one was
// given, for tests that show no socket of this process reaches a child. Each child is a plain
// posix_spawn with no file actions, so it keeps exactly what was not close-on-exec at that
// moment; it is read once it runs its program (posix_spawn returns only then), then killed.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qfh::testing {

// The socket links ("socket:[inode]") among the descriptors of /proc/`pid`/fd from 3 up: the
// standard streams are handed on on purpose.
inline std::set<std::string> socket_links(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "0" || name == "1" || name == "2") continue;
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

class ChildWatch {
 public:
  // At most `max_children` children and `limit` of running, whichever comes first. The
  // sockets in `ignored` (by default: what this process holds now, which whoever started the
  // test may have handed down) do not count.
  explicit ChildWatch(std::set<std::string> ignored = socket_links("self"),
                      std::size_t max_children = 20000,
                      std::chrono::seconds limit = std::chrono::seconds(60))
      : before_(std::move(ignored)),
        thread_([this, max_children, limit] { loop(max_children, limit); }) {}
  ~ChildWatch() { stop(); }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t children() const { return children_.load(); }
  // The sockets some child held, but for the ignored ones.
  std::set<std::string> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Whether some child has held `link` (the socket link of one of this process's descriptors).
  bool seen(const std::string& link) {
    std::lock_guard lock(mutex_);
    return held_.contains(link);
  }

 private:
  void loop(std::size_t max_children, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char program[] = "sleep", seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    while (!stopping_ && children_ < max_children && std::chrono::steady_clock::now() < end) {
      pid_t pid = -1;
      if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
      const auto links = socket_links(std::to_string(pid));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ++children_;
      std::lock_guard lock(mutex_);
      for (const auto& l : links)
        if (!before_.contains(l)) held_.insert(l);
    }
  }

  const std::set<std::string> before_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> children_{0};
  std::mutex mutex_;
  std::set<std::string> held_;
  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace qfh::testing
