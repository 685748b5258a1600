// What the host session adds on top of the receiver and the sender: taking a transfer out at
// the end of a session, cleaning peer texts, and refusing a link as the file to send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "eventually.hpp"
#include "qfh/base/sha256.hpp"
#include "ws_echo_server.hpp"

namespace fs = std::filesystem;
using namespace qfh::files;
using qfh::testing::TempDir;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::msg::FileOffer;
using namespace std::chrono_literals;

namespace {

const std::string kIdentity = "00112233445566778899aabbccddeeff";
const Clock::time_point t0{};

FileOffer offer(std::uint32_t id, std::string name, std::uint64_t size, bool resumable,
                std::vector<std::string> folders = {}) {
  Id16 key{};
  if (resumable) key.fill(0x33);
  return FileOffer{id, std::move(name), size, std::move(folders), key};
}

Chunk chunk(std::uint32_t id, std::uint16_t index, std::string_view data, bool last) {
  return Chunk{ChunkKind::FileData, id, index, last, qfh::base::Bytes(data.begin(), data.end())};
}

// A disk that takes nothing: the receiver's writer waits at the gate until it opens.
struct HeldDisk {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool open = false;
  ~HeldDisk() { release(); }
  void release() {
    if (!std::exchange(open, true)) gate.set_value();
  }
  IncomingLimits limits() const {
    IncomingLimits l;
    l.before_write = [opened = opened] { opened.wait(); };
    return l;
  }
};

Digest32 sha(std::string_view s) {
  qfh::base::Sha256 h;
  h.update(s);
  return h.digest();
}

}  // namespace

// The disk stalls at the file's end: its finishing waits on a thread of its own, the session's
// calls return at once, and a transfer let go meanwhile leaves nothing stored.
TEST(FinishingIncoming, ADiskStalledAtTheEndHoldsNoCallerAndWhatIsLetGoIsNeverStored) {
  enum class Then { DiskAnswers, SessionEnds, SenderCancels, ReceiverDropped };
  struct Case {
    const char* name;
    Then then;
    bool resumable;
  };
  const Case cases[] = {
      {"the disk answers", Then::DiskAnswers, false},
      {"the session ends", Then::SessionEnds, false},
      {"the session ends, resumable", Then::SessionEnds, true},
      {"the sender cancels", Then::SenderCancels, false},
      {"the receiver is dropped, resumable", Then::ReceiverDropped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeldDisk disk;
    std::optional<IncomingFiles> r(
        IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0, disk.limits()));
    ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
        accept_incoming_file(*r, offer(5, "end.bin", 6, c.resumable), t0).value));
    const fs::path part = *r->active_part_path();
    receive_chunk(*r, chunk(5, 0, "abc", false), t0);
    receive_chunk(*r, chunk(5, 1, "def", true), t0);
    std::atomic<int> ready{0};
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_finishing_incoming(*r, 5, sha("abcdef"), [&] { ++ready; }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the end waited for the disk";
    EXPECT_EQ(r->state(), IncomingFiles::State::Finishing);
    EXPECT_EQ(r->transfer_id(), 5u);
    EXPECT_FALSE(start_finishing_incoming(*r, 5, sha("abcdef")));  // one end per transfer
    EXPECT_EQ(take_finished_incoming(*r), std::nullopt);
    auto next = accept_incoming_file(*r, offer(6, "next.bin", 1, false), t0);
    ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Refused>(next.value));
    EXPECT_EQ(std::get<ReceiveDecision::Refused>(next.value).reason,
              "another transfer is in progress");
    EXPECT_EQ(expire_idle_incoming(*r, t0 + 1h), std::nullopt);  // finishing is not idle

    if (c.then == Then::DiskAnswers) {
      disk.release();
      ASSERT_TRUE(qfh::testing::eventually([&] { return ready.load() == 1; }, 10s, 1ms));
      ASSERT_TRUE(r->finish_ready());
      auto d = take_finished_incoming(*r);
      ASSERT_TRUE(d.has_value());
      auto* stored = std::get_if<ReceiveDecision::Stored>(&d->value);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->display_name, "end.bin");
      EXPECT_EQ(r->state(), IncomingFiles::State::Idle);
      EXPECT_TRUE(fs::exists(dir.path() / "end.bin"));
      continue;
    }
    if (c.then == Then::SessionEnds) {
      auto held = end_incoming(*r);
      ASSERT_TRUE(std::holds_alternative<std::string>(held));
      EXPECT_EQ(std::get<std::string>(held), "end.bin");
    } else if (c.then == Then::SenderCancels) {
      EXPECT_EQ(cancel_incoming(*r, 5), "end.bin");
    } else {
      r.reset();
    }
    if (r) {
      EXPECT_EQ(r->state(), IncomingFiles::State::Idle);
    }
    disk.release();
    // Once the disk answers, the part is kept whole for a retry, which continues it at its
    // end, or deleted; nothing takes the file's name.
    if (c.resumable) {
      auto again = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
      auto resumed = accept_incoming_file(again, offer(7, "end.bin", 6, true), t0);
      ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(resumed.value));
      EXPECT_EQ(std::get<ReceiveDecision::Accepted>(resumed.value).offset, 6u);
    } else {
      ASSERT_TRUE(qfh::testing::eventually([&] { return !fs::exists(part); }, 10s, 1ms));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "end.bin"));
    EXPECT_EQ(ready.load(), 0);
  }
}

