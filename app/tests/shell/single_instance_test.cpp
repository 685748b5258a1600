#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <glib.h>
#include <sys/stat.h>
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
    if (const char* o = std::getenv("XDG_RUNTIME_DIR")) { old = o; had = true; }
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (had) ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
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
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0755);
  EXPECT_EQ(SingleInstance::folder("com.example.test").error(),
            "the instance folder " + dir->string() + " is not private to this user");
  fs::remove(*dir);
  fs::create_directory_symlink("/tmp", *dir);
  EXPECT_FALSE(SingleInstance::folder("com.example.test").has_value()) << "a link is refused";
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  RuntimeDir rt;
  auto first = SingleInstance::acquire("com.example.test", {{}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto* running = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(running && *running);
  std::optional<Handover> got;
  (*running)->listen([&](Handover h) { got = std::move(h); });

  std::optional<decltype(SingleInstance::acquire("", {}))> second;
  std::thread t([&] { second = SingleInstance::acquire("com.example.test", {{"--autostart"}, "/work"}); });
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
  running->reset();
  auto dir = *SingleInstance::folder("com.example.test");
  ASSERT_FALSE(fs::exists(dir / "instance.sock"));
  auto third = SingleInstance::acquire("com.example.test", {{}, "/"});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*third));
}

}  // namespace
}  // namespace qfh::shell
