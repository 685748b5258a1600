// The receiver on a disk that loses data after taking it: ext2 on a loop device whose backing
// file lies on a tmpfs with little room left, so every write is accepted and the write-back of
// what does not fit fails later. Needs root (mount, losetup); skipped with the reason elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sshd_fixture.hpp"
#include "transfer_fixture.hpp"

using qfh::testing::run_program;
using qfh::transport::ChunkKind;
using qfh::transport::kChunkMaxData;
using qfh::transport::msg::FileOffer;

namespace {

// Runs a system tool found in the usual folders; false when it fails or is missing.
bool run(std::vector<std::string> args, std::string* output = nullptr) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
    if (::access((dir + args[0]).c_str(), X_OK) == 0) {
      args[0] = dir + args[0];
      return run_program(args, output) == 0;
    }
  return false;
}

// The disk: a tmpfs of its own holding the image, the loop device over it, ext2 mounted from
// it. Everything set up is taken down again, whatever failed in between.
class FailingDisk {
 public:
  FailingDisk() {
    backing_ = base_.path() / "backing";
    mount_point_ = base_.path() / "disk";
    fs::create_directories(backing_);
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", backing_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0700") !=
        0) {
      why_ = "cannot mount a tmpfs";
      return;
    }
    backing_mounted_ = true;
    const std::string image = (backing_ / "disk.img").string();
    std::error_code ec;
    if (!std::ofstream(image) || (fs::resize_file(image, 96u << 20, ec), ec) ||
        !run({"mkfs.ext2", "-q", "-F", "-b", "4096", image})) {
      why_ = "cannot make an ext2 image (mkfs.ext2)";
      return;
    }
    std::string device;
    if (!run({"losetup", "--find", "--show", image}, &device)) {
      why_ = "no loop device to attach (losetup)";
      return;
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    device_ = device;
    if (!mount_disk()) {
      why_ = "cannot mount ext2 from " + device_;
      return;
    }
  }
  ~FailingDisk() {
    if (disk_mounted_) run({"umount", mount_point_.string()});
    if (!device_.empty()) run({"losetup", "-d", device_});
    if (backing_mounted_) ::umount2(backing_.c_str(), MNT_DETACH);
  }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  const std::string& unusable() const { return why_; }
  const fs::path& path() const { return mount_point_; }

  // Fills the tmpfs under the image until only `room` bytes are left for its blocks. The disk
  // is mounted with discard, so the blocks of deleted files hold no room there.
  void leave_room(std::uint64_t room) {
    ::sync();
    struct statvfs st {};
    ASSERT_EQ(::statvfs(backing_.c_str(), &st), 0);
    const std::uint64_t free = std::uint64_t(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, room);
    std::ofstream out(backing_ / "filler", std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (std::uint64_t left = free - room; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ASSERT_TRUE(out.flush());
  }
  void free_room() { fs::remove(backing_ / "filler"); }

  // Unmounts and mounts again: what is read afterwards comes from the disk, not the cache.
  bool remount() {
    disk_mounted_ = !run({"umount", mount_point_.string()});
    return !disk_mounted_ && mount_disk();
  }

 private:
  bool mount_disk() {
    disk_mounted_ = run(
        {"mount", "-t", "ext2", "-o", "errors=continue,discard", device_, mount_point_.string()});
    return disk_mounted_;
  }

  TempDir base_;
  fs::path backing_, mount_point_;
  std::string device_, why_;
  bool backing_mounted_ = false, disk_mounted_ = false;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends `content` as a session does: an offer, the chunks (from a resumed part's end when it
// holds the content's own start, else from nothing), reading no more while the write queue is
// full, and the end. `midway` runs once `at` bytes are written. The receiver's decision.
ReceiveDecision send_file(IncomingFiles& rx, std::uint32_t id, const std::string& content,
                          qfh::transport::Id16 key, std::uint64_t at = 0,
                          const std::function<void()>& midway = {}) {
  const FileOffer offer{id, "big.bin", content.size(), {}, key};
  auto answer = accept_incoming_file(rx, offer, Clock::now());
  auto* accepted = std::get_if<ReceiveDecision::Accepted>(&answer.value);
  if (accepted == nullptr) return answer;
  std::uint64_t sent = accepted->offset;
  if (sent > 0 && accepted->held_digest != sha(std::string_view(content).substr(0, sent))) {
    cancel_incoming(rx, id);  // the held part differs: offered again from nothing
    answer = accept_incoming_file(rx, offer, Clock::now());
    if (!std::holds_alternative<ReceiveDecision::Accepted>(answer.value)) return answer;
    sent = 0;
  }
  for (std::uint16_t index = 0; sent < content.size(); ++index) {
    const std::size_t n = std::min<std::size_t>(content.size() - sent, kChunkMaxData);
    Chunk c{ChunkKind::FileData, id, index, sent + n == content.size(),
            qfh::base::Bytes(content.begin() + sent, content.begin() + sent + n)};
    receive_chunk(rx, std::move(c), Clock::now());
    EXPECT_TRUE(rx.wait_for_write_room(30s));
    sent += n;
    if (midway && sent >= at && sent - n < at) midway();
  }
  return *finish_incoming(rx, id, sha(content));
}

std::string file_sha(const fs::path& p) { return qfh::files::sha256_hex(sha(read_text(p))); }

}  // namespace

TEST(FailingDisk, ALostWriteBackIsNeverStoredAndARetryOnceThereIsRoomIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  FailingDisk disk;
  if (!disk.unusable().empty()) GTEST_SKIP() << disk.unusable();
  const std::string content = pattern(24u << 20, 1);
  // The queue holds one chunk, so what is sent is written (and waited for) right behind it.
  IncomingLimits limits;
  limits.write_queue_bytes = kChunkMaxData;
  IncomingFiles rx(disk.path(), kIdentity, kMaxFileSize, Clock::now(), limits);
  // 4 MiB of real room at first, so the early write-back fails; all the room the file needs
  // once 17 MiB are written, after the first write-behind window was waited for: the later
  // write-backs and the final sync then succeed, and only the failed wait tells of the loss.
  auto lose_the_start = [&](std::uint32_t id, qfh::transport::Id16 key) {
    disk.leave_room(4u << 20);
    return send_file(rx, id, content, key, 17u << 20, [&] { disk.free_room(); });
  };
  const std::string expected = "the disk reported an error while writing big.bin: ";
  for (std::uint32_t run = 1; run <= 7; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto d = lose_the_start(run, {});
    auto* failed = std::get_if<ReceiveDecision::NotStored>(&d.value);
    ASSERT_NE(failed, nullptr) << "a file the disk lost was reported stored";
    EXPECT_EQ(failed->reason.substr(0, expected.size()), expected) << failed->reason;
    EXPECT_FALSE(fs::exists(disk.path() / "big.bin"));
  }
  // A resumable transfer fails the same way and keeps no more of its part than the disk has.
  const qfh::transport::Id16 key{7, 7, 7};
  auto kept = lose_the_start(8, key);
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::NotStored>(kept.value));
  EXPECT_FALSE(fs::exists(disk.path() / "big.bin"));

  auto stored = send_file(rx, 9, content, key);
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Stored>(stored.value))
      << std::get<ReceiveDecision::NotStored>(stored.value).reason;
  ASSERT_TRUE(disk.remount());
  EXPECT_EQ(file_sha(disk.path() / "big.bin"), qfh::files::sha256_hex(sha(content)));
}

