// Shared-folder paths and listings on the real file system, in per-test temporary folders.
#include "qfh/session/shared_folder.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "eventually.hpp"
#include "ws_echo_server.hpp"

namespace fs = std::filesystem;
using namespace qfh::session;
using qfh::base::BoundedQueue;
using qfh::base::Runtime;
using qfh::testing::TempDir;
using qfh::transport::ChannelMessage;
using qfh::transport::FolderEntry;
using qfh::transport::msg::FolderListing;
using namespace std::chrono_literals;

namespace {

using Components = std::vector<std::string>;

fs::path real(const fs::path& p) { return fs::canonical(p); }

std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Everything the worker queued, taken out after it returned.
std::vector<FolderListing> drain(BoundedQueue<ChannelMessage>& q) {
  std::vector<FolderListing> out;
  while (auto m = q.try_receive()) out.push_back(std::get<FolderListing>(m->value));
  return out;
}

// A tree with two drives: C: holds docs, a private folder and links; D: is empty.
struct Drives {
  TempDir dir;
  fs::path c = dir.path() / "c";
  fs::path d = dir.path() / "d";
  SharedFolderSetting whole;

  Drives() {
    fs::create_directories(c / "docs" / "sub");
    fs::create_directories(c / "private" / "keys");
    fs::create_directories(c / "privateer");
    fs::create_directories(d);
    dir.write("c/docs/a.txt", "alpha");
    fs::create_directory_symlink(c / "private", c / "docs" / "to_private");
    whole.value = SharedFolderSetting::WholeComputer{{c / "private", dir.path() / "not-there"},
                                                     {{'C', c}, {'D', d}}};
  }
};

}  // namespace

TEST(ResolveSharedPath, WholeComputerTable) {
  Drives t;
  struct Case {
    Components components;
    std::string expected;  // a path relative to the temporary folder, or the error text
    bool ok;
  };
  const std::string unavailable = "the shared folder is unavailable (No such file or directory)";
  const std::vector<Case> cases = {
      {{}, "a drive comes first", false},
      {{"C:"}, "c", true},
      {{"c:"}, "c", true},
      {{"d:"}, "d", true},
      {{"C:", "docs", "a.txt"}, "c/docs/a.txt", true},
      {{"C"}, "not a valid path", false},
      {{"CD:"}, "not a valid path", false},
      {{"1:"}, "not a valid path", false},
      {{"C:", "."}, "not a valid path", false},
      {{"C:", ".."}, "not a valid path", false},
      {{"C:", "docs", "..", ".."}, "not a valid path", false},
      {{"C:", "..\\.."}, "not a valid path", false},
      {{"C:", "docs/../.."}, "not a valid path", false},
      {{"C:", "/etc"}, "not a valid path", false},
      {{"C:", ""}, "not a valid path", false},
      {{"C:", "missing"}, "no such file or folder", false},
      {{"C:", "private"}, "the host keeps that folder private", false},
      {{"C:", "private", "keys"}, "the host keeps that folder private", false},
      {{"C:", "docs", "to_private"}, "the host keeps that folder private", false},
      {{"C:", "docs", "to_private", "keys"}, "the host keeps that folder private", false},
      {{"C:", "privateer"}, "c/privateer", true},  // a prefix of bytes, not of components
      {{"E:"}, unavailable, false},
      {{"e:", "x"}, unavailable, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_shared_path(t.whole, c.components);
    std::string label = c.components.empty() ? "(none)" : c.components.back();
    if (c.ok) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(*r, real(t.dir.path() / c.expected)) << label;
    } else {
      ASSERT_FALSE(r) << label << " resolved to " << *r;
      EXPECT_EQ(r.error(), c.expected) << label;
    }
  }
}

