#include "qfh/files/outgoing.hpp"

#include "qfh/base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "eventually.hpp"
#include "file_size_limit.hpp"
#include "transfer_fixture.hpp"

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// An upload link whose host is a real receiver in a temporary folder.
struct ReceiverLink : UploadLink {
  explicit ReceiverLink(IncomingFiles& r) : rx(&r) {}
  IncomingFiles* rx;
  std::vector<ChannelPayload> sent;
  std::map<std::uint32_t, ChannelMessage> replies;
  std::set<std::uint32_t> waiting;
  std::function<void(const ChannelPayload&)> on_send;
  std::optional<int> cut_after_chunks;     // sends fail from then on
  std::optional<int> cancel_after_chunks;  // the user cancels then
  int chunks = 0;
  bool silent = false;  // the host never replies
  // The end-to-end pacing, while the session lasts; the host answers its marks when told to.
  std::shared_ptr<UploadPacing> paced;
  bool answer_marks = false;
  std::atomic<bool> ended{false};  // the session is gone: no pacing, sends fail
  std::shared_ptr<UploadPacing> pacing() override { return ended ? nullptr : paced; }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> starts;
  std::vector<std::uint64_t> resumes, progress_seen;

  std::expected<void, std::string> expect_reply(std::uint32_t id) override {
    waiting.insert(id);
    return {};
  }
  void forget_reply(std::uint32_t id) override { waiting.erase(id); }
  bool cancelled() override { return cancel_after_chunks && chunks >= *cancel_after_chunks; }
  void started(std::uint32_t id, std::uint64_t size) override { starts.emplace_back(id, size); }
  void resumed(std::uint64_t offset) override { resumes.push_back(offset); }
  void progress(std::uint64_t done) override { progress_seen.push_back(done); }

  Task<std::expected<void, std::string>> send(ChannelPayload item) override {
    if (ended) co_return std::unexpected(std::string("the session has ended"));
    if (on_send) on_send(item);
    if (const auto* c = std::get_if<Chunk>(&item.value)) {
      if (cut_after_chunks && chunks >= *cut_after_chunks)
        co_return std::unexpected(std::string("the session has ended"));
      receive_chunk(*rx, *c, Clock::now());
      // As a session does: nothing more is read while the write queue is full.
      EXPECT_TRUE(rx->wait_for_write_room(30s));
      ++chunks;
    } else {
      const auto& m = std::get<ChannelMessage>(item.value).value;
      if (const auto* o = std::get_if<msg::FileOffer>(&m)) {
        replies[o->id] = transfer_reply_message(accept_incoming_file(*rx, *o, Clock::now()));
      } else if (const auto* oi = std::get_if<msg::FileOfferInto>(&m)) {
        msg::FileOffer o{oi->id, oi->name, oi->size, oi->folders, oi->key};
        replies[o.id] = transfer_reply_message(accept_incoming_file(*rx, o, Clock::now()));
      } else if (const auto* e = std::get_if<msg::FileEnd>(&m)) {
        if (auto d = finish_incoming(*rx, e->id, e->digest))
          replies[e->id] = transfer_reply_message(*d);
      } else if (const auto* x = std::get_if<msg::FileCancel>(&m)) {
        cancel_incoming(*rx, x->id);
      } else if (const auto* ping = std::get_if<msg::Ping>(&m); ping && answer_marks) {
        EXPECT_TRUE(paced->answered(ping->sequence, Clock::now()));
      }
    }
    sent.push_back(std::move(item));
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<ChannelMessage, std::string>> reply(std::uint32_t id,
                                                         std::chrono::milliseconds) override {
    EXPECT_TRUE(waiting.count(id)) << "reply awaited without a registered waiter";
    auto it = replies.find(id);
    if (silent || it == replies.end())
      co_return std::unexpected(std::string("the host did not respond in time"));
    ChannelMessage m = std::move(it->second);
    replies.erase(it);
    co_return m;
  }

  std::vector<Chunk> sent_chunks() const {
    std::vector<Chunk> out;
    for (const auto& p : sent)
      if (const auto* c = std::get_if<Chunk>(&p.value)) out.push_back(*c);
    return out;
  }
  template <class M>
  int count() const {
    int n = 0;
    for (const auto& p : sent)
      if (const auto* m = std::get_if<ChannelMessage>(&p.value);
          m && std::holds_alternative<M>(m->value))
        ++n;
    return n;
  }
};

// A plain function between the test and the coroutine, so no braced temporary is handed
// straight to a coroutine call (g++ 12 may destroy such a temporary twice).
std::expected<UploadDone, std::string> upload(Runtime& rt, UploadLink& link, UploadRequest req) {
  return run_task(rt, send_upload(link, std::move(req), rt.blocking_pool()));
}

struct Fixture {
  Runtime rt{1, 2};
  TempDir local, remote;
  IncomingFiles rx{remote.path(), kIdentity, kMaxFileSize, Clock::now()};
};

}  // namespace

