#include "qfh/files/incoming.hpp"

#include "qfh/base/sha256.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "ws_echo_server.hpp"

namespace fs = std::filesystem;
using namespace qfh::files;
using qfh::testing::TempDir;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::msg::FileAnswer;
using qfh::transport::msg::FileOffer;
using qfh::transport::msg::FileResult;

namespace {

const std::string kIdentity = "00112233445566778899aabbccddeeff";
const Clock::time_point t0{};

Digest32 sha(std::string_view s) {
  qfh::base::Sha256 h;
  h.update(s);
  return h.digest();
}

Chunk chunk(std::uint32_t id, std::uint16_t index, std::string_view data, bool last,
            ChunkKind kind = ChunkKind::FileData) {
  return Chunk{kind, id, index, last, qfh::base::Bytes(data.begin(), data.end())};
}

FileOffer offer(std::uint32_t id, std::string name, std::uint64_t size,
                std::vector<std::string> folders = {}, bool resumable = false) {
  Id16 key{};
  if (resumable) key.fill(0x5a);
  return FileOffer{id, std::move(name), size, std::move(folders), key};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, relative, links not followed.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

template <typename T>
const T& as(const ReceiveDecision& d) {
  EXPECT_TRUE(std::holds_alternative<T>(d.value)) << "decision index " << d.value.index();
  static const T empty{};
  return std::holds_alternative<T>(d.value) ? std::get<T>(d.value) : empty;
}

// Offers `content` in one chunk and finishes it.
ReceiveDecision send_whole(IncomingFiles& r, std::uint32_t id, const std::string& name,
                           const std::string& content, std::vector<std::string> folders = {}) {
  auto a = accept_incoming_file(r, offer(id, name, content.size(), std::move(folders)), t0);
  EXPECT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(a.value));
  receive_chunk(r, chunk(id, 0, content, true), t0);
  auto d = finish_incoming(r, id, sha(content));
  EXPECT_TRUE(d.has_value());
  return d ? *d : ReceiveDecision{ReceiveDecision::NotStored{}};
}

}  // namespace

