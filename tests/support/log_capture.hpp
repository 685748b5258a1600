// Log lines captured by a test: the process's logger is replaced for the capture's lifetime.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qfh::testing {

class LogCapture {
 public:
  using Clock = std::chrono::steady_clock;

  // `filter` as the log's filter setting reads it ("debug", "qfh_session=info", ...).
  explicit LogCapture(std::string_view filter = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool installed() const { return installed_; }
  std::vector<std::string> lines();
  // The lines that contain `text`, and how many there are.
  std::vector<std::string> with(std::string_view text);
  std::size_t count(std::string_view text);
  // When each line that contains `text` was written.
  std::vector<Clock::time_point> times_of(std::string_view text);
  // Waits (bounded) until at least `times` lines contain `text`; false when they never did.
  bool wait_for(std::string_view text, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every line, one after the other.
  std::string all();
  // Forgets the lines captured so far.
  void clear();
  // Called with each line as it is written, outside the capture's lock.
  void on_line(std::function<void(std::string_view)> hook);

 private:
  std::size_t count_locked(std::string_view text) const;

  bool installed_ = false;
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
  std::function<void(std::string_view)> hook_;
};

// Sends the log to the error stream when QFH_TEST_LOG names a filter, for reading a test's
// run by hand; true when it did.
bool log_to_stderr_when_asked();

}  // namespace qfh::testing