TEST(SendUpload, ChunkingBySize) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {0, {0}}, {1, {1}}, {60000, {60000}}, {60001, {60000, 1}}, {180005, {60000, 60000, 60000, 5}},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string content = pattern(c.size);
    const fs::path path = f.local.write("data.bin", content);
    ReceiverLink link(f.rx);
    auto r = upload(f.rt, link, UploadRequest{path, {"d"}, std::nullopt, false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->detail, "d/data.bin");
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->digest, sha(content));
    EXPECT_EQ(read_text(f.remote.path() / "d/data.bin"), content);
    auto chunks = link.sent_chunks();
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].data.size(), c.chunks[i]);
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].last, i + 1 == chunks.size());
    }
    ASSERT_EQ(link.starts.size(), 1u);
    EXPECT_EQ(link.starts[0].second, c.size);
    EXPECT_EQ(link.resumes, std::vector<std::uint64_t>{0});
    EXPECT_EQ(link.progress_seen.back(), c.size);
    EXPECT_TRUE(link.waiting.empty());
  }
}

// A slow path takes file data in pieces of about 20 ms of it once its rate is known, numbered
// in order and stored whole; a fast one keeps whole chunks (above).
TEST(SendUpload, ASlowPathTakesFileDataInShortPieces) {
  Fixture f;
  const std::string content = pattern(900000);
  const fs::path path = f.local.write("slow.bin", content);
  ReceiverLink link(f.rx);
  // 1.5 MB/s: a whole chunk holds the path 40 ms, 20 ms of it is at most 30000 bytes.
  constexpr std::size_t kRate = 1'500'000;
  link.on_send = [](const ChannelPayload& p) {
    if (const auto* c = std::get_if<Chunk>(&p.value))
      std::this_thread::sleep_for(std::chrono::microseconds(c->data.size() * 1'000'000 / kRate));
  };
  auto r = upload(f.rt, link, UploadRequest{path, {}, std::nullopt, false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(f.remote.path() / "slow.bin"), content);
  const auto chunks = link.sent_chunks();
  ASSERT_GT(chunks.size(), 16u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].index, i);
    EXPECT_EQ(chunks[i].last, i + 1 == chunks.size());
    total += chunks[i].data.size();
  }
  EXPECT_EQ(total, content.size());
  EXPECT_EQ(chunks.front().data.size(), qfh::transport::kChunkMaxData);
  // Past the first measured window every piece but the file's rest is short, and a chunk is
  // cut in equal pieces, so none is a sliver.
  for (std::size_t i = chunks.size() / 2; i + 1 < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].data.size(), 30000u) << i;
    EXPECT_GE(chunks[i].data.size(), 2048u) << i;
  }
}