TEST(ValidateFileName, TableOfNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a.txt", true},
      {"report.con", true},
      {".bashrc", true},
      {"COM10", true},
      {"conx.txt", true},
      {"\xC3\xBC"
       "ber.txt",
       true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {"con.txt", false},
      {"COM1", false},
      {"lpt\xC2\xB9.log", false},
      {"NUL .txt", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"com0", false},
      {"Lpt9.tar.gz", false},
      {"aux\xC2\xA0.txt", false},  // trailing no-break space before the dot
      {"a:b", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {"..\\x", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xC2\x85z", false},
      {"x*", false},
      {"x?", false},
      {"x|y", false},
      {"<x>", false},
      {"\"q\"", false},
      {"evil\xE2\x80\xAEtxt.exe", false},  // right-to-left override
      {"zero\xE2\x80\x8Bwidth", false},
      {"\xEF\xBB\xBF"
       "bom",
       false},
      {"a.", false},
      {" a", false},
      {"a ", false},
      {"\xFF\xFE", false},
      {"\xC0\xAF", false},      // not UTF-8; an overlong "/"
      {"\xED\xA0\x80", false},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    auto v = validate_file_name(c.name);
    EXPECT_EQ(v.has_value(), c.ok) << "name: " << c.name;
    if (v) {
      EXPECT_EQ(*v, c.name);
    }
  }
}

TEST(TransferErrorText, Texts) {
  using K = TransferError::Kind;
  EXPECT_EQ(TransferError::too_large(1099511627777ULL, kMaxFileSize).display(),
            "file exceeds maximum size: 1099511627777 > 1099511627776");
  EXPECT_EQ(TransferError::of(K::UnsafeName).display(), "unusable or unsafe file name");
  EXPECT_EQ(TransferError::io(std::error_code(ENOENT, std::generic_category())).display(),
            "io error: No such file or directory");
  EXPECT_EQ(TransferError::rejected("no").display(), "peer rejected the transfer: no");
  EXPECT_EQ(TransferError::peer_failed("x").display(), "peer reported the transfer failed: x");
  EXPECT_EQ(format_transfer_error(TransferError::of(K::HashMismatch)),
            "content hash did not match");
  EXPECT_EQ(TransferError::of(K::Timeout).display(), "timed out waiting for the peer");
  EXPECT_EQ(sha256_hex(sha("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(IncomingFiles, ReceivesIntoSubFoldersAndReplies) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  auto a = accept_incoming_file(r, offer(7, "a.jpg", 5, {"photos", "2024"}), t0);
  const auto& acc = as<ReceiveDecision::Accepted>(a);
  EXPECT_EQ(acc.display_name, "photos/2024/a.jpg");
  EXPECT_EQ(acc.offset, 0u);
  EXPECT_EQ(transfer_reply_message(a).value,
            qfh::transport::ChannelMessage(FileAnswer{7, true, "", 0, Digest32{}}).value);
  EXPECT_EQ(r.state(), IncomingFiles::State::Active);
  receive_chunk(r, chunk(8, 0, "zzz", false), t0);  // another id: ignored
  receive_chunk(r, chunk(7, 0, "hel", false), t0);
  receive_chunk(r, chunk(7, 1, "lo", true), t0);
  EXPECT_FALSE(finish_incoming(r, 8, sha("hello")).has_value());
  auto d = finish_incoming(r, 7, sha("hello"));
  ASSERT_TRUE(d);
  const auto& st = as<ReceiveDecision::Stored>(*d);
  EXPECT_EQ(st.final_path, dir.path() / "photos/2024/a.jpg");
  EXPECT_EQ(st.display_name, "photos/2024/a.jpg");
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(read_text(st.final_path), "hello");
  EXPECT_EQ(transfer_reply_message(*d).value,
            qfh::transport::ChannelMessage(FileResult{7, true, "photos/2024/a.jpg"}).value);
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"photos", "photos/2024", "photos/2024/a.jpg"}));
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);

  // An empty file is one empty last chunk.
  auto e = send_whole(r, 9, "empty", "");
  EXPECT_EQ(read_text(as<ReceiveDecision::Stored>(e).final_path), "");
}

// The mark read back from a stored file: its bytes, or the reason there are none.
static std::string download_mark(const fs::path& file) {
  char buf[256];
  ssize_t n = ::getxattr(file.c_str(), kDownloadMarkAttribute, buf, sizeof buf);
  return n < 0 ? std::string("(none: ") + std::strerror(errno) + ")"
               : std::string(buf, static_cast<std::size_t>(n));
}

TEST(IncomingFiles, StoredFilesCarryTheDownloadedFileMark) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  // Each stored file, under its free name too, whether or not the file system takes the mark.
  const auto first =
      as<ReceiveDecision::Stored>(send_whole(r, 1, "a.txt", "one", {"sub"})).final_path;
  const auto second =
      as<ReceiveDecision::Stored>(send_whole(r, 2, "a.txt", "two", {"sub"})).final_path;
  EXPECT_EQ(read_text(first), "one");
  EXPECT_EQ(read_text(second), "two");
  EXPECT_EQ(second.filename(), "a (1).txt");

  const fs::path probe = dir.path() / "probe";
  std::ofstream(probe) << "p";
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0 &&
      (errno == ENOTSUP || errno == EPERM))
    GTEST_SKIP() << "the file system of " << dir.path() << " takes no user attributes";
  EXPECT_EQ(kDownloadMark.size(), 26u);
  for (const auto& file : {first, second}) EXPECT_EQ(download_mark(file), kDownloadMark) << file;
  // A transfer that failed leaves no file, marked or not.
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
      accept_incoming_file(r, offer(3, "b.txt", 2), t0).value));
  receive_chunk(r, chunk(3, 0, "bb", true), t0);
  EXPECT_TRUE(
      std::holds_alternative<ReceiveDecision::NotStored>(finish_incoming(r, 3, sha("xx"))->value));
  EXPECT_FALSE(fs::exists(dir.path() / "b.txt"));
}

