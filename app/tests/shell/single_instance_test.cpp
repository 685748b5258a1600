#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

#include <glib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/single_instance.hpp"

namespace qfh::shell {
namespace {

namespace fs = std::filesystem;

struct RuntimeDir {
  fs::path dir;
  std::string old;
  bool had = false;
  RuntimeDir() {
    char tmpl[] = "/tmp/qfh-si-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (const char* o = std::getenv("XDG_RUNTIME_DIR")) {
      old = o;
      had = true;
    }
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (had)
      ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
  }
};

TEST(SingleInstance, LaunchMessageRoundTrip) {
  Handover h{{"--autostart", "a b", "é\n"}, "/home/x"};
  auto line = SingleInstance::encode(h);
  ASSERT_EQ(line.back(), '\n');
  auto back = SingleInstance::decode(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":1}",
                          "{\"args\":[],\"cwd\":\"/\",\"cwd\":\"/\"}"}) {
    EXPECT_FALSE(SingleInstance::decode(bad).has_value()) << bad;
  }
}

TEST(SingleInstance, FolderIsPrivate) {
  RuntimeDir rt;
  auto dir = SingleInstance::folder("com.example.test");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0755);
  EXPECT_EQ(SingleInstance::folder("com.example.test").error(),
            "the instance folder " + dir->string() + " is not private to this user");
  fs::remove(*dir);
  fs::create_directory_symlink("/tmp", *dir);
  EXPECT_FALSE(SingleInstance::folder("com.example.test").has_value()) << "a link is refused";
}

// Becomes the running instance and listens, keeping the last hand-over in `got`.
std::unique_ptr<SingleInstance> listening(std::optional<Handover>& got) {
  auto first = SingleInstance::acquire("com.example.test", {{}, "/"});
  if (!first) {
    ADD_FAILURE() << first.error();
    return nullptr;
  }
  auto* running = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  if (!running || !*running) {
    ADD_FAILURE() << "the first launch did not become the running instance";
    return nullptr;
  }
  (*running)->listen([&got](Handover h) { got = std::move(h); });
  return std::move(*running);
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  RuntimeDir rt;
  std::optional<Handover> got;
  auto running = listening(got);
  ASSERT_TRUE(running);

  std::optional<decltype(SingleInstance::acquire("", {}))> second;
  std::thread t([&] {
    second = SingleInstance::acquire("com.example.test", {{"--autostart"}, "/work"});
  });
  for (int i = 0; i < 3000 && !got; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, std::vector<std::string>{"--autostart"});
  EXPECT_EQ(got->cwd, "/work");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOff>(**second));

  // Once the first is gone, a left-over socket does not stop the next start.
  running.reset();
  auto dir = *SingleInstance::folder("com.example.test");
  ASSERT_FALSE(fs::exists(dir / "instance.sock"));
  auto third = SingleInstance::acquire("com.example.test", {{}, "/"});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*third));
}

// Eight connections of this user that never send a line: the window thread's loop keeps
// running (a timer ticks), a real hand-over made meanwhile is taken, and each silent one is
// closed after its time-out.
TEST(SingleInstance, SilentConnectionsDoNotHoldTheWindowThread) {
  RuntimeDir rt;
  std::optional<Handover> got;
  auto running = listening(got);
  ASSERT_TRUE(running);

  const auto sock_path = *SingleInstance::folder("com.example.test") / "instance.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock_path.c_str());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }

  int ticks = 0;
  const unsigned timer = g_timeout_add(
      20,
      [](void* n) {
        ++*static_cast<int*>(n);
        return int(G_SOURCE_CONTINUE);
      },
      &ticks);
  // The hand-over starts only once the loop has ticked: a blocked loop never gets there.
  std::optional<decltype(SingleInstance::acquire("", {}))> second;
  std::thread hand_over;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!got && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (ticks >= 5 && !hand_over.joinable())
      hand_over = std::thread([&] {
        second = SingleInstance::acquire("com.example.test", {{"--x"}, "/w"});
      });
    g_usleep(1000);
  }
  if (hand_over.joinable()) hand_over.join();
  ASSERT_TRUE(got.has_value()) << "ticks: " << ticks;
  EXPECT_EQ(got->args, std::vector<std::string>{"--x"});
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOff>(**second));

  // The silent ones end at their time-out, and the loop ticked on meanwhile.
  const int ticks_at_hand_over = ticks;
  std::vector<bool> closed(silent.size(), false);
  auto all_closed = [&] {
    for (std::size_t i = 0; i < silent.size(); ++i) {
      char c;
      if (!closed[i] && ::recv(silent[i], &c, 1, MSG_DONTWAIT) == 0) closed[i] = true;
    }
    return std::all_of(closed.begin(), closed.end(), [](bool b) { return b; });
  };
  const gint64 close_deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!all_closed() && g_get_monotonic_time() < close_deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  EXPECT_TRUE(all_closed());
  EXPECT_GT(ticks, ticks_at_hand_over);
  g_source_remove(timer);
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace qfh::shell
