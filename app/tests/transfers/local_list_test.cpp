#include "transfers/local_list.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using qfh::testing::ScopedEnv;
using qfh::testing::TempDir;

// The names of a folder in the order the system enumerates them.
std::vector<std::string> enumeration_order(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> names_of(const LocalListing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) out.push_back(e.name);
  return out;
}

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LocalList : public ::testing::Test {
 protected:
  std::expected<LocalListing, std::string> list(std::string path) {
    return qfh::testing::run_task(runtime_, local_list(runtime_, std::move(path)));
  }

  base::Runtime runtime_{2, 2};
  TempDir tmp_;
};

TEST_F(LocalList, ProfileDrivesAndRootsHaveTheirParents) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home / "inner");
  const std::string base = tmp_.path().string();
  ScopedEnv profile("HOME", home.string());
  struct Case {
    std::string path;
    std::string listed;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"", home.string(), base},
      {" \t\n ", home.string(), base},
      {" <drives> ", "<drives>", std::nullopt},
      {"<drives>", "<drives>", std::nullopt},
      {"/", "/", "<drives>"},
      {"//", "/", "<drives>"},
      {"/..", "/", "<drives>"},
      {base + "/home/", home.string(), base},
      {" " + base + "/./home/inner/.. ", home.string(), base},
      {base + "/home/inner", (home / "inner").string(), home.string()},
  };
  for (const auto& c : cases) {
    auto listing = list(c.path);
    ASSERT_TRUE(listing) << '"' << c.path << "\": " << listing.error();
    EXPECT_EQ(listing->path, c.listed) << '"' << c.path << '"';
    EXPECT_EQ(listing->parent, c.parent) << '"' << c.path << '"';
  }

  // The drive list begins with the root file system; every drive is a folder without size.
  auto drives = list("<drives>");
  ASSERT_TRUE(drives);
  ASSERT_FALSE(drives->entries.empty());
  EXPECT_EQ(drives->entries[0], (LocalEntry{"/", "/", true, 0, 0}));
  for (const auto& d : drives->entries)
    EXPECT_TRUE(d.is_dir && d.size == 0 && d.modified == 0) << d.path;

  // A folder's entries carry their full paths.
  auto listed = list(base + "/home");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0],
            (LocalEntry{"inner", (home / "inner").string(), true, 0, listed->entries[0].modified}));
  EXPECT_GT(listed->entries[0].modified, 1600000000u);

  // A relative path is taken from the current folder.
  const fs::path was = fs::current_path();
  fs::current_path(tmp_.path());
  auto relative = list("home");
  fs::current_path(was);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path, home.string());
}