TEST(IncomingFiles, HostileOffersNeverLeaveTheFolder) {
  TempDir outer;
  const fs::path recv = outer.path() / "recv";
  fs::create_directories(recv);
  fs::create_directories(outer.path() / "elsewhere");
  fs::create_symlink(outer.path() / "elsewhere", recv / "link");
  std::ofstream(recv / "plain") << "x";
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::string reason;
  };
  const std::string unsafe = "unusable or unsafe file name";
  const std::vector<Case> cases = {
      {"..", {}, unsafe},
      {"../escape", {}, unsafe},
      {"/tmp/abs", {}, unsafe},
      {"ok", {".."}, unsafe},
      {"ok", {"a", "..", ".."}, unsafe},
      {"ok", {"/abs"}, unsafe},
      {"ok", {"a/../../b"}, unsafe},
      {"ok", {""}, unsafe},
      {"ok", {"link"}, unsafe},  // a symbolic link in the folder is not followed
      {"ok", {"link", "deeper"}, unsafe},
      {"ok", {"plain"}, unsafe},  // a file where a folder should be
      {"ok", std::vector<std::string>(33, "d"), unsafe},
      {std::string("nul\0.txt", 8), {}, unsafe},
  };
  const auto before = tree(outer.path());
  auto r = IncomingFiles::create(recv, kIdentity, kMaxFileSize, t0);
  for (const auto& c : cases) {
    auto d = accept_incoming_file(r, offer(1, c.name, 3, c.folders), t0);
    EXPECT_EQ(as<ReceiveDecision::Refused>(d).reason, c.reason) << c.name;
    EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  }
  EXPECT_EQ(tree(outer.path()), before);

  // 32 folder levels are fine.
  auto ok = accept_incoming_file(r, offer(2, "deep", 0, std::vector<std::string>(32, "d")), t0);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(ok).id, 2u);
}

TEST(IncomingFiles, RefusalNamesAreCleanedForDisplay) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  auto d =
      accept_incoming_file(r, offer(3, "bad\x01name\xE2\x80\xAE.exe:x", 1, {"sub\x1b[31m"}), t0);
  const auto& ref = as<ReceiveDecision::Refused>(d);
  EXPECT_EQ(ref.display_name, "sub[31m/badname.exe:x");
  EXPECT_EQ(transfer_reply_message(d).value,
            qfh::transport::ChannelMessage(FileAnswer{3, false, ref.reason, 0, Digest32{}}).value);
  auto longd = accept_incoming_file(r, offer(4, std::string(300, 'n'), 1, {"x:"}), t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(longd).display_name.size(), 128u);
}

TEST(IncomingFiles, SizeLimits) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  auto big = accept_incoming_file(r, offer(1, "big", kMaxFileSize + 1), t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(big).reason,
            "file exceeds maximum size: 1099511627777 > 1099511627776");
  auto max = accept_incoming_file(r, offer(2, "max", kMaxFileSize), t0);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(max).id, 2u);
  // Bytes past the offered size are never written.
  receive_chunk(r, chunk(2, 0, "x", false), t0);
  EXPECT_EQ(r.state(), IncomingFiles::State::Active);

  TempDir dir2;
  auto small = IncomingFiles::create(dir2.path(), kIdentity, 10, t0);
  auto over = accept_incoming_file(small, offer(3, "f", 11), t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(over).reason, "file exceeds maximum size: 11 > 10");
  accept_incoming_file(small, offer(4, "f", 3), t0);
  receive_chunk(small, chunk(4, 0, "abcd", false), t0);  // one byte too many
  EXPECT_EQ(small.state(), IncomingFiles::State::Failed);
  EXPECT_TRUE(tree(dir2.path()).empty());
}

TEST(IncomingFiles, BadChunksFailAndLeaveNothing) {
  struct Case {
    std::vector<Chunk> chunks;
    std::string reason;
  };
  const std::string protocol = "protocol violation during transfer";
  const std::string size = "received size did not match the offer";
  const std::vector<Case> cases = {
      {{chunk(5, 0, "ab", false), chunk(5, 0, "cd", false)}, protocol},  // repeated index
      {{chunk(5, 1, "ab", false)}, protocol},                            // skipped index
      {{chunk(5, 0, "ab", false, ChunkKind::H264Unit)}, protocol},       // not file data
      {{chunk(5, 0, "abc", true)}, size},                                // last but short
      {{chunk(5, 0, "abcd", false), chunk(5, 1, "efg", false)}, size},   // past the offer
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
    accept_incoming_file(r, offer(5, "f.bin", 6), t0);
    for (const auto& ch : c.chunks) receive_chunk(r, ch, t0);
    EXPECT_EQ(r.state(), IncomingFiles::State::Failed) << c.reason;
    ASSERT_TRUE(
        wait_for_file_threads(std::chrono::seconds(10)));  // a dropped part is closed on a thread
    EXPECT_TRUE(tree(dir.path()).empty()) << c.reason;
    // Another offer waits for the failed one's end.
    EXPECT_EQ(as<ReceiveDecision::Refused>(accept_incoming_file(r, offer(6, "g", 1), t0)).reason,
              "another transfer is in progress");
    auto d = finish_incoming(r, 5, sha("abcdef"));
    ASSERT_TRUE(d);
    EXPECT_EQ(as<ReceiveDecision::NotStored>(*d).reason, c.reason);
    EXPECT_EQ(transfer_reply_message(*d).value,
              qfh::transport::ChannelMessage(FileResult{5, false, c.reason}).value);
    EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  }
}

