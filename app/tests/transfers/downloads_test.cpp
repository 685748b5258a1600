// Browsing and downloads through a real controller session: from the real host engine's
// shared folder, and from a host end the test plays for listings and offers a real host would
// not send.
#include "transfers/transfer_rig.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include "file_size_limit.hpp"
#include "qfh/files/incoming.hpp"

namespace qfh::app {
namespace {

using test_support::eventually;
using test_support::read_all;
using test_support::sha256sum;
using test_support::TransferRig;
using test_support::write_bytes;
using transport::ChannelMessage;
using transport::FolderEntry;
namespace fs = std::filesystem;
namespace msg = transport::msg;
using namespace std::chrono_literals;

using Downloads = TransferRig;
using HostileHost = TransferRig;

std::vector<std::string> entry_names(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

TEST_F(Downloads, AFolderArrivesUnderItsOwnNameWithItsSubFolders) {
  write_bytes(shared() / "Docs" / "a.txt", 5000, 1);
  write_bytes(shared() / "Docs" / "img" / "b.png", 90000, 2);
  connect();
  auto top = run(remote_list(*app_, state(), {}));
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(entry_names(*top), std::vector<std::string>{"Docs"});
  EXPECT_EQ((*top)[0]["is_dir"], true);
  auto docs = run(remote_list(*app_, state(), {"Docs"}));
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->size(), 2u);

  auto queued = run(download_remote(*app_, state(), {"Docs"}, true, 0, local().string()));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 2u);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records()[0].name, "Docs/a.txt");
  EXPECT_EQ(records()[1].name, "Docs/img/b.png");
  const std::pair<fs::path, std::string> files[] = {{"Docs/a.txt", "a.txt"},
                                                    {"Docs/img/b.png", "b.png"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const TransferRecord r = records()[i];
    ASSERT_TRUE(finished(r.id));
    auto now = record(r.id);
    EXPECT_EQ(now->phase, TransferPhase::Done) << now->detail;
    EXPECT_FALSE(now->upload);
    EXPECT_EQ(now->detail, files[i].second);
    EXPECT_EQ(now->done, now->size);
    EXPECT_EQ(read_all(local() / files[i].first), read_all(shared() / files[i].first));
    EXPECT_EQ(now->sha256, sha256sum(local() / files[i].first));
  }
  const std::string entry = "Received a.txt from the host (5000 bytes, sha256 " +
                            records()[0].sha256 + ") into " + (local() / "Docs").string();
  auto entries = activity();
  EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end());
}

TEST_F(Downloads, TheLocalFolderIsAnExistingFolderOrTheDefaultOne) {
  write_bytes(shared() / "s.txt", 100, 1);
  write_bytes(local() / "file.txt", 1, 2);
  fs::create_directory_symlink(root_ / "outside", local() / "link");
  connect();
  struct Case {
    std::optional<std::string> into;
    std::optional<std::string> error;  // none: queued into the default folder
  };
  const std::string file = (local() / "file.txt").string();
  const std::string link = (local() / "link").string();
  const std::string missing = (local() / "missing").string();
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"<drives>", std::nullopt},
      {file, file + " is not a folder here"},
      {link, link + " is not a folder here"},  // a link would lead anywhere
      {missing, missing + " is not a folder here"},
  };
  std::size_t fetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into.value_or("(null)"));
    auto queued = run(download_remote(*app_, state(), {"s.txt"}, false, 100, c.into));
    if (c.error) {
      ASSERT_FALSE(queued);
      EXPECT_EQ(queued.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(finished(last_id()));
    EXPECT_EQ(record(last_id())->phase, TransferPhase::Done) << record(last_id())->detail;
    ++fetched;
  }
  EXPECT_EQ(records().size(), fetched);
  for (const char* name : {"s.txt", "s (1).txt", "s (2).txt"})
    EXPECT_EQ(read_all(default_downloads() / name), read_all(shared() / "s.txt")) << name;
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(Downloads, TheOfferCorrectsASizeOfZero) {
  write_bytes(shared() / "s.txt", 4321, 1);
  connect();
  auto queued = run(download_remote(*app_, state(), {"s.txt"}, false, 0, local().string()));
  ASSERT_TRUE(queued && *queued == 1u);
  EXPECT_EQ(records()[0].name, "s.txt");
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->size, 4321u);
  EXPECT_EQ(record(1)->done, 4321u);
  EXPECT_EQ(record(1)->phase, TransferPhase::Done);
}