TEST(ResolveSharedPath, OneFolderKeepsEveryPathInsideIt) {
  TempDir dir;
  const fs::path root = dir.path() / "shared";
  fs::create_directories(root / "in");
  fs::create_directories(dir.path() / "outside");
  dir.write("outside/secret.txt", "s");
  dir.write("shared/in/f.txt", "f");
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  fs::create_directory_symlink(root / "in", root / "alias");  // a link that stays inside
  const SharedFolderSetting setting{SharedFolderSetting::Folder{root}};

  EXPECT_EQ(resolve_shared_path(setting, {}).value(), real(root));
  EXPECT_EQ(resolve_shared_path(setting, {"in", "f.txt"}).value(), real(root / "in" / "f.txt"));
  EXPECT_EQ(resolve_shared_path(setting, {"alias", "f.txt"}).value(), real(root / "in" / "f.txt"));
  const std::vector<std::pair<Components, std::string>> refused = {
      {{"out"}, "that is outside the shared folder"},
      {{"out", "secret.txt"}, "that is outside the shared folder"},
      {{".."}, "not a valid path"},
      {{"..", "outside"}, "not a valid path"},
      {{"in", "..", "..", "outside"}, "not a valid path"},
      {{"in\\..\\..\\outside"}, "not a valid path"},
      {{"C:"}, "not a valid path"},  // a drive means nothing here
      {{"missing"}, "no such file or folder"},
  };
  for (const auto& [components, text] : refused)
    EXPECT_EQ(resolve_shared_path(setting, components).error(), text) << components.back();

  // The link leading out still shows up in its parent's listing, as a folder.
  auto listing = read_shared_listing(setting, {});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"alias", "in", "out"}));
  for (const auto& e : *listing) EXPECT_TRUE(e.is_dir) << e.name;

  // Deleted while shared: every path gives the same text.
  fs::remove_all(root);
  for (const Components& c :
       {Components{}, Components{"in"}, Components{"missing"}, Components{".."}}) {
    auto r = resolve_shared_path(setting, c);
    if (c == Components{".."}) {
      EXPECT_EQ(r.error(), "not a valid path");  // the components are checked first
    } else {
      EXPECT_EQ(r.error(), "the shared folder is unavailable (No such file or directory)");
    }
  }
  EXPECT_EQ(read_shared_listing(setting, {}).error(),
            "the shared folder is unavailable (No such file or directory)");
}

TEST(ListSharedFolder, DrivesInLetterOrder) {
  Drives t;
  auto& whole = std::get<SharedFolderSetting::WholeComputer>(t.whole.value);
  whole.drive_roots['F'] = t.dir.write("file-drive", "not a folder");
  whole.drive_roots['G'] = t.dir.path() / "missing";
  whole.drive_roots['A'] = t.d;
  auto drives = read_shared_listing(t.whole, {});
  ASSERT_TRUE(drives);
  EXPECT_EQ(*drives,
            (std::vector<FolderEntry>{{"A:", true, 0, 0}, {"C:", true, 0, 0}, {"D:", true, 0, 0}}));
  EXPECT_EQ(
      names(*read_shared_listing(SharedFolderSetting{SharedFolderSetting::WholeComputer{}}, {})),
      std::vector<std::string>{"C:"});  // the default table: C: is the root file system
}

TEST(ListSharedFolder, EntriesTheirFieldsAndOrder) {
  TempDir dir;
  const fs::path root = dir.path() / "shared";
  fs::create_directories(root / "z");
  fs::create_directories(root / "Y-folder");
  dir.write("shared/b", "bb");
  dir.write("shared/A", "a");
  dir.write(
      "shared/\xC3\x84"
      "b",
      "");  // "Äb"
  dir.write(
      "shared/\xC3\xA4"
      "a",
      "1234");  // "äa"
  dir.write("shared/.hidden", "h");
  dir.write("shared/\xFF\xFE.bin", "not UTF-8");
  dir.write("shared/con.txt", "a name the receiver would refuse");
  dir.write("shared/old.txt", "o");
  dir.write("shared/dated.txt", "d");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked-dir");
  fs::create_symlink(dir.path() / "gone", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (root / "sock").string();
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  struct timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), before_1970, 0), 0);
  struct timespec dated[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "dated.txt").c_str(), dated, 0), 0);

  const SharedFolderSetting setting{SharedFolderSetting::Folder{root}};
  auto listing = read_shared_listing(setting, {});
  ASSERT_TRUE(listing) << listing.error();
  // Folders first; "äa" before "Äb" only when "Ä" is lowered too; dot-files are listed; the
  // FIFO, the socket, the dangling link, the name that is not UTF-8 and con.txt are not.
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"linked-dir", "Y-folder", "z", ".hidden",
                                                       "A", "b", "dated.txt", "old.txt",
                                                       "\xC3\xA4"
                                                       "a",
                                                       "\xC3\x84"
                                                       "b"}));
  for (const auto& e : *listing) {
    if (e.name == "b") {
      EXPECT_EQ(e.size, 2u);
    }
    if (e.name ==
        "\xC3\xA4"
        "a") {
      EXPECT_EQ(e.size, 4u);
    }
    if (e.name == "old.txt") {
      EXPECT_EQ(e.modified, 0u);
    }
    if (e.name == "dated.txt") {
      EXPECT_EQ(e.modified, 1700000000u);
    }
    if (e.is_dir) {
      EXPECT_EQ(e.size, 0u) << e.name;
    }
  }

  // Files b and A and a folder z: z, A, b.
  TempDir small;
  fs::create_directory(small.path() / "z");
  small.write("b", "");
  small.write("A", "");
  EXPECT_EQ(names(*read_shared_listing(
                SharedFolderSetting{SharedFolderSetting::Folder{small.path()}}, {})),
            (std::vector<std::string>{"z", "A", "b"}));
}