// An upload paced end to end: with a host that answers, a mark goes ahead of the file data
// and after its pieces, and the file arrives whole; with one that never answers, the session's
// end ends the wait for answers at once, not after the silence limit.
TEST(SendUpload, APacedUploadSendsMarksAndEndsWithItsSession) {
  Fixture f;
  const std::string content = pattern(600000);
  const fs::path path = f.local.write("paced.bin", content);
  {
    ReceiverLink link(f.rx);
    link.paced = std::make_shared<UploadPacing>(f.rt.executor());
    link.answer_marks = true;
    auto r = upload(f.rt, link, UploadRequest{path, {}, std::nullopt, false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(f.remote.path() / "paced.bin"), content);
    const auto first_chunk = std::find_if(link.sent.begin(), link.sent.end(), [](auto& p) {
      return std::holds_alternative<Chunk>(p.value);
    });
    const auto first_mark = std::find_if(link.sent.begin(), link.sent.end(), [](auto& p) {
      const auto* m = std::get_if<ChannelMessage>(&p.value);
      return m && std::holds_alternative<msg::Ping>(m->value);
    });
    EXPECT_LT(first_mark, first_chunk);
    EXPECT_GE(link.count<msg::Ping>(), 3);
    EXPECT_EQ(link.paced->on_the_way(), 0u);
  }
  {
    ReceiverLink link(f.rx);
    link.paced = std::make_shared<UploadPacing>(f.rt.executor());
    std::thread session_end([&] {
      std::this_thread::sleep_for(300ms);
      link.ended = true;
    });
    const auto start = Clock::now();
    auto r = upload(f.rt, link, UploadRequest{path, {"again"}, std::nullopt, false});
    session_end.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the session has ended");
    EXPECT_LT(Clock::now() - start, UploadPacing::kSilenceLimit);
    EXPECT_LT(link.sent_chunks().size(), 10u) << "held back by the first bound";
  }
}

TEST(SendUpload, ResumesAfterACutAndRetriesOnceWhenThePartDiffers) {
  Fixture f;
  const std::string content = pattern(150000);
  const fs::path path = f.local.write("big.bin", content);
  {
    ReceiverLink cut(f.rx);
    cut.cut_after_chunks = 1;
    auto r = upload(f.rt, cut, UploadRequest{path, {}, std::nullopt, false});
    EXPECT_EQ(r.error(), "the session has ended");
    EXPECT_TRUE(cut.waiting.empty());
  }
  // A new session. A busy disk may take seconds to close the cut part; the resume waits for it.
  IncomingLimits limits;
  limits.closing_wait = std::chrono::seconds(30);
  f.rx = IncomingFiles(f.remote.path(), kIdentity, kMaxFileSize, Clock::now(), limits);
  ReceiverLink link(f.rx);
  auto r = upload(f.rt, link, UploadRequest{path, {}, std::nullopt, false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(link.resumes, std::vector<std::uint64_t>{60000});
  auto chunks = link.sent_chunks();
  ASSERT_EQ(chunks.size(), 2u);  // only the rest, indexed from 0 again
  EXPECT_EQ(chunks[0].index, 0);
  EXPECT_EQ(chunks[1].data.size(), 30000u);
  EXPECT_EQ(r->digest, sha(content));
  EXPECT_EQ(read_text(f.remote.path() / "big.bin"), content);

  // A kept part of the same key that is not the file's prefix: cancel, then offer afresh.
  const fs::path path2 = f.local.write("other.bin", content);
  {
    ReceiverLink cut(f.rx);
    cut.cut_after_chunks = 1;
    upload(f.rt, cut, UploadRequest{path2, {}, std::nullopt, false});
  }
  f.rx = IncomingFiles(f.remote.path(), kIdentity, kMaxFileSize, Clock::now());
  for (const auto& e : fs::directory_iterator(f.remote.path()))
    if (e.path().filename().string().starts_with(".qfh-resume-")) {
      std::fstream part(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      part.seekp(100);
      part.put('\x01');  // one byte of the held part goes bad
    }
  ReceiverLink again(f.rx);
  auto r2 = upload(f.rt, again, UploadRequest{path2, {}, std::nullopt, false});
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(again.count<msg::FileOffer>(), 2);
  EXPECT_EQ(again.count<msg::FileCancel>(), 1);
  ASSERT_EQ(again.starts.size(), 2u);
  EXPECT_NE(again.starts[0].first, again.starts[1].first);  // a new id for the new offer
  EXPECT_EQ(again.resumes, std::vector<std::uint64_t>{0});
  EXPECT_EQ(read_text(f.remote.path() / "other.bin"), content);
}

// A host that answers every offer with a message of its choosing.
struct AnsweringLink : ReceiverLink {
  AnsweringLink(IncomingFiles& r, std::function<ChannelMessage(std::uint32_t)> a)
      : ReceiverLink(r), answer(std::move(a)) {}
  std::function<ChannelMessage(std::uint32_t)> answer;
  Task<std::expected<void, std::string>> send(ChannelPayload item) override {
    if (const auto* m = std::get_if<ChannelMessage>(&item.value))
      if (const auto* o = std::get_if<msg::FileOffer>(&m->value)) replies[o->id] = answer(o->id);
    sent.push_back(std::move(item));
    co_return std::expected<void, std::string>{};
  }
};

// Flips one byte of every chunk on its way to the host.
struct TamperLink : ReceiverLink {
  using ReceiverLink::ReceiverLink;
  Task<std::expected<void, std::string>> send(ChannelPayload item) override {
    if (auto* c = std::get_if<Chunk>(&item.value); c && !c->data.empty()) c->data[0] ^= 1;
    co_return co_await ReceiverLink::send(std::move(item));
  }
};

TEST(SendUpload, FailuresAndTheirTexts) {
  Fixture f;
  const fs::path good = f.local.write("f.txt", "hello world");
  fs::create_directory(f.local.path() / "folder");
  ASSERT_EQ(::mkfifo((f.local.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {f.local.path() / "missing", "io error: No such file or directory"},
      {f.local.path() / "folder", "not a regular file"},
      {f.local.path() / "pipe", "not a regular file"},  // and the open does not hang
      {f.local.write("con.txt", "x"), "the host refused it: unusable or unsafe file name"},
  };
  for (const auto& c : cases) {
    ReceiverLink link(f.rx);
    auto r = upload(f.rt, link, UploadRequest{c.path, {}, std::nullopt, false});
    EXPECT_EQ(r.error(), c.error) << c.path;
    EXPECT_TRUE(link.waiting.empty());
  }

  {  // the user cancels after the first chunk
    const fs::path big = f.local.write("big", pattern(130000));
    ReceiverLink link(f.rx);
    link.cancel_after_chunks = 1;
    auto r = upload(f.rt, link, UploadRequest{big, {}, std::nullopt, false});
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(link.count<msg::FileCancel>(), 1);
    EXPECT_EQ(f.rx.state(), IncomingFiles::State::Idle);
    EXPECT_FALSE(fs::exists(f.remote.path() / "big"));
  }
  {  // the file shrinks after it was offered
    const fs::path shrink = f.local.write("shrink", pattern(130000));
    ReceiverLink link(f.rx);
    link.on_send = [&](const ChannelPayload& p) {
      if (std::holds_alternative<ChannelMessage>(p.value)) fs::resize_file(shrink, 70000);
    };
    auto r = upload(f.rt, link, UploadRequest{shrink, {}, std::nullopt, false});
    EXPECT_EQ(r.error(), "reading the file failed: the file changed while it was being sent");
    EXPECT_EQ(link.count<msg::FileCancel>(), 1);
    EXPECT_EQ(link.count<msg::FileEnd>(), 0);
  }
  {  // the host claims a part twice: two offers, then the error
    AnsweringLink link(f.rx, [](std::uint32_t id) {
      return msg::FileAnswer{id, true, "", 3, Digest32{}};
    });
    auto r = upload(f.rt, link, UploadRequest{good, {}, std::nullopt, false});
    EXPECT_EQ(r.error(), "the file changed while it was being sent");
    EXPECT_EQ(link.count<msg::FileOffer>(), 2);
    EXPECT_EQ(link.count<msg::FileCancel>(), 2);
  }
  {  // a reply of the wrong kind, a host that never answers, a host that cannot store it
    AnsweringLink wrong(f.rx, [](std::uint32_t id) { return msg::FileResult{id, true, "?"}; });
    auto r1 = upload(f.rt, wrong, UploadRequest{good, {}, std::nullopt, false});
    EXPECT_EQ(r1.error(), "unexpected reply from the host");
    ReceiverLink quiet(f.rx);
    quiet.silent = true;
    auto r2 = upload(f.rt, quiet, UploadRequest{good, {}, std::nullopt, false});
    EXPECT_EQ(r2.error(), "the host did not respond in time");
    EXPECT_TRUE(quiet.waiting.empty());
    cancel_incoming(
        f.rx, std::get<msg::FileOffer>(std::get<ChannelMessage>(quiet.sent[0].value).value).id);
    TamperLink tamper(f.rx);
    auto r3 = upload(f.rt, tamper, UploadRequest{good, {}, std::nullopt, false});
    EXPECT_EQ(r3.error(), "the host could not store it: content hash did not match");
    AnsweringLink refuse(f.rx, [](std::uint32_t id) {
      return msg::FileAnswer{id, false, "no room", 0, {}};
    });
    auto r4 = upload(f.rt, refuse, UploadRequest{good, {}, std::nullopt, false});
    EXPECT_EQ(r4.error(), "the host refused it: no room");
  }
}

TEST(SendUpload, OffersIntoATargetOnlyWhenTheHostTakesIt) {
  Fixture f;
  const fs::path path = f.local.write("t.txt", "t");
  for (bool ready : {false, true}) {
    ReceiverLink link(f.rx);
    auto r =
        upload(f.rt, link, UploadRequest{path, {}, std::vector<std::string>{"share", "in"}, ready});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(link.count<msg::FileOfferInto>(), ready ? 1 : 0);
    EXPECT_EQ(link.count<msg::FileOffer>(), ready ? 0 : 1);
    if (ready) {
      const auto& m = std::get<ChannelMessage>(link.sent.front().value);
      EXPECT_EQ(std::get<msg::FileOfferInto>(m.value).into,
                (std::vector<std::string>{"share", "in"}));
    }
  }
}

TEST(OutgoingFile, KeyIndexWrapAndEnd) {
  TempDir dir;
  const fs::path path = dir.write("k", "abc");
  auto a = prepare_outgoing_file(path, {"x"}, kMaxFileSize);
  ASSERT_TRUE(a);
  auto same = prepare_outgoing_file(path, {"x"}, kMaxFileSize);
  auto other_folder = prepare_outgoing_file(path, {"y"}, kMaxFileSize);
  EXPECT_EQ(a->key, same->key);
  EXPECT_NE(a->key, other_folder->key);
  EXPECT_NE(a->key, Id16{});
  EXPECT_EQ(file_key(path, 3, 5, {}), file_key(path, 3, 5, {}));
  EXPECT_NE(file_key(path, 3, 5, {}), file_key(path, 3, 6, {}));
  EXPECT_NE(file_key(path, 3, 5, {}), file_key(path, 4, 5, {}));
  EXPECT_EQ(prepare_outgoing_file(path, {}, 2).error().display(),
            "file exceeds maximum size: 3 > 2");
  EXPECT_EQ(prepare_outgoing_file(dir.path() / "", {}, 10).error().display(),
            "unusable or unsafe file name");

  auto off = file_offer_message(*a);
  EXPECT_EQ(off.name, "k");
  EXPECT_EQ(off.size, 3u);
  EXPECT_EQ(off.folders, std::vector<std::string>{"x"});
  EXPECT_EQ(file_end_message(*a).error().display(), "protocol violation during transfer");
  a->chunk_index = 65535;
  auto c = next_file_chunk(*a);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->index, 65535);
  EXPECT_TRUE((*c)->last);
  EXPECT_FALSE(*next_file_chunk(*a));
  auto end = file_end_message(*a);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message.digest, sha("abc"));
  EXPECT_EQ(end->message.id, a->id);

  // The held part is checked against the file's own prefix.
  auto b = prepare_outgoing_file(path, {}, kMaxFileSize);
  EXPECT_FALSE(*check_held_part(*b, 4, sha("abcd")));  // longer than the file
  auto d = prepare_outgoing_file(path, {}, kMaxFileSize);
  EXPECT_FALSE(*check_held_part(*d, 2, sha("xx")));
  auto e = prepare_outgoing_file(path, {}, kMaxFileSize);
  EXPECT_TRUE(*check_held_part(*e, 2, sha("ab")));
  EXPECT_EQ(e->sent, 2u);
  auto rest = next_file_chunk(*e);
  EXPECT_EQ(std::string((*rest)->data.begin(), (*rest)->data.end()), "c");
  EXPECT_EQ(file_end_message(*e)->digest, sha("abc"));
}

namespace {

// A receive folder where a write stops part-way through a file: on a file system of its own
// of `bytes` that fills up (`full`, when it can be mounted), or under a file-size limit of the
// same size.
class SmallDisk {
 public:
  SmallDisk(std::size_t bytes, bool full) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = full && ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                               options.c_str()) == 0;
    if (!mounted_) limit_.emplace(bytes);
  }
  bool mounted() const { return mounted_; }
  ~SmallDisk() {
    limit_.reset();
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return dir_.path(); }
  // More room, as when space is freed.
  void grow(std::size_t bytes) {
    if (!mounted_) {
      limit_.emplace(bytes);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                      options.c_str()),
              0);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::optional<qfh::testing::FileSizeLimit> limit_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(SendUpload, AFullDiskKeepsNothingAndAFileSizeLimitKeepsThePartForTheRetry) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full disk" : "a file-size limit");
    Runtime rt{1, 2};
    TempDir local;
    const std::string content = pattern(3u << 20);
    const fs::path big = local.write("big.bin", content);
    const fs::path small = local.write("small.txt", "kept");
    SmallDisk disk(1u << 20, full);
    if (full && !disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs that fills up";
    IncomingFiles rx(disk.path(), kIdentity, kMaxFileSize, Clock::now());
    {
      ReceiverLink link(rx);
      ASSERT_TRUE(upload(rt, link, UploadRequest{small, {}, std::nullopt, false}));
    }
    ReceiverLink link(rx);
    auto r = upload(rt, link, UploadRequest{big, {}, std::nullopt, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(rx.state(), IncomingFiles::State::Idle);
    EXPECT_EQ(read_text(disk.path() / "small.txt"), "kept");
    std::uint64_t kept = 0;
    if (full) {
      // The space goes back: no part, and the text says how much the disk took.
      const std::string head =
          "the host could not store it: the disk filled up while writing big.bin (";
      const std::string tail =
          " bytes were stored); what arrived was deleted to give the space back";
      ASSERT_TRUE(r.error().starts_with(head) && r.error().ends_with(tail)) << r.error();
      const auto stored =
          std::stoull(r.error().substr(head.size(), r.error().size() - head.size() - tail.size()));
      EXPECT_GT(stored, 0u);
      EXPECT_LE(stored, 1u << 20);
      for (int i = 0; i < 500 && names_in(disk.path()).size() > 1; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(names_in(disk.path()), std::set<std::string>{"small.txt"});
    } else {
      // Nothing of it is stored and the part stays.
      EXPECT_EQ(r.error(),
                "the host could not store it: the disk reported an error while writing "
                "big.bin: File too large");
      auto names = names_in(disk.path());
      ASSERT_EQ(names.size(), 2u);
      ASSERT_EQ(names.erase("small.txt"), 1u);
      const std::string part = *names.begin();
      EXPECT_TRUE(part.starts_with(".qfh-resume-")) << part;
      kept = fs::file_size(disk.path() / part);
      EXPECT_GT(kept, 0u);
    }
    // Once there is room the retry goes on from what was kept, and the file arrives whole.
    disk.grow(8u << 20);
    ReceiverLink retry(rx);
    auto again = upload(rt, retry, UploadRequest{big, {}, std::nullopt, false});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(retry.resumes, std::vector<std::uint64_t>{kept});
    EXPECT_EQ(again->digest, sha(content));
    EXPECT_EQ(read_text(disk.path() / "big.bin"), content);
    EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"big.bin", "small.txt"}));
  }
}

// A clock that ticks coarsely (a jiffy, or 2 s on FAT) leaves the times of a file changed twice
// within one tick as they were: here they are taken again after the rewrite, as such a clock
// would show them. What was sent must still be what the file holds.
TEST(ConfirmSentUnchanged, ASameSizeRewriteWithinOneTimestampTickIsSeen) {
  struct Case {
    std::string what;
    std::string written;  // over the first bytes, after the first chunk was read
    bool seen;
  };
  const std::vector<Case> cases = {
      {"untouched", "", false},
      {"the same bytes written again", "", false},
      {"other bytes of the same size", "XY", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string content = pattern(2 * qfh::transport::kChunkMaxData + 10);
    const fs::path path = dir.write("doc.bin", content);
    auto file = prepare_outgoing_file(path, {}, kMaxFileSize);
    ASSERT_TRUE(file);
    ASSERT_TRUE(next_file_chunk(*file));
    if (c.what != "untouched") {
      const std::string bytes = c.written.empty() ? content.substr(0, 2) : c.written;
      std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), 2);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      file->modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      file->changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    for (;;) {
      auto next = next_file_chunk(*file);
      ASSERT_TRUE(next) << next.error().display();
      if (!*next) break;
    }
    auto end = file_end_message(*file);
    ASSERT_TRUE(end);
    auto same = confirm_sent_unchanged(*file, end->digest);
    EXPECT_EQ(!same, c.seen);
    if (!same) {
      EXPECT_EQ(same.error().kind, TransferError::Kind::ChangedWhileSending);
    }
  }
}

// On a file system stamped by the kernel's clock (tmpfs here), any change made after the opening
// moves the times once they are older than one tick: then the times decide and the file is not
// read a second time. A same-size rewrite that the times hide, as above, shows which way it went.
TEST(ConfirmSentUnchanged, TimesOlderThanTheKernelClocksTickAreTrusted) {
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || static_cast<unsigned long>(shm.f_type) != TMPFS_MAGIC)
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  char folder[] = "/dev/shm/qfh-confirm-XXXXXX";
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no /dev/shm to write in here";
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{folder};
  struct Case {
    std::int64_t age_ns;  // of the file's times when it was opened
    bool read_again;
  };
  const std::vector<Case> cases = {{1'000'000, true}, {200'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ns);
    const std::string content = pattern(qfh::transport::kChunkMaxData + 10);
    const fs::path path = removed.path / "doc.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto file = prepare_outgoing_file(path, {}, kMaxFileSize);
    ASSERT_TRUE(file);
    for (;;) {
      auto next = next_file_chunk(*file);
      ASSERT_TRUE(next) << next.error().display();
      if (!*next) break;
    }
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).write("XY", 2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    file->modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    file->changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    file->opened_ns = std::max(file->modified_ns, file->changed_ns) + c.age_ns;
    auto end = file_end_message(*file);
    ASSERT_TRUE(end);
    EXPECT_EQ(!confirm_sent_unchanged(*file, end->digest), c.read_again);
  }
}

TEST(SendUpload, AFileChangedWhileItIsSentIsNeverStored) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten in place",
       [](const fs::path& p) {
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write("XY", 2);
       }},
      {"rewritten in place, its modification time put back",
       [](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         // The change time must be able to differ: wait for the clock the file system uses.
         timespec now{};
         do ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
         while (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec);
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write("XY", 2);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const fs::path path = f.local.write("doc.bin", pattern(2u << 20));
    ReceiverLink link(f.rx);
    bool changed = false;
    link.on_send = [&](const ChannelPayload&) {
      if (!std::exchange(changed, true)) c.change(path);  // once the file was offered
    };
    auto r = upload(f.rt, link, UploadRequest{path, {}, std::nullopt, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "reading the file failed: the file changed while it was being sent");
    EXPECT_EQ(link.count<msg::FileCancel>(), 1);
    EXPECT_EQ(link.count<msg::FileEnd>(), 0);
    EXPECT_EQ(f.rx.state(), IncomingFiles::State::Idle);
    ASSERT_TRUE(wait_for_file_threads(10s));  // the cancelled part is deleted on a thread
    EXPECT_TRUE(fs::is_empty(f.remote.path()));
  }
}

TEST(SendUpload, ASlowDiskHoldsTheSenderBackAndTheFileArrivesWhole) {
  Runtime rt{1, 2};
  TempDir local, remote;
  const std::string content = pattern(4u << 20);
  const fs::path path = local.write("slow.bin", content);
  constexpr std::size_t kRoom = 256u << 10;
  IncomingLimits limits;
  limits.write_queue_bytes = kRoom;
  IncomingFiles* rx_seen = nullptr;
  std::atomic<int> writes{0};
  // The disk stalls on its first write until the queue in front of it is full, then crawls.
  limits.before_write = [&] {
    if (writes++ == 0)
      qfh::testing::eventually([&] { return rx_seen->peak_write_queue() >= kRoom; }, 10s, 1ms);
    std::this_thread::sleep_for(200us);
  };
  IncomingFiles rx(remote.path(), kIdentity, kMaxFileSize, Clock::now(), limits);
  rx_seen = &rx;
  ReceiverLink link(rx);
  std::size_t peak = 0;
  link.on_send = [&](const ChannelPayload& p) {
    if (const auto* m = std::get_if<ChannelMessage>(&p.value);
        m && std::holds_alternative<msg::FileEnd>(m->value))
      peak = rx.peak_write_queue();
  };
  auto r = upload(rt, link, UploadRequest{path, {}, std::nullopt, false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->digest, sha(content));
  EXPECT_EQ(read_text(remote.path() / "slow.bin"), content);
  // The queue filled up while the disk stalled, and the sender then waited: it never ran more
  // than one chunk past the room.
  EXPECT_GE(peak, kRoom);
  EXPECT_LE(peak, kRoom + qfh::transport::kChunkMaxData);
  EXPECT_GT(writes.load(), 1);
}
