#include "state/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-app-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logs_ = dir_ / "QuillFernHarbor" / "logs";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path current() const { return logs_ / kLogFileName; }
  fs::path previous() const { return logs_ / kPreviousLogFileName; }

  // A log file of `size` bytes (sparse, so 10 MiB costs nothing) ending in `tail`.
  void make_log(std::uint64_t size, std::string_view tail = "") {
    fs::create_directories(logs_);
    { std::ofstream(current(), std::ios::binary); }
    ASSERT_EQ(::truncate(current().c_str(), static_cast<off_t>(size - tail.size())), 0);
    std::ofstream(current(), std::ios::binary | std::ios::app) << tail;
  }

  // Runs start_logging in a child process with APPDATA pointing here.
  void start_in_child(const char* filter_value = nullptr) {
    EXPECT_EXIT(
        {
          ::setenv("APPDATA", dir_.c_str(), 1);
          if (filter_value)
            ::setenv(qfh::log::kFilterVariable, filter_value, 1);
          else
            ::unsetenv(qfh::log::kFilterVariable);
          start_logging();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  fs::path dir_;
  fs::path logs_;
};

std::string read_all(const fs::path& p) {
  auto bytes = base::read_file(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

std::string tail_of(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

const std::regex kStartLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO app_lib::logging: QuillFernHarbor started version="0\.2\.15"\n)");

TEST_F(LogFolder, RotatesBeforeTheWriteThatFindsTheCountAtTheLimit) {
  struct Case {
    std::uint64_t start;
    bool rotates_before_first_write;
  };
  for (const Case c : {Case{10485759, false}, Case{10485760, true}, Case{10485761, true}}) {
    SCOPED_TRACE(c.start);
    fs::remove_all(logs_);
    make_log(c.start, "old\n");
    auto log = LogFile::open(logs_);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->byte_count(), c.start);
    ASSERT_TRUE(log->write("first line\n"));
    if (c.rotates_before_first_write) {
      EXPECT_EQ(fs::file_size(previous()), c.start);
      EXPECT_EQ(tail_of(previous(), 4), "old\n");
      EXPECT_EQ(read_all(current()), "first line\n");
      EXPECT_EQ(log->byte_count(), 11u);
    } else {
      EXPECT_FALSE(fs::exists(previous()));
      EXPECT_EQ(fs::file_size(current()), c.start + 11);
      // The line that crossed the limit stays; the next one opens the fresh file.
      ASSERT_TRUE(log->write("second line\n"));
      EXPECT_EQ(fs::file_size(previous()), c.start + 11);
      EXPECT_EQ(tail_of(previous(), 11), "first line\n");
      EXPECT_EQ(read_all(current()), "second line\n");
      EXPECT_EQ(log->byte_count(), 12u);
    }
  }
}

TEST_F(LogFolder, CrossingTheLimitInOneWriteRotatesOnTheNextLine) {
  make_log(10485750);
  auto log = LogFile::open(logs_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("crosses the limit\n"));  // 10485750 -> 10485768
  EXPECT_FALSE(fs::exists(previous()));
  ASSERT_TRUE(log->write("fresh\n"));
  EXPECT_EQ(fs::file_size(previous()), 10485768u);
  EXPECT_EQ(tail_of(previous(), 18), "crosses the limit\n");
  EXPECT_EQ(read_all(current()), "fresh\n");
}

TEST_F(LogFolder, RotationReplacesAnOlderGeneration) {
  make_log(10, "0123456789");
  std::ofstream(previous(), std::ios::binary) << "older generation\n";
  auto log = LogFile::open(logs_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(rotate_log(*log));
  EXPECT_EQ(read_all(previous()), "0123456789");
  EXPECT_EQ(read_all(current()), "");
  EXPECT_EQ(log->byte_count(), 0u);
}

TEST_F(LogFolder, FailedRenameIsRetriedOnEveryWriteAndLinesStayInTheCurrentFile) {
  make_log(10485760);
  // A non-empty folder named like the previous generation can be neither deleted nor replaced.
  fs::create_directories(previous() / "blocker");
  auto log = LogFile::open(logs_);
  ASSERT_TRUE(log);
  EXPECT_FALSE(rotate_log(*log));
  ASSERT_TRUE(log->write("one\n"));
  ASSERT_TRUE(log->write("two\n"));
  EXPECT_EQ(fs::file_size(current()), 10485768u);
  EXPECT_EQ(tail_of(current(), 8), "one\ntwo\n");
  EXPECT_EQ(log->byte_count(), 10485768u);

  fs::remove_all(previous());
  ASSERT_TRUE(log->write("three\n"));
  EXPECT_EQ(tail_of(previous(), 8), "one\ntwo\n");
  EXPECT_EQ(read_all(current()), "three\n");
}

// Uses up every file descriptor, so that a rotation's rename succeeds and the fresh file cannot
// be created; the handle then refers to ".1".
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 256; ++i) {
      int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const {
    int fd = ::dup(0);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST_F(LogFolder, RetryAfterAFailedFreshFileKeepsEveryLine) {
  make_log(10485760, "before\n");
  auto log = LogFile::open(logs_);
  ASSERT_TRUE(log);
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    ASSERT_TRUE(log->write("while the fresh file cannot be created\n"));
    ASSERT_FALSE(fs::exists(current()));  // renamed away, nothing new in its place
    ASSERT_TRUE(log->write("still no descriptor\n"));
  }
  ASSERT_TRUE(log->write("after the retry\n"));

  // Everything written before and during the failure is in ".1", the rest in the fresh file.
  EXPECT_EQ(fs::file_size(previous()), 10485760u + 39 + 20);
  EXPECT_EQ(tail_of(previous(), 7 + 39 + 20),
            "before\nwhile the fresh file cannot be created\nstill no descriptor\n");
  EXPECT_EQ(read_all(current()), "after the retry\n");
  EXPECT_EQ(log->byte_count(), 16u);
}

TEST_F(LogFolder, StartLineRotationAtStartAndFilter) {
  struct Case {
    std::uint64_t existing;  // 0: no file
    const char* filter;
    bool rotated;
    bool start_line;
  };
  const Case cases[] = {
      {0, nullptr, false, true},
      {10485759, nullptr, false, true},
      {10485760, nullptr, true, true},
      {0, "debug", false, true},
      {0, "qfh_transport=trace", false, false},
      {0, "", false, false},               // set but empty: no directive admits anything
      {0, "info,qfh_x=lod", false, true},  // one invalid item: the default filter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing) + " " + (c.filter ? c.filter : "<unset>"));
    fs::remove_all(dir_ / "QuillFernHarbor");
    if (c.existing) make_log(c.existing, "old\n");
    start_in_child(c.filter);
    EXPECT_EQ(fs::exists(previous()), c.rotated);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(previous()), c.existing);
    }
    std::string text = read_all(current());
    std::string added = c.existing && !c.rotated ? text.substr(c.existing) : text;
    if (c.existing && !c.rotated) {
      EXPECT_EQ(text.substr(c.existing - 4, 4), "old\n");
    }
    if (c.start_line) {
      EXPECT_TRUE(std::regex_match(added, kStartLine)) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(LogFolder, UnusableLogPlaceGivesTheWarningAndTheProgramRuns) {
  struct Case {
    const char* what;
    std::function<void()> block;
    const char* error;
  };
  const Case cases[] = {
      {"folder named like the log file", [&] { fs::create_directories(current()); },
       "Is a directory"},
      {"file named like the log folder",
       [&] {
         fs::create_directories(logs_.parent_path());
         std::ofstream(logs_) << "x";
       },
       "File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "QuillFernHarbor");
    c.block();
    EXPECT_EXIT(
        {
          ::setenv("APPDATA", dir_.c_str(), 1);
          start_logging();
          qfh::log::error("app_lib::logging", "goes nowhere");
          std::fputs("still running\n", stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        std::string("^warning: no technical log \\(") + c.error + "\\)\nstill running\n$");
  }
}

TEST_F(LogFolder, FatalErrorOnAWorkerThreadIsLoggedAndExitsWith101) {
  struct Case {
    const char* what;
    void (*fail)();
    const char* info;    // expected inside the `info` field
    const char* report;  // the previous handler's report on the error stream
  };
  const Case cases[] = {
      {"fatal_error", [] { fatal_error("deliberate failure"); },
       R"(info="[^"]*logging_test\.cpp:\d+:\d+\\ndeliberate failure")",
       "fatal internal error at .*logging_test\\.cpp:[0-9]+:[0-9]+:\ndeliberate failure"},
      {"uncaught exception", [] { throw std::runtime_error("deliberate throw"); },
       R"(info="uncaught exception: deliberate throw")",
       "fatal internal error:\nuncaught exception: deliberate throw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "QuillFernHarbor");
    EXPECT_EXIT(
        {
          ::setenv("APPDATA", dir_.c_str(), 1);
          ::unsetenv(qfh::log::kFilterVariable);
          start_logging();
          std::thread(c.fail).join();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kFatalExitCode), c.report);

    std::string text = read_all(current());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, nl + 1), kStartLine));
    std::string fatal = text.substr(nl + 1);
    EXPECT_TRUE(std::regex_search(
        fatal,
        std::regex(R"(^\S+Z ERROR app_lib::logging: the app stopped on an internal error )")))
        << fatal;
    EXPECT_TRUE(std::regex_search(fatal, std::regex(c.info))) << fatal;
    // The backtrace names the failing frames.
    EXPECT_TRUE(std::regex_search(fatal, std::regex(R"( backtrace="0: [^"]+\\n1: [^"]+")")))
        << fatal;
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 1) << "one event, one line";
  }
}

TEST(FatalHandler, ChainsToThePreviousHandler) {
  std::vector<std::string> seen;
  auto before =
      set_fatal_handler([&](const FatalReport& r) { seen.push_back("first " + r.text()); });
  FatalHandler first = set_fatal_handler(nullptr);
  log_fatal_error(FatalReport{"a.cpp:1:2", "why"}, first);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "first a.cpp:1:2\nwhy");
  EXPECT_EQ(FatalReport({"", "only why"}).text(), "only why");
  EXPECT_NE(capture_backtrace().find("0: "), std::string::npos);
  set_fatal_handler(before);
}

}  // namespace
}  // namespace qfh::app