TEST_F(Downloads, ACancelledDownloadLeavesTheFolderFreeForTheNextOne) {
  write_bytes(shared() / "big.bin", 16u << 20, 1);
  write_bytes(shared() / "small.txt", 77, 2);
  connect();
  app_->hold_when([](const Json& r) { return TransferRig::running_with_bytes(r, 1, 1); });
  ASSERT_TRUE(
      run(download_remote(*app_, state(), {"big.bin"}, false, 16u << 20, local().string())));
  ASSERT_TRUE(app_->wait_held());
  run_void(cancel_transfer(*app_, state(), 1));  // the loop is held: the FileCancel goes meanwhile
  app_->release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Cancelled);
  EXPECT_EQ(record(1)->detail, "cancelled");
  ASSERT_TRUE(
      eventually([&] { return !host_events_.all<audit::AuditEvent::FileSendFailed>().empty(); }));
  EXPECT_EQ(host_events_.all<audit::AuditEvent::FileSendFailed>().at(0).reason,
            "cancelled by the controller");

  // The receiver still held the cancelled transfer; nobody waits for it any more.
  ASSERT_TRUE(run(download_remote(*app_, state(), {"small.txt"}, false, 77, local().string())));
  ASSERT_TRUE(finished(2));
  EXPECT_EQ(record(2)->phase, TransferPhase::Done) << record(2)->detail;
  EXPECT_EQ(read_all(local() / "small.txt"), read_all(shared() / "small.txt"));
  EXPECT_FALSE(fs::exists(local() / "big.bin"));
}

TEST_F(Downloads, AWriteErrorStopsTheHostAndARetryResumesFromTheKeptPart) {
  write_bytes(shared() / "big.bin", 16u << 20, 3);
  connect();
  {
    // The disk takes 4 MiB of the file, then refuses the rest.
    qfh::testing::FileSizeLimit limit(4u << 20);
    ASSERT_TRUE(
        run(download_remote(*app_, state(), {"big.bin"}, false, 16u << 20, local().string())));
    ASSERT_TRUE(finished(1));
  }
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  EXPECT_EQ(record(1)->detail, "the disk reported an error while writing big.bin: File too large");
  // The host was told at once and stopped sending.
  ASSERT_TRUE(
      eventually([&] { return !host_events_.all<audit::AuditEvent::FileSendFailed>().empty(); }));
  EXPECT_EQ(host_events_.all<audit::AuditEvent::FileSendFailed>().at(0).reason,
            "cancelled by the controller");
  EXPECT_FALSE(fs::exists(local() / "big.bin"));

  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  ASSERT_TRUE(finished(1));
  auto r = record(1);
  EXPECT_EQ(r->phase, TransferPhase::Done) << r->detail;
  EXPECT_EQ(r->resumed, 4u << 20);  // from the kept part, not from nothing
  EXPECT_EQ(sha256sum(local() / "big.bin"), sha256sum(shared() / "big.bin"));
}

TEST_F(Downloads, ADiskThatStallsAtTheEndHoldsNoDisconnectAndTheRetryResumesTheWholePart) {
  constexpr std::uint64_t kSize = 200000;  // a few chunks: all of them fit the write queue
  write_bytes(shared() / "end.bin", kSize, 5);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  timings_.loop.downloads.before_write = [opened] { opened.wait(); };
  timings_.loop.drain = 300ms;
  connect();
  ASSERT_TRUE(run(download_remote(*app_, state(), {"end.bin"}, false, kSize, local().string())));
  // Every chunk has arrived; the file's end follows them and finds the disk taking nothing.
  ASSERT_TRUE(eventually([&] { return record(1) && record(1)->done == kSize; }));
  const auto asked = std::chrono::steady_clock::now();
  disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the disconnect waited for the disk";
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  // The disk answers only once the ended session has let the file go (its drain is over).
  std::this_thread::sleep_for(timings_.loop.drain + 500ms);
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  gate.set_value();

  // The file let go was not stored when the disk answered: its whole part waits for the retry.
  connect();
  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  ASSERT_TRUE(finished(1));
  auto r = record(1);
  EXPECT_EQ(r->phase, TransferPhase::Done) << r->detail;
  EXPECT_EQ(r->resumed, kSize);
  EXPECT_EQ(sha256sum(local() / "end.bin"), sha256sum(shared() / "end.bin"));
  EXPECT_FALSE(fs::exists(local() / "end (1).bin"));
}