TEST(IncomingFiles, FinishChecksSizeAndDigest) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  accept_incoming_file(r, offer(1, "f", 4, {}, true), t0);
  receive_chunk(r, chunk(1, 0, "abcd", true), t0);
  auto d = finish_incoming(r, 1, sha("abce"));
  EXPECT_EQ(as<ReceiveDecision::NotStored>(*d).reason, "content hash did not match");
  EXPECT_TRUE(tree(dir.path()).empty());  // even the resumable part is gone

  accept_incoming_file(r, offer(2, "f", 4), t0);
  receive_chunk(r, chunk(2, 0, "ab", false), t0);
  auto s = finish_incoming(r, 2, sha("ab"));
  EXPECT_EQ(as<ReceiveDecision::NotStored>(*s).reason, "received size did not match the offer");
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(IncomingFiles, ChunkIndexWrapsAt65536) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  const std::uint64_t n = 65538;
  accept_incoming_file(r, offer(1, "many", n), t0);
  qfh::base::Sha256 h;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string b(1, static_cast<char>('a' + i % 26));
    h.update(b);
    receive_chunk(r, chunk(1, static_cast<std::uint16_t>(i), b, i + 1 == n), t0);
  }
  auto d = finish_incoming(r, 1, h.digest());
  EXPECT_EQ(as<ReceiveDecision::Stored>(*d).size, n);
}

TEST(IncomingFiles, ResumesOnlyTheSameSendersPart) {
  TempDir dir;
  const std::string content = "0123456789abcdef";
  auto off = offer(11, "r.bin", content.size(), {"sub"}, true);
  {
    auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
    accept_incoming_file(r, off, t0);
    receive_chunk(r, chunk(11, 0, content.substr(0, 6), false), t0);
    ASSERT_TRUE(r.active_part_path());
    EXPECT_EQ(r.active_part_path()->filename().string().rfind(".qfh-resume-", 0), 0u);
  }  // the session ends: the resumable part stays
  ASSERT_EQ(tree(dir.path()).size(), 2u);

  {  // another sender does not continue it
    auto other = IncomingFiles(dir.path(), "ffeeddccbbaa99887766554433221100", kMaxFileSize, t0);
    auto a = accept_incoming_file(other, off, t0);
    EXPECT_EQ(as<ReceiveDecision::Accepted>(a).offset, 0u);
    cancel_incoming(other, 11);
  }
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  off.id = 12;
  auto a = accept_incoming_file(r, off, t0);
  const auto& acc = as<ReceiveDecision::Accepted>(a);
  EXPECT_EQ(acc.offset, 6u);
  EXPECT_EQ(acc.held_digest, sha(content.substr(0, 6)));
  receive_chunk(r, chunk(12, 0, content.substr(6), true), t0);
  auto d = finish_incoming(r, 12, sha(content));
  EXPECT_EQ(read_text(as<ReceiveDecision::Stored>(*d).final_path), content);
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"sub", "sub/r.bin"}));
}

