// Uploads through a real controller session to the real host engine on loopback: the walk of
// chosen paths, the target folder, resume after a cut, cancel, the runner's order and its
// events, pickers and drops.
#include "qfh/files/incoming.hpp"

#include "transfers/transfer_rig.hpp"

namespace qfh::app {
namespace {

using test_support::eventually;
using test_support::read_all;
using test_support::sha256sum;
using test_support::TransferRig;
using test_support::write_bytes;
namespace fs = std::filesystem;

using Uploads = TransferRig;

std::vector<std::string> names_of(const std::vector<TransferRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name);
  return out;
}

TEST_F(Uploads, AFileAndAFolderReachTheHostWithTheirDigests) {
  write_bytes(local() / "x.bin", 100000, 1);
  write_bytes(local() / "Docs" / "a.txt", 1000, 2);
  write_bytes(local() / "Docs" / "sub" / "b.bin", 70000, 3);
  write_bytes(root_ / "outside" / "secret.txt", 10, 4);
  fs::create_directory_symlink(root_ / "outside", local() / "Docs" / "link");
  // 32 folder components are sent (Docs and 31 below it); a 33rd level is left out.
  fs::path deep = local() / "Docs";
  for (int i = 1; i <= 31; ++i) deep /= "l" + std::to_string(i);
  write_bytes(deep / "in.txt", 5, 5);
  write_bytes(deep / "l32" / "out.txt", 5, 6);
  std::string deep_name = "Docs";
  for (int i = 1; i <= 31; ++i) deep_name += "/l" + std::to_string(i);
  deep_name += "/in.txt";

  connect();
  std::vector<std::string> paths{(local() / "x.bin").string(), (local() / "Docs").string()};
  auto queued = run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool()));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, 4u);
  EXPECT_EQ(names_of(records()),
            (std::vector<std::string>{"x.bin", "Docs/a.txt", deep_name, "Docs/sub/b.bin"}));
  for (const auto& r : records()) ASSERT_TRUE(finished(r.id)) << r.name;

  const std::pair<std::string, fs::path> expected[] = {{"x.bin", "x.bin"},
                                                       {"Docs/a.txt", "Docs/a.txt"},
                                                       {deep_name, deep_name},
                                                       {"Docs/sub/b.bin", "Docs/sub/b.bin"}};
  auto all = records();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.phase, TransferPhase::Done) << r.detail;
    EXPECT_TRUE(r.upload);
    EXPECT_EQ(r.done, r.size);
    EXPECT_EQ(r.detail, expected[i].first);
    const fs::path stored = incoming() / expected[i].second;
    EXPECT_EQ(read_all(stored), read_all(local() / expected[i].second));
    EXPECT_EQ(r.sha256, sha256sum(stored));
  }
  EXPECT_FALSE(fs::exists(incoming() / "Docs" / "link")) << "the link to a folder is not followed";
  EXPECT_EQ(host_events_.all<audit::AuditEvent::FileReceived>().size(), 4u);
  const std::string x_sent =
      "Sent x.bin (100000 bytes, sha256 " + all[0].sha256 + ") \u2014 stored as x.bin";
  auto entries = activity();
  EXPECT_NE(std::find(entries.begin(), entries.end(), x_sent), entries.end());
}

