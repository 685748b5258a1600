#include "qfh/base/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <optional>
#include <thread>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "not_a_file.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/file_read.hpp"
#include "qfh/base/json.hpp"

namespace qfh::base {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-base-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(TempDir, AtomicWriteReplacesLeavesNoTmpAndUsesPrivateModes) {
  auto target = dir_ / "a" / "b" / "client-identity.key";
  ::umask(022);
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  ASSERT_TRUE(write_file_atomic(target, std::string_view("second")));
  auto content = read_file(target);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "second");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  auto pub = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(pub, std::string_view("{}"), kPublicFileMode));
  EXPECT_EQ(mode_of(pub), 0644u);

  // A folder standing where the file should go: the error comes back, nothing is left over.
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inner");
  auto r = write_file_atomic(dir_ / "taken", std::string_view("x"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
  EXPECT_EQ(read_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
}

// Whole-file reads take only regular files within their limit, into a buffer of the file's
// size; both readers, plain and secret, give the same answers.
TEST_F(TempDir, BoundedReadsTakeOnlyRegularFilesWithinTheLimit) {
  const std::string text = "0123456789";
  ASSERT_TRUE(write_file_atomic(dir_ / "file", std::string_view(text)));
  ASSERT_TRUE(write_file_atomic(dir_ / "empty", std::string_view()));
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    FileReadOptions options;
    std::optional<std::string> content;  // none: fails with `error`
    std::error_code error;
  } cases[] = {
      {"file", {.limit = 10}, text, {}},
      {"file", {.limit = 9}, std::nullopt, FileReadError::too_large},
      {"empty", {.limit = 0}, "", {}},
      {"link", {}, text, {}},
      {"link",
       {.follow_links = false},
       std::nullopt,
       std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"folder", {}, std::nullopt, FileReadError::not_regular},
      {"missing", {}, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory)},
      // A file whose content is not the size it reports.
      {"/proc/self/status", {}, std::nullopt, FileReadError::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.options.limit));
    auto plain = read_regular_file(dir_ / c.name, c.options);
    auto secret = read_secret_file(dir_ / c.name, c.options);
    if (c.content) {
      ASSERT_TRUE(plain && secret);
      EXPECT_EQ(std::string(plain->begin(), plain->end()), *c.content);
      EXPECT_EQ(std::string(secret->view().begin(), secret->view().end()), *c.content);
    } else {
      ASSERT_FALSE(plain || secret);
      EXPECT_EQ(plain.error().default_error_condition(), c.error.default_error_condition());
      EXPECT_EQ(secret.error().default_error_condition(), c.error.default_error_condition());
    }
  }
  EXPECT_EQ(make_error_code(FileReadError::not_regular).message(), "not a regular file");
}

TEST_F(TempDir, BoundedReadsRefusePipesAndDevicesAtOnce) {
  for (const auto& bad : testing::not_a_file_cases()) {
    SCOPED_TRACE(bad.name);
    const fs::path where = dir_ / "key";
    fs::remove(where);
    bad.make(where);
    auto plain = testing::within_deadline([where] { return read_regular_file(where); });
    auto secret = testing::within_deadline([where] { return read_secret_file(where); });
    ASSERT_TRUE(plain && secret) << "the read did not return";
    ASSERT_FALSE(*plain || *secret);
    EXPECT_EQ(plain->error(), FileReadError::not_regular);
    EXPECT_EQ(secret->error(), FileReadError::not_regular);
  }
}

// Two writers of one target at once: each round ends with one whole content on disk, and
// both writers are told the truth (success). The lock can be taken around a write, too.
TEST_F(TempDir, OverlappingAtomicWritesOfOneTargetNeverMix) {
  const auto target = dir_ / "network.json";
  const std::string contents[2] = {std::string(200000, 'a'), std::string(150000, 'b') + "\n"};
  constexpr int kRounds = 300;
  std::barrier sync(3);
  std::atomic<int> failures{0};
  auto writer = [&](int which) {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      if (!write_file_atomic(target, std::string_view(contents[which]))) ++failures;
      sync.arrive_and_wait();
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  int neither = 0;
  for (int round = 0; round < kRounds; ++round) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    auto on_disk = read_file(target);
    const std::string text = on_disk ? std::string(on_disk->begin(), on_disk->end()) : "";
    if (text != contents[0] && text != contents[1]) ++neither;
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(neither, 0);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // Holding the lock (the path spelt another way), this thread can still write the target.
  {
    WriteTargetLock held(dir_ / "." / "network.json");
    ASSERT_TRUE(write_file_atomic(target, std::string_view("held")));
  }
  auto last = read_file(target);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::string(last->begin(), last->end()), "held");
}