TEST_F(LocalList, ErrorsNameTheAbsolutePath) {
  const fs::path file = tmp_.write("plain.txt", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string base = tmp_.path().string();
  const Case cases[] = {
      {base + "/missing", base + "/missing: No such file or directory"},
      {base + "/missing/../missing/deeper/", base + "/missing/deeper: No such file or directory"},
      {file.string(), file.string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto listing = list(c.path);
    ASSERT_FALSE(listing) << c.path;
    EXPECT_EQ(listing.error(), c.error);
  }
  {
    ScopedEnv no_home("HOME", std::nullopt);
    auto listing = list("  ");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "unknown path");
  }
  ScopedEnv relative_home("HOME", "relative/home");
  EXPECT_EQ(list("").error(), "unknown path");
}

TEST_F(LocalList, FoldersFirstThenByLowerCasedName) {
  const fs::path dir = tmp_.path() / "sorted";
  fs::create_directories(dir);
  for (const char* name : {"zeta", "Beta-dir"}) fs::create_directory(dir / name);
  for (const char* name :
       {"Alpha", "ab", "abc", "AB", "b.txt", "\xC3\x89mile", "Zulu", "c.TXT", "bad\xFFname",
        "\xC3\x84"
        "b",
        "\xC3\xA4"
        "a"}) {  // "Äb" and "äa": only lower-cased does "äa" come first
    std::ofstream(dir / name) << name;
  }
  ASSERT_EQ(::mkfifo((dir / "a-pipe").c_str(), 0600), 0);  // pipes are never listed
  auto listing = list(dir.string());
  ASSERT_TRUE(listing) << listing.error();

  // "ab" and "AB" lower-case alike: they keep the order in which the folder was enumerated.
  auto order = enumeration_order(dir);
  const bool ab_first =
      std::find(order.begin(), order.end(), "ab") < std::find(order.begin(), order.end(), "AB");
  const std::string first_twin = ab_first ? "ab" : "AB";
  const std::string second_twin = ab_first ? "AB" : "ab";
  const std::vector<std::string> expected = {"Beta-dir",
                                             "zeta",
                                             first_twin,
                                             second_twin,
                                             "abc",
                                             "Alpha",
                                             "b.txt",
                                             "bad\xEF\xBF\xBDname",
                                             "c.TXT",
                                             "Zulu",
                                             "\xC3\xA4"
                                             "a",
                                             "\xC3\x84"
                                             "b",
                                             "\xC3\x89mile"};
  EXPECT_EQ(names_of(*listing), expected);
  const LocalEntry& alpha = listing->entries[5];
  EXPECT_EQ(alpha, (LocalEntry{"Alpha", (dir / "Alpha").string(), false, 5, alpha.modified}));
  EXPECT_EQ(listing->entries[7].path, (dir / "bad\xEF\xBF\xBDname").string());
  EXPECT_TRUE(listing->entries[0].is_dir);
  EXPECT_EQ(listing->entries[0].size, 0u);
}

TEST_F(LocalList, AtMostTenThousandEntriesSorted) {
  // Pipes are never listed, so they take none of the 10000 places either.
  struct Case {
    const char* name;
    int files;
    int pipes;
  } cases[] = {{"files only", 10001, 0}, {"pipes among the files", 10000, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.path() / c.name;
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) {
      int fd =
          ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    for (int i = 0; i < c.pipes; ++i)
      ASSERT_EQ(::mkfifo((dir / ("p" + std::to_string(i))).c_str(), 0600), 0);
    auto listing = list(dir.string());
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->entries.size(), kLocalListMaxEntries);
    auto names = names_of(*listing);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The files listed are those enumerated first.
    auto order = enumeration_order(dir);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(c.files + c.pipes));
    std::erase_if(order, [](const std::string& n) { return n.starts_with("p"); });
    order.resize(kLocalListMaxEntries);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(names, order);
  }
}