namespace {

// A tmpfs of `bytes` mounted for the test's life: a file system that fills up.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return dir_.path(); }
  std::uint64_t used() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return ~0ull;
    return std::uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// The stored amount the text names, or none when the text is not the full disk's.
std::optional<std::uint64_t> stored_amount(const std::string& reason) {
  const std::string head = "the disk filled up while writing big.bin (";
  const std::string tail = " bytes were stored); what arrived was deleted to give the space back";
  if (!reason.starts_with(head) || !reason.ends_with(tail)) return std::nullopt;
  return std::stoull(reason.substr(head.size(), reason.size() - head.size() - tail.size()));
}

}  // namespace

TEST(FullDisk, NothingIsKeptAndTheTextSaysHowMuchWasStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  constexpr std::uint64_t kRoom = 8u << 20;
  const std::string content = pattern(20u << 20, 3);
  struct Case {
    const char* name;
    qfh::transport::Id16 key;  // all zero: an offer that cannot be resumed
    std::size_t queue;         // the write queue: chunks written on the writer or one by one
  };
  const Case cases[] = {
      {"resumable", {9, 9, 9}, 8u << 20},
      {"not resumable", {}, 8u << 20},
      {"resumable, written chunk by chunk", {5, 5}, kChunkMaxData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(kRoom);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    IncomingLimits limits;
    limits.write_queue_bytes = c.queue;
    IncomingFiles rx(disk.path(), kIdentity, kMaxFileSize, Clock::now(), limits);
    auto d = send_file(rx, 1, content, c.key);
    auto* failed = std::get_if<ReceiveDecision::NotStored>(&d.value);
    ASSERT_NE(failed, nullptr) << "a file larger than the disk was stored";
    auto stored = stored_amount(failed->reason);
    ASSERT_TRUE(stored) << failed->reason;
    EXPECT_GT(*stored, kRoom / 2);
    EXPECT_LE(*stored, kRoom);
    // The space is given back at once: no part, no file, the disk as empty as before (the
    // part goes on the thread that closes it).
    for (int i = 0; i < 500 && !fs::is_empty(disk.path()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(disk.path()));
    EXPECT_LT(disk.used(), 1u << 20);
    // And a file that fits is stored whole.
    const std::string small = pattern(1u << 20, 4);
    auto small_done = send_file(rx, 2, small, c.key);
    EXPECT_TRUE(std::holds_alternative<ReceiveDecision::Stored>(small_done.value));
  }
}