TEST(IncomingFiles, AFileStoredBeforeItsDecisionWasTakenIsFoundByItsRetry) {
  const std::string content = "the whole of a file stored before the process ended";
  struct Case {
    const char* name;
    std::optional<std::string> changed;  // what the user wrote into the stored file meanwhile
    std::set<std::string> after;         // the folder once the retry is stored
  };
  const Case cases[] = {
      {"found under its name", std::nullopt, {"s.bin"}},
      {"changed since: left alone", "the user's own text", {"s.bin", "s (1).bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto off = offer(21, "s.bin", content.size(), {}, true);
    {
      // The file is moved into place on its thread; the process ends before the session takes
      // its decision, so nothing records it.
      auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
      accept_incoming_file(r, off, t0);
      receive_chunk(r, chunk(21, 0, content, true), t0);
      ASSERT_TRUE(start_finishing_incoming(r, 21, sha(content)));
      for (int i = 0; i < 2000 && !r.finish_ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(r.finish_ready());
    }
    ASSERT_EQ(read_text(dir.path() / "s.bin"), content);
    if (c.changed) std::ofstream(dir.path() / "s.bin", std::ios::binary) << *c.changed;

    auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
    off.id = 22;
    const auto a = accept_incoming_file(r, off, t0);
    const auto& acc = as<ReceiveDecision::Accepted>(a);
    EXPECT_EQ(acc.offset, c.changed ? 0u : content.size());
    if (c.changed) receive_chunk(r, chunk(22, 0, content, true), t0);
    const auto d = finish_incoming(r, 22, sha(content));
    ASSERT_TRUE(d);
    const auto& stored = as<ReceiveDecision::Stored>(*d);
    EXPECT_EQ(stored.final_path.filename(), c.changed ? "s (1).bin" : "s.bin");
    EXPECT_EQ(read_text(stored.final_path), content);
    EXPECT_EQ(read_text(dir.path() / "s.bin"), c.changed.value_or(content));
    EXPECT_EQ(tree(dir.path()), c.after);
  }
}

TEST(IncomingFiles, KeptPartsLongerOrAsLongAsTheOffer) {
  TempDir dir;
  auto off = offer(1, "p", 4, {}, true);
  const std::string part = ".qfh-resume-" + resume_key(kIdentity, off, {}, "p") + ".part";
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);

  dir.write(part, "abcdefgh");  // longer than the offer: deleted, fresh start
  auto a = accept_incoming_file(r, off, t0);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(a).offset, 0u);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(a).held_digest, Digest32{});
  EXPECT_EQ(fs::file_size(dir.path() / part), 0u);
  cancel_incoming(r, 1);
  EXPECT_FALSE(fs::exists(dir.path() / part));

  dir.write(part, "abcd");  // the whole file already held
  auto b = accept_incoming_file(r, off, t0);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(b).offset, 4u);
  receive_chunk(r, chunk(1, 0, "", true), t0);
  auto d = finish_incoming(r, 1, sha("abcd"));
  EXPECT_EQ(read_text(as<ReceiveDecision::Stored>(*d).final_path), "abcd");
}

TEST(IncomingFiles, LinksInPlaceOfThePartAreNotFollowed) {
  TempDir dir;
  const fs::path recv = dir.path() / "recv";
  fs::create_directories(recv);
  const fs::path victim = dir.write("victim", "precious");
  auto off = offer(1, "p", 20, {}, true);
  const std::string part = ".qfh-resume-" + resume_key(kIdentity, off, {}, "p") + ".part";
  fs::create_symlink(victim, recv / part);
  auto r = IncomingFiles::create(recv, kIdentity, kMaxFileSize, t0);
  auto a = accept_incoming_file(r, off, t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(a).reason, "unusable or unsafe file name");
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(recv / part));

  // A folder where the part should be is not a part either, and is left alone.
  fs::remove(recv / part);
  fs::create_directory(recv / part);
  auto b = accept_incoming_file(r, off, t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(b).reason.rfind("io error: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(recv / part));
}

TEST(IncomingFiles, StoresUnderFreeNames) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  struct Case {
    std::string name, stored;
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"a.txt", "a (1).txt"},
      {"a.txt", "a (2).txt"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".bashrc", ".bashrc"},
      {".bashrc", ".bashrc (1)"},
      {"noext", "noext"},
      {"noext", "noext (1)"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    auto d = send_whole(r, id++, c.name, c.name + "!");
    const auto& st = as<ReceiveDecision::Stored>(d);
    EXPECT_EQ(st.display_name, c.stored);
    EXPECT_EQ(read_text(dir.path() / c.stored), c.name + "!");
  }
  // A name of the longest length, offered twice, is stored twice: the suffixed copy has a
  // shorter stem (cut at a character boundary) and keeps the extension.
  const std::string stem_of_long = std::string(246, 'x') + "\u00e9zzz";  // 251 bytes
  const std::string long_name = stem_of_long + ".txt";
  ASSERT_EQ(long_name.size(), 255u);
  EXPECT_EQ(as<ReceiveDecision::Stored>(send_whole(r, id++, long_name, "1")).display_name,
            long_name);
  const std::string long_copy = std::string(246, 'x') + " (1).txt";  // é would not fit whole
  EXPECT_EQ(as<ReceiveDecision::Stored>(send_whole(r, id++, long_name, "2")).display_name,
            long_copy);
  EXPECT_EQ(read_text(dir.path() / long_name), "1");
  EXPECT_EQ(read_text(dir.path() / long_copy), "2");
  const std::string long_noext(255, 'y');
  send_whole(r, id++, long_noext, "3");
  EXPECT_EQ(as<ReceiveDecision::Stored>(send_whole(r, id++, long_noext, "4")).display_name,
            std::string(251, 'y') + " (1)");
  // A dangling link occupies its name: it is neither replaced nor followed.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "l.txt");
  EXPECT_EQ(as<ReceiveDecision::Stored>(send_whole(r, id++, "l.txt", "x")).display_name,
            "l (1).txt");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(free_file_name(dir.path(), "a.txt").value(), dir.path() / "a (3).txt");
  EXPECT_EQ(free_file_name(dir.path(), "new.txt").value(), dir.path() / "new.txt");
  // In a sub-folder the stored display name keeps the folders.
  send_whole(r, id++, "s", "1", {"d"});
  EXPECT_EQ(as<ReceiveDecision::Stored>(send_whole(r, id++, "s", "2", {"d"})).display_name,
            "d/s (1)");
}