TEST_F(Downloads, AFileTheDiskStoresWhileTheDisconnectDrainsIsReportedAndNotFetchedAgain) {
  constexpr std::uint64_t kSize = 200000;
  write_bytes(shared() / "end.bin", kSize, 6);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  timings_.loop.downloads.before_write = [opened] { opened.wait(); };
  connect();
  ASSERT_TRUE(run(download_remote(*app_, state(), {"end.bin"}, false, kSize, local().string())));
  ASSERT_TRUE(eventually([&] { return record(1) && record(1)->done == kSize; }));
  disconnect();
  gate.set_value();  // the disk answers while the ended session drains

  // Stored, and told as at any file's end: the record done, the activity line.
  ASSERT_TRUE(eventually([&] { return record(1)->phase == TransferPhase::Done; }))
      << record(1)->detail;
  EXPECT_EQ(record(1)->detail, "end.bin");
  const std::string digest = sha256sum(shared() / "end.bin");
  EXPECT_EQ(record(1)->sha256, digest);
  EXPECT_EQ(sha256sum(local() / "end.bin"), digest);
  const std::string entry = "Received end.bin from the host (200000 bytes, sha256 " + digest +
                            ") into " + local().string();
  ASSERT_TRUE(eventually([&] {
    auto entries = activity();
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }));
  // The host heard of it ahead of the goodbye: its record is the file sent, not one cut off.
  ASSERT_TRUE(eventually([&] { return !host_events_.all<audit::AuditEvent::FileSent>().empty(); }));
  const auto sent = host_events_.all<audit::AuditEvent::FileSent>().at(0);
  EXPECT_EQ(sent.name, "end.bin");
  EXPECT_EQ(sent.size, kSize);
  EXPECT_EQ(sent.sha256, digest);
  EXPECT_TRUE(host_events_.all<audit::AuditEvent::FileSendFailed>().empty());
  // Nothing asks for it again: a retry leaves the done record, and no second copy appears.
  connect();
  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  EXPECT_EQ(record(1)->phase, TransferPhase::Done);
  EXPECT_FALSE(fs::exists(local() / "end (1).bin"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"end.bin"});
}

// Opens the gate when it goes, so a failed check leaves no disk thread waiting for it.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool open = false;
  void release() {
    if (!std::exchange(open, true)) promise.set_value();
  }
  ~Gate() { release(); }
};

TEST_F(Downloads, AnOfferWhoseOpenWaitsForTheDiskHoldsNothingElseOfTheSession) {
  write_bytes(shared() / "slow.bin", 300000, 9);
  write_bytes(shared() / "other.txt", 10, 10);
  Gate gate;
  std::atomic<int> opens = 0;
  timings_.loop.downloads.before_open = [&opens, opened = gate.opened] {
    ++opens;
    opened.wait();
  };
  connect();
  ASSERT_TRUE(run(download_remote(*app_, state(), {"slow.bin"}, false, 300000, local().string())));
  ASSERT_TRUE(eventually([&] { return opens.load() == 1; }));
  // The folder and part are still being opened: the session answers meanwhile, a listing goes
  // to the host and back through the loop.
  for (int i = 0; i < 3; ++i) {
    auto listed = run(remote_list(*app_, state(), {}, timings_.transfers));
    ASSERT_TRUE(listed) << listed.error();
    auto names = entry_names(*listed);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.txt", "slow.bin"}));
  }
  EXPECT_EQ(record(1)->phase, TransferPhase::Running);
  EXPECT_EQ(record(1)->done, 0u);
  // Once open, the offer is answered and the file arrives whole.
  gate.release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Done) << record(1)->detail;
  EXPECT_EQ(sha256sum(local() / "slow.bin"), sha256sum(shared() / "slow.bin"));
  EXPECT_EQ(opens.load(), 1);
}

