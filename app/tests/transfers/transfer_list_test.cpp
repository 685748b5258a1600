// The transfer list on its own: the progress rule, retry and cancel of records, the runner's
// scan, and the assembly of a host's listing batches.
#include <gtest/gtest.h>

#include "core/fake_app.hpp"
#include "run_task.hpp"
#include "app_state.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::FakeApp;
using transport::FolderEntry;
using transport::msg::FolderListing;

std::vector<NewTransfer> uploads(std::initializer_list<const char*> names) {
  std::vector<NewTransfer> out;
  for (const char* n : names) out.push_back({UploadJob{n, {}, std::nullopt}, n, 100});
  return out;
}

class TransferListTest : public ::testing::Test {
 protected:
  TransferList& list() { return state_->transfer_records; }
  std::size_t count(const std::string& event) { return app_.payloads(event).size(); }

  base::Runtime rt_{1, 1};
  std::shared_ptr<AppState> state_ =
      std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), false);
  FakeApp app_;
};

TEST_F(TransferListTest, ProgressEmitsAtMostOncePer150Milliseconds) {
  list().push_transfer_jobs(app_, uploads({"a"}), 1);
  const auto t0 = base::Clock::now() + 1h;  // after every event the list stamped itself
  struct Step {
    std::chrono::nanoseconds after;  // since t0
    std::uint64_t done;
    bool emits;
  };
  const Step steps[] = {
      {0ns, 10, true},           // the record has no event time yet
      {149999999ns, 20, false},  // 149.999999 ms later
      {150ms, 30, true},         // 150 ms after the last event
      {150ms + 1ms, 40, false}, {300ms, 50, true},
  };
  // The first update finds no event time: its record was only queued, which stamps nothing.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.done);
    const auto before = count("qfh://transfer");
    list().progress(app_, 1, s.done, t0 + s.after);
    EXPECT_EQ(count("qfh://transfer"), before + (s.emits ? 1 : 0));
    EXPECT_EQ(list().records()[0].done, s.done) << "done changes also without an event";
  }
  // Every other update emits at once, whatever the time.
  const auto before = count("qfh://transfer");
  list().start_file(app_, 1, 77, 500);
  list().resume_answer(app_, 1, 40);
  list().set_transfer_sha256(app_, 1, std::string(64, 'a'));
  EXPECT_EQ(count("qfh://transfer"), before + 3);
  auto r = list().records()[0];
  EXPECT_EQ(r.size, 500u);
  EXPECT_EQ(r.resumed, 40u);
  EXPECT_EQ(r.done, 40u);
  EXPECT_EQ(list().find_transfer_by_wire_id(77), std::optional<std::uint64_t>(1));
  // Updates of a gone record change nothing and emit nothing.
  list().progress(app_, 9, 1, t0 + 10s);
  list().set_transfer_sha256(app_, 9, "x");
  EXPECT_EQ(count("qfh://transfer"), before + 3);
}

TEST_F(TransferListTest, TheRunnerScanFailsOtherSessionsAndTakesItsOwnInOrder) {
  list().push_transfer_jobs(app_, uploads({"old1", "old2"}), 4);
  list().push_transfer_jobs(app_, uploads({"new1", "new2"}), 5);
  const auto changed = count("qfh://transfers-changed");
  auto next = list().take_next(app_, 5);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 3u);
  EXPECT_EQ(count("qfh://transfers-changed"), changed + 1);
  auto r = list().records();
  for (int i : {0, 1}) {
    EXPECT_EQ(r[i].phase, TransferPhase::Failed);
    EXPECT_EQ(r[i].detail, "the session ended before it started");
    EXPECT_GT(r[i].ended_ms, 0u);
  }
  EXPECT_EQ(r[2].phase, TransferPhase::Running);
  EXPECT_GT(r[2].started_ms, 0u);
  EXPECT_EQ(r[3].phase, TransferPhase::Queued);
  // One runs at a time only because the runner asks again after finishing; the next is 4.
  list().finish_transfer(app_, 3, {true, "new1"});
  EXPECT_EQ(list().take_next(app_, 5)->id, 4u);
  list().finish_transfer(app_, 4, {true, "new2"});
  const auto quiet = count("qfh://transfers-changed");
  EXPECT_FALSE(list().take_next(app_, 5));
  EXPECT_EQ(count("qfh://transfers-changed"), quiet) << "nothing changed: nothing said";
}