TEST(IncomingFiles, OneTransferAtATimeCancelAndExpiry) {
  TempDir dir;
  IncomingLimits limits;
  // A busy disk may take seconds to close the stalled part; the resume below waits for it.
  limits.closing_wait = std::chrono::seconds(30);
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0, limits);
  accept_incoming_file(r, offer(1, "first", 4), t0);
  receive_chunk(r, chunk(1, 0, "ab", false), t0);
  auto second = accept_incoming_file(r, offer(2, "second", 1), t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(second).reason, "another transfer is in progress");
  receive_chunk(r, chunk(1, 1, "cd", true), t0);
  EXPECT_EQ(as<ReceiveDecision::Stored>(*finish_incoming(r, 1, sha("abcd"))).size, 4u);

  // Cancel deletes even a resumable part.
  accept_incoming_file(r, offer(3, "c", 4, {}, true), t0);
  receive_chunk(r, chunk(3, 0, "ab", false), t0);
  EXPECT_FALSE(cancel_incoming(r, 4));
  EXPECT_EQ(cancel_incoming(r, 3), "c");
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"first"}));

  // Idle expiry drops the stalled transfer but keeps its resumable part.
  accept_incoming_file(r, offer(5, "stall", 4, {}, true), t0);
  receive_chunk(r, chunk(5, 0, "ab", false), t0 + std::chrono::seconds(10));
  EXPECT_FALSE(expire_idle_incoming(r, t0 + std::chrono::seconds(39)));
  EXPECT_EQ(expire_idle_incoming(r, t0 + std::chrono::seconds(40)), "stall");
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));
  EXPECT_EQ(tree(dir.path()).size(), 2u);
  auto again = accept_incoming_file(r, offer(6, "stall", 4, {}, true), t0);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(again).offset, 2u);

  // A failed transfer expires the same way.
  receive_chunk(r, chunk(6, 5, "x", false), t0);
  EXPECT_EQ(r.state(), IncomingFiles::State::Failed);
  EXPECT_EQ(expire_idle_incoming(r, t0 + std::chrono::seconds(30)), "stall");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"first"}));
}

TEST(IncomingFiles, IoFailuresAreRefusals) {
  TempDir dir;
  const fs::path file = dir.write("not-a-folder", "x");
  auto r = IncomingFiles::create(file / "recv", kIdentity, kMaxFileSize, t0);
  auto d = accept_incoming_file(r, offer(1, "f", 1), t0);
  EXPECT_EQ(as<ReceiveDecision::Refused>(d).reason.rfind("io error: ", 0), 0u);
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
}