TEST_F(Downloads, AnOfferStillBeingOpenedWhenTheSessionEndsIsLetGoAndItsRetryArrives) {
  write_bytes(shared() / "slow.bin", 300000, 12);
  Gate gate;
  std::atomic<int> opens = 0;
  timings_.loop.downloads.before_open = [&opens, opened = gate.opened] {
    if (++opens == 1) opened.wait();
  };
  connect();
  ASSERT_TRUE(run(download_remote(*app_, state(), {"slow.bin"}, false, 300000, local().string())));
  ASSERT_TRUE(eventually([&] { return opens.load() == 1; }));
  disconnect();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  // The open ends after the session: what it opened goes, and nothing is stored.
  gate.release();
  ASSERT_TRUE(files::wait_for_file_threads(10s));
  EXPECT_FALSE(fs::exists(local() / "slow.bin"));

  connect();
  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Done) << record(1)->detail;
  EXPECT_EQ(sha256sum(local() / "slow.bin"), sha256sum(shared() / "slow.bin"));
  EXPECT_EQ(opens.load(), 2);
}

// A tmpfs of `bytes` over `folder` while it lives: a disk that fills up.
class FullDisk {
 public:
  FullDisk(const fs::path& folder, std::uint64_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ =
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(Downloads, AFullDiskKeepsNothingOnEitherSideAndSaysHowMuchItHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  constexpr std::uint64_t kSize = 16u << 20, kRoom = 4u << 20;
  write_bytes(shared() / "big.bin", kSize, 7);
  write_bytes(local() / "up" / "big.bin", kSize, 8);
  fs::create_directories(local() / "down");
  FullDisk host_disk(incoming(), kRoom), controller_disk(local() / "down", kRoom);
  if (!host_disk.mounted() || !controller_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
  connect();
  struct Case {
    const char* name;
    std::function<void()> start;
    fs::path disk;
    std::string prefix;  // the record's text before the receiver's own
  };
  const Case cases[] = {
      {"download",
       [&] {
         ASSERT_TRUE(run(download_remote(*app_, state(), {"big.bin"}, false, kSize,
                                         (local() / "down").string())));
       },
       local() / "down", ""},
      {"upload",
       [&] {
         std::vector<std::string> paths{(local() / "up" / "big.bin").string()};
         ASSERT_TRUE(run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool())));
       },
       incoming(), "the host could not store it: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    ASSERT_TRUE(finished(last_id()));
    const auto r = record(last_id());
    EXPECT_EQ(r->phase, TransferPhase::Failed);
    const std::string head = c.prefix + "the disk filled up while writing big.bin (";
    const std::string tail = " bytes were stored); what arrived was deleted to give the space back";
    ASSERT_TRUE(r->detail.starts_with(head) && r->detail.ends_with(tail)) << r->detail;
    const auto stored =
        std::stoull(r->detail.substr(head.size(), r->detail.size() - head.size() - tail.size()));
    EXPECT_GT(stored, kRoom / 2);
    EXPECT_LE(stored, kRoom);
    EXPECT_EQ(r->done, 0u) << "the progress shows more than the receiver holds";
    // The space is back: no part and no file on the full disk.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(c.disk); }));
  }
}

TEST_F(Downloads, WithoutAnOwnProtocolSessionNothingIsAsked) {
  auto listed = run(remote_list(*app_, state(), {}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "file transfer needs a session with a QuillFernHarbor host");
  auto queued = run(download_remote(*app_, state(), {"a"}, false, 1, std::nullopt));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "file transfer needs a session with a QuillFernHarbor host");
}

// ---- a host the test plays

TEST_F(HostileHost, ListingsAreAnsweredOnceFromTheirBatches) {
  connect_scripted();
  const FolderEntry a{"a.txt", false, 3, 10}, b{"img", true, 0, 20}, c{"c.bin", false, 9, 30};
  struct Case {
    const char* name;
    std::vector<std::optional<msg::FolderListing>> batches;  // request id filled in; none: silence
    std::expected<std::vector<std::string>, std::string> answer;
  };
  const Case cases[] = {
      {"three batches",
       {msg::FolderListing{0, {a}, "", true}, msg::FolderListing{0, {b}, "", true},
        msg::FolderListing{0, {c}, "", false}},
       std::vector<std::string>{"a.txt", "img", "c.bin"}},
      {"an error batch",
       {msg::FolderListing{0, {a}, "", true},
        msg::FolderListing{0, {}, "no such file or folder", true}},
       std::unexpected(std::string("no such file or folder"))},
      {"hostile names",
       {msg::FolderListing{
           0,
           {{"..", true, 0, 0}, {"a/b", false, 1, 1}, {std::string(300, 'n'), false, 1, 1}, a},
           "",
           false}},
       std::vector<std::string>{"a.txt"}},
      {"silence", {std::nullopt}, std::unexpected(std::string("the host did not list it in time"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = start(remote_list(*app_, state(), {"Docs"}, timings_.transfers));
    auto request = host_next<msg::ListFolder>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, std::vector<std::string>{"Docs"});
    for (auto batch : c.batches) {
      if (!batch) continue;
      batch->request_id = request->request_id;
      host_send(*batch);
    }
    ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
    auto got = listing.get();
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << (got ? got->dump() : got.error());
    if (got)
      EXPECT_EQ(entry_names(*got), *c.answer);
    else
      EXPECT_EQ(got.error(), c.answer.error());
    // A batch after the answer is dropped.
    host_send(msg::FolderListing{request->request_id, {a}, "", false});
  }
}

TEST_F(HostileHost, AListingErrorInTheMiddleOfAFolderWalkQueuesNothing) {
  connect_scripted();
  auto walk = start(
      download_remote(*app_, state(), {"Docs"}, true, 0, local().string(), timings_.transfers));
  auto first = host_next<msg::ListFolder>();
  ASSERT_TRUE(first);
  host_send(msg::FolderListing{
      first->request_id, {{"a.txt", false, 3, 1}, {"sub", true, 0, 1}}, "", false});
  auto second = host_next<msg::ListFolder>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, (std::vector<std::string>{"Docs", "sub"}));
  host_send(
      msg::FolderListing{second->request_id, {}, "it cannot be listed (Permission denied)", false});
  ASSERT_EQ(walk.wait_for(30s), std::future_status::ready);
  auto got = walk.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "it cannot be listed (Permission denied)");
  EXPECT_TRUE(records().empty());
}

TEST_F(HostileHost, OffersNobodyAskedForAndOffersThatLeadOutsideAreRefused) {
  connect_scripted();
  // Nothing runs: any offer is refused and no record changes.
  host_send(msg::FileOffer{4242, "evil.txt", 3, {}, {}});
  auto refused = host_next<msg::FileAnswer>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            (msg::FileAnswer{4242, false, "this device did not ask for that file", 0, {}}));
  EXPECT_TRUE(records().empty());

  // The local Docs is a link to a folder elsewhere: the download's folders go through the
  // receiver's no-link walk, so nothing lands where the link points.
  fs::create_directory_symlink(root_ / "outside", local() / "Docs");
  auto walk = start(
      download_remote(*app_, state(), {"Docs"}, true, 0, local().string(), timings_.transfers));
  auto list = host_next<msg::ListFolder>();
  ASSERT_TRUE(list);
  host_send(msg::FolderListing{list->request_id, {{"ok.txt", false, 3, 1}}, "", false});
  ASSERT_EQ(walk.wait_for(30s), std::future_status::ready);
  auto queued = walk.get();
  ASSERT_TRUE(queued && *queued == 1u);
  auto fetch = host_next<msg::FetchPath>();
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->path, (std::vector<std::string>{"Docs", "ok.txt"}));
  // An offer of another id is refused while the download waits for its own.
  host_send(msg::FileOffer{fetch->request_id + 1, "ok.txt", 3, {}, {}});
  auto other = host_next<msg::FileAnswer>();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->accepted);
  EXPECT_EQ(other->reason, "this device did not ask for that file");
  transport::Id16 key{};
  key[0] = 1;
  host_send(msg::FileOffer{fetch->request_id, "ok.txt", 3, {}, key});
  auto answer = host_next<msg::FileAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->accepted);
  EXPECT_EQ(answer->reason, "unusable or unsafe file name");
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  EXPECT_EQ(record(1)->detail, "unusable or unsafe file name");
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

}  // namespace
}  // namespace qfh::app
