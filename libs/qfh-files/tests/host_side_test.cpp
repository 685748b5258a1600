// What the host session adds on top of the receiver and the sender: taking a transfer out at
// the end of a session, cleaning peer texts, and refusing a link as the file to send.
#include <gtest/gtest.h>
#include <unistd.h>

#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "ws_echo_server.hpp"

namespace fs = std::filesystem;
using namespace qfh::files;
using qfh::testing::TempDir;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::msg::FileOffer;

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

}  // namespace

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
  EXPECT_EQ(fs::file_size(kept), 4u);

  // One that cannot be resumed loses its part.
  ASSERT_TRUE(std::holds_alternative<ReceiveDecision::Accepted>(
      accept_incoming_file(r, offer(2, "once.bin", 10, false), t0).value));
  const fs::path part = *r.active_part_path();
  EXPECT_EQ(take_incoming_transfer(r), "once.bin");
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