TEST_F(LocalList, LinksCountByTheirTargetsAndOldTimesShowZero) {
  const fs::path dir = tmp_.path() / "links";
  fs::create_directories(dir / "real-folder");
  std::ofstream(dir / "real-file") << "12345678";
  fs::create_directory_symlink(dir / "real-folder", dir / "to-folder");
  fs::create_symlink(dir / "real-file", dir / "to-file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  std::ofstream(dir / "old") << "1";
  std::ofstream(dir / "exact") << "1";
  set_mtime(dir / "old", -86400 * 365, 0);
  set_mtime(dir / "exact", 1000000000, 999999999);
  set_mtime(dir / "dangling", 1500000000, 0);

  auto listing = list(dir.string());
  ASSERT_TRUE(listing) << listing.error();
  struct Row {
    std::string name;
    bool is_dir;
    std::uint64_t size;
  };
  const Row rows[] = {
      {"real-folder", true, 0}, {"to-folder", true, 0}, {"dangling", false, 0},
      {"exact", false, 1},      {"old", false, 1},      {"real-file", false, 8},
      {"to-file", false, 8},
  };
  ASSERT_EQ(listing->entries.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& e = listing->entries[i];
    EXPECT_EQ(e.name, rows[i].name);
    EXPECT_EQ(e.is_dir, rows[i].is_dir) << e.name;
    EXPECT_EQ(e.size, rows[i].size) << e.name;
  }
  EXPECT_EQ(listing->entries[2].modified, 1500000000u);  // the link's own time
  EXPECT_EQ(listing->entries[3].modified, 1000000000u);  // rounded down
  EXPECT_EQ(listing->entries[4].modified, 0u);           // before 1970
}

TEST(LocalDrives, MountPointsBelowTheBasesAreDrives) {
  TempDir tmp;
  const fs::path media = tmp.path() / "media" / "someone";
  const fs::path mnt = tmp.path() / "mnt";
  fs::create_directories(media / "USB STICK");
  fs::create_directories(mnt / "data");
  fs::create_directories(tmp.path() / "elsewhere");
  std::ofstream(mnt / "a-file") << "x";
  const std::string table =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sdb1 " +
      media.string() +
      "/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdc1 " +
      mnt.string() +
      "/data ext4 rw 0 0\n"
      "/dev/sdc1 " +
      mnt.string() +
      "/data ext4 rw 0 0\n"  // mounted twice: listed once
      "/dev/sdd1 " +
      mnt.string() +
      "/gone ext4 rw 0 0\n"  // no such folder: left out
      "/dev/sde1 " +
      mnt.string() +
      "/a-file ext4 rw 0 0\n"  // not a folder: left out
      "/dev/sdf1 " +
      mnt.string() +
      " ext4 rw 0 0\n"  // the base itself is no drive
      "/dev/sdg1 " +
      mnt.string() +
      "x/data ext4 rw 0 0\n"  // only beside the base
      "/dev/sdh1 " +
      tmp.path().string() +
      "/elsewhere ext4 rw 0 0\n"
      "broken-line\n";
  auto roots = drive_roots(table, {media, tmp.path() / "run" / "media" / "someone", mnt});
  const std::vector<fs::path> expected_roots = {"/", media / "USB STICK", mnt / "a-file",
                                                mnt / "data", mnt / "gone"};
  EXPECT_EQ(roots, expected_roots);
  auto listing = list_drives(roots);
  EXPECT_EQ(listing.path, "<drives>");
  EXPECT_EQ(listing.parent, std::nullopt);
  const std::string usb = (media / "USB STICK").string(), data = (mnt / "data").string();
  const std::vector<LocalEntry> expected = {
      {"/", "/", true, 0, 0}, {usb, usb, true, 0, 0}, {data, data, true, 0, 0}};
  EXPECT_EQ(listing.entries, expected);

  auto bases = default_drive_bases();
  ASSERT_FALSE(bases.empty());
  EXPECT_EQ(bases.back(), fs::path("/mnt"));
}

TEST(LocalListCommand, AnswersTheListingAsJson) {
  TempDir tmp;
  std::ofstream(tmp.path() / "<b>x<i>.txt") << "abc";
  base::Runtime runtime(2, 2);
  auto app = std::make_shared<test_support::FakeApp>();
  auto handler = make_invoke_handler(app, &runtime);
  auto call = [&](Json args) {
    auto answer = std::make_shared<std::pair<bool, std::string>>();
    auto got = std::make_shared<bool>(false);
    shell::Call c{"local_list", shell::Payload(std::move(args)), "main",
                  shell::Reply([answer, got](bool ok, std::string payload) {
                    *answer = {ok, std::move(payload)};
                    *got = true;
                  })};
    EXPECT_TRUE(handler(c));
    for (int i = 0; i < 5000 && !*got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!*got) g_usleep(1000);
    }
    EXPECT_TRUE(*got);
    return *answer;
  };
  auto [ok, payload] = call(Json{{"path", tmp.path().string()}});
  ASSERT_TRUE(ok) << payload;
  Json value = Json::parse(payload);
  ASSERT_EQ(value["entries"].size(), 1u);
  Json entry = value["entries"][0];
  entry["modified"] = 0;
  const std::string path = (tmp.path() / "<b>x<i>.txt").string();
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "parent", "entries"}));
  EXPECT_EQ(value["path"], tmp.path().string());
  EXPECT_EQ(value["parent"], tmp.path().parent_path().string());
  EXPECT_EQ(entry.dump(), R"({"name":"<b>x<i>.txt","path":")" + path +
                              R"(","is_dir":false,"size":3,"modified":0})");

  auto missing = call(Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(
      Json::parse(missing.second),
      "invalid args `path` for command `local_list`: command local_list missing required key path");
  auto gone = call(Json{{"path", (tmp.path() / "nope").string()}});
  EXPECT_FALSE(gone.first);
  EXPECT_EQ(Json::parse(gone.second),
            (tmp.path() / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace qfh::app
