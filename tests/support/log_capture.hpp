// Log lines captured by a test: the process's logger is replaced for the capture's lifetime.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qfh::testing {

class LogCapture {
 public:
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
  // Every line, one after the other.
  std::string all();
  // Called with each line as it is written, outside the capture's lock.
  void on_line(std::function<void(std::string_view)> hook);

 private:
  bool installed_ = false;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> hook_;
};

}  // namespace qfh::testing