TEST(DataPaths, FollowTheEnvironmentAndNeverTheWorkingFolder) {
  struct Case {
    const char* appdata;  // nullptr = unset
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/data/roaming", nullptr, "/home/u", "/data/roaming/QuillFernHarbor"},
      {"", nullptr, "/home/u", "/home/u/.config/QuillFernHarbor"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/QuillFernHarbor"},
      {nullptr, "/xdg", "/home/u", "/xdg/QuillFernHarbor"},
      {nullptr, "", "/home/u", "/home/u/.config/QuillFernHarbor"},
  };
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) {
      if (v)
        ::setenv(name, v, 1);
      else
        ::unsetenv(name);
    };
    set("APPDATA", c.appdata);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(app_data_dir(), fs::path(c.expected));
  }
  ::setenv("APPDATA", "/r", 1);
  EXPECT_EQ(app_data_path("logs"), fs::path("/r/QuillFernHarbor/logs"));
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);

  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(service_data_dir(), fs::path("/pd/QuillFernHarbor/service"));
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(service_data_dir(), fs::path("/var/lib/QuillFernHarbor/service"));
  ::unsetenv("ProgramData");
  EXPECT_EQ(service_data_dir(), fs::path("/var/lib/QuillFernHarbor/service"));
}

// Without HOME, XDG_CONFIG_HOME and APPDATA the folder is in the home of the user the
// program runs as, from the password database. Run as root, the child takes another user's
// id, so that root's own folder cannot pass for the answer.
TEST(DataPaths, WithoutTheEnvironmentTheUsersOwnHome) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA"}) ::unsetenv(name);
    const passwd* me = ::getpwuid(::geteuid());
    if (!me || !me->pw_dir) ::_exit(3);
    const std::string text = std::string(me->pw_dir) + "\n" + app_data_dir().string();
    ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const fs::path home = text.substr(0, nl);
  EXPECT_EQ(fs::path(text.substr(nl + 1)), home / ".config" / "QuillFernHarbor");
}

TEST_F(TempDir, UserFoldersComeFromUserDirsThenHome) {
  struct Case {
    const char* dirs;  // user-dirs.dirs content; nullptr = no file
    const char* home;  // nullptr = unset
    const char* name;
    std::optional<std::string> expected;
  };
  const std::string h = (dir_ / "home").string();
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n", h.c_str(), "DOWNLOAD", h + "/Fetched files"},
      {"# XDG_DOWNLOAD_DIR=\"/no\"\nXDG_VIDEOS_DIR=\"/media/v\"\n", h.c_str(), "VIDEOS",
       "/media/v"},
      {"XDG_VIDEOS_DIR=\"/media/v\"\n", h.c_str(), "DOWNLOAD", h + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h.c_str(), "DOWNLOAD", h + "/Downloads"},  // switched off
      {"XDG_DOWNLOAD_DIR=relative\n", h.c_str(), "DOWNLOAD", h + "/Downloads"},
      {nullptr, h.c_str(), "DOWNLOAD", h + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", nullptr, "DOWNLOAD", "/srv/dl"},
      {nullptr, nullptr, "DOWNLOAD", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", nullptr, "DOWNLOAD", std::nullopt},
  };
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  fs::create_directories(dir_ / "config");
  for (const auto& c : cases) {
    fs::remove(dir_ / "config" / "user-dirs.dirs");
    if (c.dirs) {
      ASSERT_TRUE(write_file_atomic(dir_ / "config" / "user-dirs.dirs", std::string(c.dirs)));
    }
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    auto got = user_folder(c.name, "Downloads");
    std::optional<std::string> text;
    if (got) text = got->string();
    EXPECT_EQ(text, c.expected) << (c.dirs ? c.dirs : "(no file)");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Bytes, HexRandomCompareAndWipe) {
  Bytes b{0x00, 0xab, 0x10, 0xff};
  EXPECT_EQ(to_hex(b), "00ab10ff");
  EXPECT_EQ(from_hex("00AB10ff"), std::optional<Bytes>(b));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  auto r1 = random_bytes(32), r2 = random_bytes(32);
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);
  EXPECT_TRUE(constant_time_equal(b, b));
  EXPECT_FALSE(constant_time_equal(b, r1));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
  SecretBytes s{ByteView(b)};
  s.wipe();
  EXPECT_TRUE(s.empty());
  std::string pw = "hunter22";
  secure_wipe(pw);
  EXPECT_TRUE(pw.empty());
}

TEST(StrictJson, RefusesDuplicatesAndReadsUnsignedWithRangeChecks) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate key \"a\""), std::string::npos);
  EXPECT_FALSE(parse_json_strict(R"({"x":{"k":1,"k":1}})"));
  EXPECT_FALSE(parse_json_strict("{} trailing"));
  EXPECT_FALSE(parse_json_strict("{"));

  EXPECT_EQ(json_to_unsigned(Json(9000), 65535).value(), 9000u);
  EXPECT_FALSE(json_to_unsigned(Json(-1), 65535));
  EXPECT_FALSE(json_to_unsigned(Json(70000), 65535));
  EXPECT_FALSE(json_to_unsigned(Json(2.5), 65535));
  EXPECT_FALSE(json_to_unsigned(Json(9000.0), 65535));
  EXPECT_EQ(json_to_unsigned(Json(9000.0), 65535, true).value(), 9000u);
  EXPECT_FALSE(json_to_unsigned(Json("9000"), 65535));
  EXPECT_EQ(json_to_unsigned(Json(std::uint64_t(18446744073709551615ull)), UINT64_MAX).value(),
            UINT64_MAX);

  Json ordered;
  ordered["z"] = 1;
  ordered["a"] = Json::array({1, 2});
  EXPECT_EQ(to_pretty_json(ordered), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
}

}  // namespace
}  // namespace qfh::base