TEST_F(TransferListTest, RetryAndCancelByPhase) {
  // Records 1..4: a running upload, a running download (wire 99), a failed one, a queued one.
  list().push_transfer_jobs(app_, uploads({"up"}), 1);
  std::vector<NewTransfer> down;
  down.push_back({DownloadJob{{"d"}, {}, "/tmp"}, "d", 5});
  list().push_transfer_jobs(app_, std::move(down), 1);
  list().push_transfer_jobs(app_, uploads({"f"}), 1);
  ASSERT_EQ(list().take_next(app_, 1)->id, 1u);
  ASSERT_EQ(list().take_next(app_, 1)->id, 2u);  // two running at once only in this test
  list().set_wire_id(app_, 2, 99);
  ASSERT_EQ(list().take_next(app_, 1)->id, 3u);
  list().finish_transfer(app_, 3, {false, "the host refused it: no"});
  list().push_transfer_jobs(app_, uploads({"q"}), 1);

  struct Case {
    std::uint64_t id;
    TransferPhase phase_after_cancel;
    std::optional<std::uint32_t> fetch_id;
  };
  const Case cases[] = {
      {1, TransferPhase::Running, std::nullopt},  // upload: the sender stops before its next chunk
      {2, TransferPhase::Running, 99u},           // download: its FetchPath id for the FileCancel
      {3, TransferPhase::Failed, std::nullopt},   // finished: keeps its phase
      {4, TransferPhase::Cancelled, std::nullopt},  // queued: ends at once
      {42, TransferPhase::Failed, std::nullopt},    // unknown: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = count("qfh://transfer");
    EXPECT_EQ(list().cancel(app_, c.id), c.fetch_id);
    if (c.id == 42) {
      EXPECT_EQ(count("qfh://transfer"), before);
      continue;
    }
    EXPECT_EQ(count("qfh://transfer"), before + 1);
    EXPECT_EQ(list().records()[c.id - 1].phase, c.phase_after_cancel);
    EXPECT_TRUE(list().cancel_requested(c.id));
  }
  EXPECT_EQ(list().records()[3].detail, "cancelled");
  EXPECT_GT(list().records()[3].ended_ms, 0u);
  EXPECT_TRUE(list().cancel_requested(42)) << "a gone record counts as cancelled";
  // A cancelled running record ends cancelled whatever error its step ended with.
  list().finish_transfer(app_, 2, {false, "the session has ended"});
  EXPECT_EQ(list().records()[1].phase, TransferPhase::Cancelled);
  EXPECT_EQ(list().records()[1].detail, "cancelled");
  EXPECT_FALSE(list().find_transfer_by_wire_id(99)) << "a finished record drops its wire id";

  // Retry: failed and cancelled ones are queued for the new session, others only re-emitted.
  const auto woken = list().wake_count();
  for (std::uint64_t id : {1, 2, 3, 4}) {
    const auto before = count("qfh://transfer");
    list().retry(app_, id, 2);
    EXPECT_EQ(count("qfh://transfer"), before + 1) << id;
  }
  auto r = list().records();
  EXPECT_EQ(r[0].phase, TransferPhase::Running);
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(r[i].phase, TransferPhase::Queued) << i;
    EXPECT_EQ(r[i].detail, "") << i;
    EXPECT_FALSE(list().cancel_requested(r[i].id)) << i;
  }
  EXPECT_TRUE(list().cancel_requested(1)) << "the running one keeps its flag";
  EXPECT_EQ(list().wake_count(), woken + 4);
  // They now belong to session 2: its runner takes them in list order.
  EXPECT_EQ(list().take_next(app_, 2)->id, 2u);
}