TEST(TakeIncomingTransfer, ActiveFailedAndIdle) {
  TempDir dir;
  auto r = IncomingFiles::create(dir.path(), kIdentity, kMaxFileSize, t0);
  EXPECT_EQ(take_incoming_transfer(r), std::nullopt);  // idle: nothing to take

  // A resumable transfer keeps its part for a later offer.
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
      accept_incoming_file(r, offer(1, "big.iso", 10, true, {"isos"}), t0).value));
  receive_chunk(r, chunk(1, 0, "abcd", false), t0);
  const fs::path kept = *r.active_part_path();
  EXPECT_EQ(take_incoming_transfer(r), "isos/big.iso");
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));  // kept on a thread of its own
  EXPECT_EQ(fs::file_size(kept), 4u);

  // One that cannot be resumed loses its part.
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
      accept_incoming_file(r, offer(2, "once.bin", 10, false), t0).value));
  const fs::path part = *r.active_part_path();
  EXPECT_EQ(take_incoming_transfer(r), "once.bin");
  ASSERT_TRUE(wait_for_file_threads(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(part));

  // A failed transfer waiting for its FileEnd is taken by the name it keeps.
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
      accept_incoming_file(r, offer(3, "bad.txt", 2, false), t0).value));
  receive_chunk(r, chunk(3, 5, "xx", true), t0);  // out of order
  ASSERT_EQ(r.state(), IncomingFiles::State::Failed);
  EXPECT_EQ(take_incoming_transfer(r), "bad.txt");
  EXPECT_EQ(r.state(), IncomingFiles::State::Idle);
  EXPECT_EQ(finish_incoming(r, 3, Digest32{}), std::nullopt);  // nothing left to report
}

TEST(CleanPeerText, DropsControlDirectionAndMalformedBytesAndBoundsTheLength) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text", 1024, "plain text"},
      {"tab\there\nline\r", 1024, "tabhereline"},
      {"a\x7f"
       "b\xC2\x85"
       "c\xC2\x9F"
       "d",
       1024, "abcd"},                                    // DEL and C1 controls
      {"evil\xE2\x80\xAEtxt.exe", 1024, "eviltxt.exe"},  // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9y\xE2\x80\x8Bz\xEF\xBB\xBF", 1024, "xyz"},  // isolates, ZWSP, BOM
      {"bad\xFF\xC0\xAFutf8\xED\xA0\x80", 1024, "badutf8"},  // stray, overlong, surrogate
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},   // characters, not bytes
      {std::string(5, '\t') + "abc", 2, "ab"},               // dropped ones do not count
      {"", 1024, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_text(c.text, c.max), c.expected) << c.text;
  EXPECT_EQ(clean_peer_text(std::string(300000, 'x')), std::string(kPeerTextMaxChars, 'x'));
  // The offer's display name is the same rule with 128 characters.
  EXPECT_EQ(offered_display_name({"d\tir"}, std::string(300, 'n')), "dir/" + std::string(124, 'n'));
}

TEST(PrepareOutgoingFileNoLink, RefusesALinkAsTheFileOnly) {
  TempDir dir;
  const fs::path target = dir.write("real.txt", "content");
  fs::create_directory(dir.path() / "sub");
  dir.write("sub/f.txt", "x");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "linked");
  fs::create_symlink(target, dir.path() / "link.txt");

  auto refused = prepare_outgoing_file_no_link(dir.path() / "link.txt", {}, kMaxFileSize, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "not a regular file");
  // The plain variant follows it; a link above the last component is not this rule's concern.
  EXPECT_TRUE(prepare_outgoing_file(dir.path() / "link.txt", {}, kMaxFileSize, 1));
  auto file = prepare_outgoing_file_no_link(target, {}, kMaxFileSize, 2);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 7u);
  EXPECT_TRUE(prepare_outgoing_file_no_link(dir.path() / "linked" / "f.txt", {}, kMaxFileSize, 3));
  EXPECT_EQ(
      prepare_outgoing_file_no_link(dir.path() / "gone", {}, kMaxFileSize, 4).error().display(),
      "io error: No such file or directory");
}