TEST(ListSharedFolder, LowerCasingFollowsUnicodeNotTheProcessLocale) {
  EXPECT_EQ(listing_lower_case("ABC \xC3\x84\xC3\x96\xC3\x9C \xCE\xA3 \xD0\x96"),
            "abc \xC3\xA4\xC3\xB6\xC3\xBC \xCF\x83 \xD0\xB6");  // ÄÖÜ Σ Ж
  std::vector<FolderEntry> entries = {{"b", false, 0, 0},
                                      {"B", false, 0, 0},
                                      {"a", true, 0, 0},
                                      {"\xC3\x84"
                                       "b",
                                       false, 0, 0},
                                      {"\xC3\xA4"
                                       "a",
                                       false, 0, 0}};
  sort_folder_entries(entries);
  // Case-only twins keep their order; a folder comes first.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a", "b", "B",
                                                      "\xC3\xA4"
                                                      "a",
                                                      "\xC3\x84"
                                                      "b"}));
}

TEST(ListSharedFolder, ErrorsComeAsOneListing) {
  Runtime rt{1, 1};
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  dir.write("file.txt", "x");
  const SharedFolderSetting setting{SharedFolderSetting::Folder{dir.path()}};
  BoundedQueue<ChannelMessage> q(rt.executor(), 16);
  const std::vector<std::pair<Components, std::string>> cases = {
      {{"empty"}, ""},
      {{"file.txt"}, "not a folder"},
      {{"missing"}, "no such file or folder"},
      {{".."}, "not a valid path"},
  };
  for (const auto& [components, error] : cases) {
    EXPECT_EQ(list_shared_folder(setting, components, 42, q), 1u);
    EXPECT_EQ(drain(q), (std::vector<FolderListing>{{42, {}, error, false}})) << components[0];
  }
}

TEST(ListSharedFolder, AFolderThatCannotBeOpenedForReading) {
  TempDir dir;
  const fs::path root = dir.path() / "shared";
  fs::create_directories(root / "locked");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "locked", fs::perms::none);
  const SharedFolderSetting setting{SharedFolderSetting::Folder{root}};
  std::string text;
  if (::geteuid() != 0) {
    text = read_shared_listing(setting, {"locked"}).error();
  } else {
    // Root reads any folder: the check runs in a child that has become the nobody user.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto r = read_shared_listing(setting, {"locked"});
      std::string out = r ? std::string("listed") : r.error();
      ssize_t n = ::write(fds[1], out.data(), out.size());
      ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(text, "it cannot be listed (Permission denied)");
}