TEST_F(TransferListTest, ListingBatchesAreGatheredAndHostileNamesDropped) {
  auto& waiters = list().listing_waiters();
  auto receive = [](ListingWaiters::Waiter::Receiver& rx) { return rx.try_receive(); };
  const FolderEntry a{"a.txt", false, 3, 10}, b{"img", true, 0, 20}, c{"c.bin", false, 9, 30};

  // Three batches answer once, in arrival order; a batch afterwards is dropped.
  auto rx = waiters.add(rt_.executor(), 7);
  waiters.batch(FolderListing{7, {a}, "", true});
  EXPECT_FALSE(receive(rx));
  waiters.batch(FolderListing{7, {b}, "", true});
  waiters.batch(FolderListing{7, {c}, "", false});
  auto got = receive(rx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<FolderEntry>{a, b, c}));
  waiters.batch(FolderListing{7, {a}, "", false});  // nobody waits any more

  // An error batch ends the request at once, whatever came before.
  auto err = waiters.add(rt_.executor(), 8);
  waiters.batch(FolderListing{8, {a}, "", true});
  waiters.batch(FolderListing{8, {}, "this host shares no files in this session", true});
  got = receive(err);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "this host shares no files in this session");

  // Names that cannot be a file name here never reach the caller (nor a download's folders).
  auto hostile = waiters.add(rt_.executor(), 9);
  std::vector<FolderEntry> entries;
  for (std::string name : {std::string(".."), std::string("."), std::string("a/b"), std::string(),
                           std::string(300, 'x'), std::string("ok.txt"), std::string("sub")})
    entries.push_back({name, name == "sub" || name == "..", 1, 1});
  waiters.batch(FolderListing{9, entries, "", false});
  got = receive(hostile);
  ASSERT_TRUE(got && *got);
  std::vector<std::string> names;
  for (const auto& e : **got) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ok.txt", "sub"}));

  // The drives of a whole computer's top level stay (a letter and a colon, as a folder); the
  // same names in any other listing, and anything else with a colon, are dropped.
  std::vector<FolderEntry> drives;
  for (std::string name : {"C:", "d:", "E:", "CD:", "1:", "C:x", ":", "C", "ok"})
    drives.push_back({name, name != "E:", 0, 0});
  for (bool top_level : {true, false}) {
    SCOPED_TRACE(top_level ? "top level" : "a folder");
    auto listed = waiters.add(rt_.executor(), 12, top_level);
    waiters.batch(FolderListing{12, drives, "", false});
    got = receive(listed);
    ASSERT_TRUE(got && *got);
    names.clear();
    for (const auto& e : **got) names.push_back(e.name);
    EXPECT_EQ(names, top_level ? (std::vector<std::string>{"C:", "d:", "C", "ok"})
                               : (std::vector<std::string>{"C", "ok"}));
  }

  // 100000 entries are allowed, one more is too many.
  for (std::size_t total : {kMaxListingEntries, kMaxListingEntries + 1}) {
    SCOPED_TRACE(total);
    auto big = waiters.add(rt_.executor(), 10);
    std::vector<FolderEntry> batch;
    for (std::size_t i = 0; i < total; ++i) {
      batch.push_back({"f" + std::to_string(i), false, 1, 1});
      if (batch.size() == 5000 || i + 1 == total) {
        waiters.batch(FolderListing{10, std::move(batch), "", i + 1 < total});
        batch.clear();
      }
    }
    got = receive(big);
    ASSERT_TRUE(got);
    if (total == kMaxListingEntries) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->size(), total);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), "the folder has too many entries to list");
    }
  }
  // A newer request of the same id replaces (and closes) the older one.
  auto first = waiters.add(rt_.executor(), 11);
  auto second = waiters.add(rt_.executor(), 11);
  EXPECT_TRUE(first.closed());
  waiters.batch(FolderListing{11, {a}, "", false});
  EXPECT_TRUE(receive(second));
}

}  // namespace
}  // namespace qfh::app
