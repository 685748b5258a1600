#include "state/identity_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::SecretBytes;

// A stand-in key type for the store's own logic: the second half of a valid stored form is
// the first half with every byte flipped by 0x5a.
IdentityKeys test_keys() {
  IdentityKeys keys;
  keys.check = [](base::ByteView b) -> std::expected<void, std::string> {
    if (b.size() != 64 || [&] {
          for (std::size_t i = 0; i < 32; ++i)
            if (b[32 + i] != (b[i] ^ 0x5a)) return true;
          return false;
        }())
      return std::unexpected("invalid identity encoding: expected 64 bytes, got " +
                             std::to_string(b.size()));
    return {};
  };
  keys.generate = [] {
    SecretBytes s(64);
    base::random_bytes(s.span().first(32));
    for (std::size_t i = 0; i < 32; ++i) s[32 + i] = s[i] ^ 0x5a;
    return s;
  };
  return keys;
}

Bytes bytes_of(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

Bytes file_bytes(const fs::path& p) {
  auto b = base::read_file(p);
  EXPECT_TRUE(b.has_value()) << p;
  return b ? *b : Bytes{};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class IdentityFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-app-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "a" / "QuillFernHarbor" / kClientIdentityFile;
  }
  void TearDown() override {
    ::umask(022);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(IdentityFolder, MissingFileIsCreatedOncePrivatelyAndLoadedAfterwards) {
  for (mode_t umask_value : {022, 0277}) {
    SCOPED_TRACE(umask_value);
    fs::remove_all(dir_ / "a");
    ::umask(umask_value);
    auto first = load_or_create_identity(file_, test_keys());
    ::umask(022);
    EXPECT_TRUE(first.persistent);
    EXPECT_EQ(first.warning, "");
    EXPECT_EQ(file_bytes(file_), bytes_of(first.stored));
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(names_in(file_.parent_path()), std::vector<std::string>{kClientIdentityFile});

    auto second = load_or_create_identity(file_, test_keys());
    EXPECT_TRUE(second.persistent);
    EXPECT_EQ(second.warning, "");
    EXPECT_EQ(bytes_of(second.stored), bytes_of(first.stored));
  }
}

TEST_F(IdentityFolder, UnusableFileGivesTheWarningATemporaryIdentityAndStaysUntouched) {
  auto keys = test_keys();
  Bytes mismatched = bytes_of(keys.generate());
  mismatched[63] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"63 bytes", [&] { std::ofstream(file_, std::ios::binary) << std::string(63, 'x'); },
       "invalid identity encoding: expected 64 bytes, got 63"},
      {"65 bytes", [&] { std::ofstream(file_, std::ios::binary) << std::string(65, 'x'); },
       "invalid identity encoding: expected 64 bytes, got 65"},
      {"halves do not match",
       [&] { ASSERT_TRUE(base::write_file_atomic(file_, base::ByteView(mismatched))); },
       "invalid identity encoding: expected 64 bytes, got 64"},
      {"a folder in its place", [&] { fs::create_directories(file_ / "inner"); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "a");
    fs::create_directories(file_.parent_path());
    c.make();
    auto before = names_in(file_.parent_path());
    Bytes content = fs::is_regular_file(file_) ? file_bytes(file_) : Bytes{};

    auto got = load_or_create_identity(file_, keys);
    EXPECT_FALSE(got.persistent);
    EXPECT_EQ(got.warning, "warning: cannot use identity at " + file_.string() + ": " + c.error +
                               "; using a temporary one");
    EXPECT_TRUE(keys.check(got.stored.view()));  // a usable identity for this run
    EXPECT_EQ(names_in(file_.parent_path()), before);
    if (fs::is_regular_file(file_)) {
      EXPECT_EQ(file_bytes(file_), content);
    }
  }
}

TEST_F(IdentityFolder, FolderThatCannotBeCreatedGivesTheWarning) {
  std::ofstream(dir_ / "a") << "a file where a folder belongs";
  auto got = load_or_create_identity(file_, test_keys());
  EXPECT_FALSE(got.persistent);
  EXPECT_EQ(got.warning, "warning: cannot use identity at " + file_.string() +
                             ": Not a directory; using a temporary one");
}

TEST_F(IdentityFolder, RaceLostToAnotherProcessUsesTheWinnersFile) {
  // While this process generates its key, another process creates the file first.
  auto keys = test_keys();
  auto real_generate = keys.generate;
  Bytes ours;
  keys.generate = [&] {
    pid_t child = ::fork();
    if (child == 0) {
      auto won = create_identity_file(file_, test_keys());
      std::_Exit(won ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto s = real_generate();
    ours = bytes_of(s);
    return s;
  };
  auto got = load_or_create_identity(file_, keys);
  ASSERT_EQ(ours.size(), 64u);
  EXPECT_TRUE(got.persistent);
  EXPECT_EQ(got.warning, "");
  Bytes winner = file_bytes(file_);
  EXPECT_EQ(bytes_of(got.stored), winner);
  EXPECT_NE(winner, ours);
  EXPECT_EQ(names_in(file_.parent_path()), std::vector<std::string>{kClientIdentityFile});
}

TEST_F(IdentityFolder, InstancesStartingTogetherAllEndWithTheSameIdentity) {
  constexpr int kProcesses = 8;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto got = load_or_create_identity(file_, test_keys());
      std::uint8_t record[65];
      record[0] = got.persistent ? 1 : 0;
      std::copy(got.stored.data(), got.stored.data() + 64, record + 1);
      bool ok = ::write(fds[1], record, sizeof record) == sizeof record;
      std::_Exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(fds[1]);
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<Bytes> seen;
  std::uint8_t record[65];
  int records = 0;
  while (::read(fds[0], record, sizeof record) == sizeof record) {
    ++records;
    EXPECT_EQ(record[0], 1) << "every instance has a persistent identity";
    seen.insert(Bytes(record + 1, record + 65));
  }
  ::close(fds[0]);
  EXPECT_EQ(records, kProcesses);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), file_bytes(file_));
  EXPECT_EQ(names_in(file_.parent_path()), std::vector<std::string>{kClientIdentityFile});
}

}  // namespace
}  // namespace qfh::app