TEST(SweepStaleResumeFiles, DeletesOnlyOldPartsAndFollowsNoLink) {
  TempDir dir;
  const fs::path recv = dir.path() / "recv";
  const auto old = std::chrono::seconds(604800 + 60);
  std::string deep = "recv";
  for (int i = 0; i < 33; ++i) deep += "/d";
  fs::create_directories(dir.path() / deep);
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", recv / "link");
  struct Case {
    std::string rel;
    std::chrono::seconds age;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"recv/.qfh-resume-00.part", old, true},
      {"recv/d/d/d/.qfh-resume-01.part", old, true},
      {deep.substr(0, deep.size() - 2) + "/.qfh-resume-32.part", old, true},  // 32 levels down
      {deep + "/.qfh-resume-33.part", old, false},                            // 33 levels down
      {"recv/.qfh-resume-young.part", std::chrono::seconds(3600), false},
      {"recv/.qfh-0000-1111.part", old, false},
      // Parts of offers that cannot be resumed: ours by their exact form, swept after a day.
      {"recv/.qfh-0000000a-0123456789abcdef.part", std::chrono::seconds(86400 + 60), true},
      {"recv/d/.qfh-0000000b-0123456789abcdef.part", std::chrono::seconds(86400 + 60), true},
      {"recv/.qfh-0000000c-0123456789abcdef.part", std::chrono::seconds(3600), false},
      {"recv/.qfh-0000000D-0123456789ABCDEF.part", old, false},
      {"recv/.qfh-0000000e-0123456789abcdef.part.txt", old, false},
      {"recv/.qfh-0000000f-0123456789abcdeg.part", old, false},
      {"recv/old.txt", old, false},
      {"outside/.qfh-resume-02.part", old, false},
      {"recv/.qfh-resume-future.part", -std::chrono::seconds(86400), false},
  };
  for (const auto& c : cases) {
    dir.write(c.rel, "x");
    set_age(dir.path() / c.rel, c.age);
  }
  // A link named like a part is not touched either.
  fs::create_symlink(dir.path() / "outside/.qfh-resume-02.part", recv / ".qfh-resume-link.part");
  set_age(recv / ".qfh-resume-link.part", old);
  IncomingFiles::create(recv, kIdentity, kMaxFileSize, t0);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir.path() / c.rel), c.swept) << c.rel;
  EXPECT_TRUE(fs::is_symlink(recv / ".qfh-resume-link.part"));
}

// The sweep runs beside offers: a stale part an offer is resuming stays until it is let go.
TEST(SweepStaleResumeFiles, APartBeingResumedIsLeftToItsTransfer) {
  TempDir dir;
  const auto old = std::chrono::seconds(604800 + 60);
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  accept_incoming_file(r, offer(1, "big.bin", 4, {}, true), t0);
  receive_chunk(r, chunk(1, 0, "ab", false), t0);
  const fs::path part = *r.active_part_path();
  ASSERT_TRUE(take_incoming_transfer(r));
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));
  set_age(part, old);

  auto begun = begin_accept_incoming(r, offer(2, "big.bin", 4, {}, true));
  ASSERT_TRUE(std::holds_alternative<IncomingOpenJob>(begun));
  EXPECT_EQ(r.state(), IncomingFiles::State::Opening);
  IncomingOpened opened = open_incoming(std::get<IncomingOpenJob>(begun));
  sweep_stale_resume_files(dir.path(), 0);  // between the opening and its outcome
  ASSERT_TRUE(fs::exists(part));
  auto accepted = complete_accept_incoming(r, std::move(opened), t0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(as<ReceiveDecision::Accepted>(*accepted).offset, 2u);
  sweep_stale_resume_files(dir.path(), 0);
  receive_chunk(r, chunk(2, 0, "cd", true), t0);
  EXPECT_EQ(as<ReceiveDecision::Stored>(*finish_incoming(r, 2, sha("abcd"))).size, 4u);
  EXPECT_EQ(read_text(dir.path() / "big.bin"), "abcd");

  // Let go untaken, an opened part is dropped as an idle one is, and is swept once stale.
  begun = begin_accept_incoming(r, offer(3, "other.bin", 4, {}, true));
  {
    IncomingOpened dropped = open_incoming(std::get<IncomingOpenJob>(begun));
    EXPECT_EQ(cancel_incoming(r, 3), "other.bin");
    EXPECT_FALSE(complete_accept_incoming(r, std::move(dropped), t0));
  }
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));
  auto left = tree(dir.path());
  ASSERT_EQ(left.size(), 2u);
  left.erase("big.bin");
  set_age(dir.path() / *left.begin(), old);
  sweep_stale_resume_files(dir.path(), 0);
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"big.bin"}));
}