TEST(ListSharedFolder, TenThousandEntriesInBoundedBatches) {
  Runtime rt{1, 1};
  TempDir dir;
  const fs::path root = dir.path() / "many";
  fs::create_directories(root);
  for (int i = 0; i < 10050; ++i) {
    char name[48];  // the longest name is 33 characters
    std::snprintf(name, sizeof name, "file-%05d-%s.dat", i, i % 3 ? "with-a-longer-name" : "x");
    dir.write("many/" + std::string(name), "");
  }
  const SharedFolderSetting setting{SharedFolderSetting::Folder{root}};
  BoundedQueue<ChannelMessage> q(rt.executor(), 64);
  const std::size_t sent = list_shared_folder(setting, {}, 7, q);
  auto batches = drain(q);
  ASSERT_EQ(batches.size(), sent);
  ASSERT_GT(batches.size(), 1u);
  std::vector<FolderEntry> all;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto& b = batches[i];
    EXPECT_EQ(b.request_id, 7u);
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.more, i + 1 < batches.size()) << i;
    std::size_t cost = 0;
    for (const auto& e : b.entries) cost += e.name.size() + 24;
    EXPECT_LE(cost, 32768u) << i;
    if (i + 1 < batches.size()) {  // a batch is only cut when the next entry would not fit
      EXPECT_GT(cost + batches[i + 1].entries.front().name.size() + 24, 32768u) << i;
    }
    all.insert(all.end(), b.entries.begin(), b.entries.end());
  }
  ASSERT_EQ(all.size(), 10000u);
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].name, all[i].name) << i;
}

TEST(ListSharedFolder, TheAnswerIsMarkedDoneBeforeItsLastMessageGoesOut) {
  // A controller that has the answer may ask for the next folder at once; the worker that
  // sent it must count as done by then.
  Runtime rt{1, 1};
  TempDir dir;
  dir.write("shared/a.txt", "a");
  const SharedFolderSetting setting{SharedFolderSetting::Folder{dir.path() / "shared"}};
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{}, std::vector<std::string>{"missing"}}) {
    SCOPED_TRACE(path.empty() ? "a listing" : "an error");
    BoundedQueue<ChannelMessage> q(rt.executor(), 0);  // each send waits for its receiver
    std::atomic<bool> answered{false};
    std::thread worker([&] { list_shared_folder(setting, path, 3, q, nullptr, &answered); });
    std::optional<ChannelMessage> got;
    for (int i = 0; i < 4000 && !got; ++i) {
      got = q.try_receive();
      if (!got) std::this_thread::sleep_for(1ms);
    }
    const bool marked = answered.load();
    worker.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(std::get<FolderListing>(got->value).more);
    EXPECT_TRUE(marked);
  }
}

TEST(ListSharedFolder, AClosedQueueOrAnAbortStopsTheWorker) {
  Runtime rt{1, 1};
  TempDir dir;
  const fs::path root = dir.path() / "many";
  fs::create_directories(root);
  for (int i = 0; i < 10050; ++i)
    dir.write("many/entry-with-a-name-of-some-length-" + std::to_string(i), "");
  const SharedFolderSetting setting{SharedFolderSetting::Folder{root}};
  const std::size_t total = listing_batches(read_shared_listing(setting, {}).value()).size();
  ASSERT_GE(total, 8u);

  {  // closed before it starts: nothing goes out
    BoundedQueue<ChannelMessage> q(rt.executor(), 16);
    q.close();
    EXPECT_EQ(list_shared_folder(setting, {}, 1, q), 0u);
  }
  auto wait_finished = [](const ListingHandle& h) {
    return qfh::testing::eventually([&] { return h.finished(); }, 10s, 5ms);
  };
  {  // closed while the worker waits for room: it stops at once
    auto q = std::make_shared<BoundedQueue<ChannelMessage>>(rt.executor(), 1);
    ListingHandle h = spawn_shared_listing(rt.blocking_pool(), setting, {}, 2, q);
    std::optional<ChannelMessage> first;
    for (int i = 0; i < 2000 && !(first = q->try_receive()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::get<FolderListing>(first->value).more);
    q->close();
    EXPECT_TRUE(wait_finished(h));
  }
  {  // aborted: at most the batch it is waiting to send still goes out
    auto q = std::make_shared<BoundedQueue<ChannelMessage>>(rt.executor(), 1);
    ListingHandle h = spawn_shared_listing(rt.blocking_pool(), setting, {}, 3, q);
    EXPECT_FALSE(h.finished());
    h.abort();
    std::size_t received = 0;
    for (int i = 0; i < 2000; ++i) {
      if (q->try_receive()) {
        ++received;
      } else if (h.finished()) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_TRUE(h.finished());
    while (q->try_receive()) ++received;
    EXPECT_LE(received, 2u);
  }
}