TEST_F(Uploads, TheFolderSetForTheSessionHoldsUntilAReconnect) {
  fs::create_directory(shared() / "inbox");
  write_bytes(local() / "one" / "a.txt", 10, 1);
  write_bytes(local() / "two" / "a.txt", 20, 2);
  write_bytes(local() / "c.txt", 30, 3);
  connect();
  run_void(set_upload_into(state(), std::vector<std::string>{"inbox"}));
  std::vector<std::string> twins{(local() / "one" / "a.txt").string(),
                                 (local() / "two" / "a.txt").string()};
  auto queued = run(send_paths(*app_, state(), twins, std::nullopt, rt_.blocking_pool()));
  ASSERT_TRUE(queued && *queued == 2u);
  ASSERT_TRUE(finished(1) && finished(2));
  EXPECT_EQ(record(1)->detail, "a.txt");
  EXPECT_EQ(record(2)->detail, "a (1).txt") << "the host's own name of the second a.txt";
  EXPECT_EQ(read_all(shared() / "inbox" / "a.txt"), read_all(local() / "one" / "a.txt"));
  EXPECT_EQ(read_all(shared() / "inbox" / "a (1).txt"), read_all(local() / "two" / "a.txt"));

  disconnect();
  connect();
  std::vector<std::string> one{(local() / "c.txt").string()};
  queued = run(send_paths(*app_, state(), one, std::nullopt, rt_.blocking_pool()));
  ASSERT_TRUE(queued && *queued == 1u);
  ASSERT_TRUE(finished(3));
  EXPECT_EQ(record(3)->phase, TransferPhase::Done) << record(3)->detail;
  EXPECT_TRUE(fs::exists(incoming() / "c.txt")) << "a new session starts with the incoming folder";
  EXPECT_FALSE(fs::exists(shared() / "inbox" / "c.txt"));
}

TEST_F(Uploads, ACutUploadResumesWhereTheHostsPartEnds) {
  const std::size_t size = 24u << 20;
  write_bytes(local() / "big.bin", size, 7);
  connect();
  app_->hold_when([](const Json& r) { return TransferRig::running_with_bytes(r, 1, 4u << 20); });
  std::vector<std::string> paths{(local() / "big.bin").string()};
  ASSERT_TRUE(run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool())));
  ASSERT_TRUE(app_->wait_held());
  stop_host();  // the host's end goes while the upload is half-way
  ASSERT_TRUE(eventually([&] { return !session_open(); }));
  app_->release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  std::uint64_t held = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(incoming()))
      if (e.path().filename().string().starts_with(".qfh-resume-")) held = fs::file_size(e.path());
    return held > 0;
  })) << "the host keeps the part of a cut upload";

  connect();
  auto retried = run(retry_transfer(*app_, state(), 1));
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_TRUE(finished(1));
  auto r = record(1);
  EXPECT_EQ(r->phase, TransferPhase::Done) << r->detail;
  // The host's part counted as sent; a second copy of its bytes would have overrun the size.
  EXPECT_EQ(r->resumed, held);
  EXPECT_GT(r->resumed, 0u);
  EXPECT_EQ(r->done, size);
  EXPECT_EQ(r->sha256, sha256sum(local() / "big.bin"));
  EXPECT_EQ(sha256sum(incoming() / "big.bin"), r->sha256);
}

TEST_F(Uploads, CancelEndsAQueuedRecordAtOnceAndARunningOneBeforeItsNextChunk) {
  write_bytes(local() / "big.bin", 16u << 20, 1);
  write_bytes(local() / "small.bin", 1000, 2);
  connect();
  app_->hold_when([](const Json& r) { return TransferRig::running_with_bytes(r, 1, 1); });
  std::vector<std::string> paths{(local() / "big.bin").string(), (local() / "small.bin").string()};
  ASSERT_TRUE(run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool())));
  ASSERT_TRUE(app_->wait_held());
  run_void(cancel_transfer(*app_, state(), 2));
  EXPECT_EQ(record(2)->phase, TransferPhase::Cancelled) << "the queued one ends at once";
  EXPECT_EQ(record(2)->detail, "cancelled");
  run_void(cancel_transfer(*app_, state(), 1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Running)
      << "the sender sees the flag before its next chunk";
  app_->release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Cancelled);
  EXPECT_EQ(record(1)->detail, "cancelled");
  // The host heard the FileCancel: it dropped the part and recorded why.
  ASSERT_TRUE(
      eventually([&] { return !host_events_.all<audit::AuditEvent::FileRejected>().empty(); }));
  EXPECT_EQ(host_events_.all<audit::AuditEvent::FileRejected>().at(0).reason,
            "cancelled by the sender");
  // The host lets the cancelled part go on a thread of its own.
  ASSERT_TRUE(files::wait_for_file_threads(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(incoming() / "big.bin"));
  EXPECT_TRUE(fs::is_empty(incoming()));
  EXPECT_EQ(record(2)->phase, TransferPhase::Cancelled)
      << "the runner never took the cancelled one";
}

