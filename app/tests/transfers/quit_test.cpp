// Quitting the program while a downloaded file is being finished on a disk that holds it up:
// the real quit, in a child process that runs this test again, against the real host engine.
#include "transfers/transfer_rig.hpp"

#include <cstdlib>

#include <gmock/gmock.h>

#include "client/quit.hpp"
#include "qfh/files/incoming.hpp"

namespace qfh::app {
namespace {

using test_support::eventually;
using test_support::read_all;
using test_support::write_bytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Quit = test_support::TransferRig;

// The folder the child works in: the parent's, which the child finds in its environment.
constexpr const char* kFolderVariable = "QFH_QUIT_TEST_FOLDER";
constexpr std::uint64_t kSize = 200000;  // a few chunks: all of them fit the write queue

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(Quit, AFileFinishingOnAStalledDiskIsStoredWithItsRecordOrNotStoredAndTheExitIsBounded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> disk_answers;  // after the quit; none: never
  };
  const Case cases[] = {{"the disk answers within the bound", 800ms},
                        {"the disk answers after the exit", std::nullopt}};
  if (!::getenv(kFolderVariable)) ::setenv(kFolderVariable, root_.c_str(), 1);
  const fs::path folder = ::getenv(kFolderVariable);
  write_bytes(shared() / "end.bin", kSize, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = folder / c.name;
    fs::create_directories(here / "down");
    EXPECT_EXIT(
        {
          state().activity.start(here / "activity.log");
          auto gate = std::make_shared<std::promise<void>>();
          std::shared_future<void> answered = gate->get_future().share();
          timings_.loop.downloads.before_write = [answered] { answered.wait(); };
          connect();
          if (!run(download_remote(*app_, state(), {"end.bin"}, false, kSize,
                                   (here / "down").string())))
            std::_Exit(3);
          // Every chunk has come and the file's end is being finished: the disk holds it.
          if (!eventually([&] { return !files::wait_for_file_threads(0ms); })) std::_Exit(4);
          if (c.disk_answers)
            std::thread([gate, after = *c.disk_answers] {
              std::this_thread::sleep_for(after);
              gate->set_value();
            }).detach();
          std::ofstream(here / "quit-at") << monotonic_ms();
          fs::remove_all(root_);  // the child's own folder: nothing removes it after the exit
          exit_after_quit(app_, app_->app_state, rt_.executor(), 0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Sanitizer")));
    const std::string at = read_all(here / "quit-at");
    ASSERT_FALSE(at.empty());
    EXPECT_LT(monotonic_ms() - std::stoll(at), (kExitBound + 1500ms).count())
        << "the exit waited past its bound";
    const std::string log = read_all(here / "activity.log");
    const bool recorded = log.find("Received end.bin from the host") != std::string::npos;
    const bool stored = fs::exists(here / "down" / "end.bin");
    EXPECT_EQ(stored, recorded) << "a file stored without its record, or a record without it";
    EXPECT_EQ(stored, c.disk_answers.has_value());
    if (stored) {
      EXPECT_EQ(test_support::sha256sum(here / "down" / "end.bin"),
                test_support::sha256sum(shared() / "end.bin"));
    }
  }
  ::unsetenv(kFolderVariable);
}

}  // namespace
}  // namespace qfh::app