TEST_F(Uploads, TheRunnerTakesRecordsInListOrderOneAtATime) {
  for (int i = 1; i <= 3; ++i) write_bytes(local() / ("f" + std::to_string(i) + ".bin"), 300000, i);
  write_bytes(shared() / "s.txt", 1234, 9);
  connect();
  std::vector<std::string> paths;
  for (int i = 1; i <= 3; ++i)
    paths.push_back((local() / ("f" + std::to_string(i) + ".bin")).string());
  auto queued = run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool()));
  ASSERT_TRUE(queued && *queued == 3u);
  auto down = run(download_remote(*app_, state(), {"s.txt"}, false, 1234, local().string()));
  ASSERT_TRUE(down && *down == 1u);
  auto all = records();
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].id, i + 1) << "consecutive ids";
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(finished(id));

  // In event order: each record is done before the next one starts running.
  std::vector<std::string> order;
  for (const auto& e : app_->transfers()) {
    const std::string step =
        std::to_string(e.record["id"].get<int>()) + " " + e.record["phase"].get<std::string>();
    if (order.empty() || order.back() != step) order.push_back(step);
  }
  std::vector<std::string> runs;
  for (const auto& s : order)
    if (runs.empty() || runs.back() != s) runs.push_back(s);
  EXPECT_EQ(runs, (std::vector<std::string>{"1 running", "1 done", "2 running", "2 done",
                                            "3 running", "3 done", "4 running", "4 done"}));
  for (const auto& r : records()) EXPECT_EQ(r.done, r.size) << r.name;
}

TEST_F(Uploads, QueuedRecordsOfAnEndedSessionFailInTheNextAndRunAgainOnRetry) {
  for (int i = 1; i <= 3; ++i)
    write_bytes(local() / ("f" + std::to_string(i) + ".bin"), 4u << 20, i);
  connect();
  app_->hold_when([](const Json& r) { return TransferRig::running_with_bytes(r, 1, 1); });
  std::vector<std::string> paths;
  for (int i = 1; i <= 3; ++i)
    paths.push_back((local() / ("f" + std::to_string(i) + ".bin")).string());
  ASSERT_TRUE(run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool())));
  ASSERT_TRUE(app_->wait_held());
  // Retry of a running record changes nothing but says it again.
  const auto events = app_->payloads("qfh://transfer").size();
  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  EXPECT_EQ(app_->payloads("qfh://transfer").size(), events + 1);
  EXPECT_EQ(record(1)->phase, TransferPhase::Running);

  disconnect();
  app_->release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1)->phase, TransferPhase::Failed);
  EXPECT_TRUE(record(1)->detail == "the session ended" ||
              record(1)->detail == "the session has ended")
      << record(1)->detail;
  EXPECT_EQ(record(2)->phase, TransferPhase::Queued) << "queued records wait for a later session";
  EXPECT_EQ(record(3)->phase, TransferPhase::Queued);
  auto refused = run(retry_transfer(*app_, state(), 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file transfer needs a session with a QuillFernHarbor host");

  connect();
  ASSERT_TRUE(eventually([&] { return record(3)->phase == TransferPhase::Failed; }));
  for (std::uint64_t id : {2, 3})
    EXPECT_EQ(record(id)->detail, "the session ended before it started");
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(run(retry_transfer(*app_, state(), id)));
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(record(id)->phase, TransferPhase::Done) << record(id)->detail;
    EXPECT_EQ(record(id)->done, record(id)->size);
  }
  // Retry of a done record only says it again.
  const auto before = app_->payloads("qfh://transfer").size();
  ASSERT_TRUE(run(retry_transfer(*app_, state(), 1)));
  EXPECT_EQ(app_->payloads("qfh://transfer").size(), before + 1);
  EXPECT_EQ(record(1)->phase, TransferPhase::Done);
}

TEST_F(Uploads, ProgressEventsOfOneRecordComeAtMostEvery150Milliseconds) {
  const std::size_t size = 20u << 20;
  write_bytes(local() / "p.bin", size, 3);
  connect();
  std::vector<std::string> paths{(local() / "p.bin").string()};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(send_paths(*app_, state(), paths, std::nullopt, rt_.blocking_pool())));
  ASSERT_TRUE(finished(1));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(record(1)->phase, TransferPhase::Done);
  // Progress events: running, past the resume answer, before the digest.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& e : app_->transfers())
    if (TransferRig::running_with_bytes(e.record, 1, 1) && e.record["sha256"] == "")
      at.push_back(e.at);
  // 350 chunks went out; without the rule each would have been an event.
  const auto allowed = static_cast<std::size_t>(took / std::chrono::milliseconds(150)) + 1;
  EXPECT_LE(at.size(), allowed)
      << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(140)) << i;
}

TEST_F(Uploads, PickersAndDrops) {
  write_bytes(local() / "p1.txt", 10, 1);
  write_bytes(local() / "Pics" / "p2.txt", 20, 2);
  // Without a session nothing opens and drops are ignored.
  auto none = run(send_files(*app_, state(), rt_.blocking_pool()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "file transfer needs a session with a QuillFernHarbor host");
  EXPECT_TRUE(app_->files_titles.empty());
  auto no_folder = run(send_folder(*app_, state(), rt_.blocking_pool()));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(app_->folder_titles.empty());
  run_void(queue_dropped_files(app_, {(local() / "p1.txt").string()}, rt_.blocking_pool()));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(app_->payloads("qfh://files-dropped").empty());
  run_void(set_upload_into(state(), std::vector<std::string>{"x"}));
  EXPECT_EQ(state().upload_target.get().session, 0u);
  EXPECT_FALSE(state().upload_target.get().target);

  connect();
  struct Case {
    const char* name;
    std::function<std::expected<std::size_t, std::string>()> pick;
    std::size_t queued;
  };
  app_->files_answers.push_back(std::optional<std::vector<std::string>>());  // cancelled
  app_->files_answers.push_back(std::optional<std::vector<std::string>>(std::vector<std::string>{
      (local() / "p1.txt").string(), ""}));  // and one item that is no path
  app_->folder_answers.push_back(std::optional<std::string>());
  app_->folder_answers.push_back(std::optional<std::string>((local() / "Pics").string()));
  const Case cases[] = {
      {"files cancelled", [&] { return run(send_files(*app_, state(), rt_.blocking_pool())); }, 0},
      {"files chosen", [&] { return run(send_files(*app_, state(), rt_.blocking_pool())); }, 1},
      {"folder cancelled", [&] { return run(send_folder(*app_, state(), rt_.blocking_pool())); },
       0},
      {"folder chosen", [&] { return run(send_folder(*app_, state(), rt_.blocking_pool())); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.pick();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.queued);
  }
  EXPECT_EQ(app_->files_titles, (std::vector<std::string>{"Send files to the remote host",
                                                          "Send files to the remote host"}));
  EXPECT_EQ(app_->folder_titles.back(), "Send a folder to the remote host");
  EXPECT_EQ(names_of(records()), (std::vector<std::string>{"p1.txt", "Pics/p2.txt"}));

  run_void(queue_dropped_files(app_, {(local() / "p1.txt").string(), (local() / "Pics").string()},
                               rt_.blocking_pool()));
  EXPECT_EQ(app_->payloads("qfh://files-dropped"), std::vector<Json>{Json(2)});
  EXPECT_EQ(records().size(), 4u);
  for (const auto& r : records()) ASSERT_TRUE(finished(r.id));
  EXPECT_EQ(read_all(incoming() / "Pics" / "p2.txt"), read_all(local() / "Pics" / "p2.txt"));
  // A session replaced meanwhile takes nothing.
  auto stale = run(ensure_same_session(state(), slots().current_session.get() + 1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "the session ended before the transfer could be queued");
}

TEST(CollectFolderFiles, RootsAndOddEntriesQueueNothing) {
  std::vector<CollectedFile> list;
  collect_folder_files("/", {}, list, 0);
  EXPECT_TRUE(list.empty()) << "a root has no name to give the host";
  collect_folder_files("/nonexistent-qfh-path", {}, list, 0);
  collect_folder_files("/dev/null", {}, list, 0);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qfh::app
