// Uploads into the host and downloads from it, with the real receiver on both ends.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <boost/asio/strand.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/session/shared_folder.hpp"
#include "ws_echo_server.hpp"
#include "log_capture.hpp"

namespace fs = std::filesystem;
using namespace qfh::session;
using namespace qfh::admission;
using namespace qfh::audit;
using namespace std::chrono_literals;
using qfh::base::BoundedQueue;
using qfh::base::Runtime;
using qfh::base::Task;
using qfh::files::Clock;
using qfh::files::Digest32;
using qfh::files::IncomingFiles;
using qfh::files::ReceiveDecision;
using qfh::testing::TempDir;
using qfh::transport::ChannelMessage;
using qfh::transport::ChannelPayload;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
namespace msg = qfh::transport::msg;
using E = AuditEvent;

namespace qfh::session {
void PrintTo(const AuditEvent& event, std::ostream* os) { *os << event.debug(); }
}  // namespace qfh::session

namespace {

const DeviceId kController{{0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
const Clock::time_point t0{};

SessionId session_id() {
  SessionId s;
  s.bytes.fill(0x42);
  return s;
}

Digest32 sha(std::string_view s) {
  qfh::base::Sha256 h;
  h.update(s);
  return h.digest();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

msg::FileOffer offer(std::uint32_t id, std::string name, std::uint64_t size) {
  return msg::FileOffer{id, std::move(name), size, {}, {}};
}

Chunk chunk(std::uint32_t id, std::uint16_t index, std::string_view data, bool last) {
  return Chunk{ChunkKind::FileData, id, index, last, qfh::base::Bytes(data.begin(), data.end())};
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                        [&](std::exception_ptr e, T value) {
                          if (e)
                            done.set_exception(e);
                          else
                            done.set_value(std::move(value));
                        });
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

Task<bool> joined(qfh::base::TaskHandle task) {
  co_await task.join();
  co_return true;
}

// The reason of a refusing FileAnswer, or "accepted".
std::string answer_text(const HostFileStep& step) {
  if (!step.reply) return "(no reply)";
  const auto& a = std::get<msg::FileAnswer>(step.reply->value);
  return a.accepted ? "accepted" : a.reason;
}

std::vector<E> rejected(std::string name, std::string reason) {
  return {E::FileRejected{session_id(), std::move(name), std::move(reason)}};
}

// Lines from info up.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("info") {}
};

// A host with an incoming folder and a shared folder holding "up" (a folder) and "file.txt".
struct Host {
  TempDir dir;
  fs::path incoming = dir.path() / "incoming";
  fs::path shared = dir.path() / "shared";
  std::optional<SharedFolderSetting> shared_folder;
  std::optional<HostIncoming> host;

  explicit Host(bool accepts_files = true, qfh::files::IncomingLimits limits = {}) {
    fs::create_directories(incoming);
    fs::create_directories(shared / "up");
    fs::create_directories(shared / "other");
    dir.write("shared/file.txt", "x");
    shared_folder = SharedFolderSetting{SharedFolderSetting::Folder{shared}};
    std::optional<IncomingFilesSetting> setting;
    if (accepts_files) setting = IncomingFilesSetting{incoming, qfh::files::kMaxFileSize};
    host.emplace(setting, session_id(), kController, t0, limits);
  }
  HostFileStep offer_into(const msg::FileOffer& o, std::optional<std::vector<std::string>> target,
                          std::optional<std::string> refusal = std::nullopt) {
    return host->answer_offer(o, target, std::move(refusal), shared_folder, t0);
  }
  // Sends the whole content of an accepted transfer and finishes it, on the thread that
  // finishes files, waiting for its step as the session's loop does.
  HostFileStep complete(std::uint32_t id, const std::string& content) {
    host->chunk(chunk(id, 0, content, true), t0);
    std::promise<void> ready;
    auto told = ready.get_future();
    HostFileStep step = host->finish(id, sha(content), [&] { ready.set_value(); });
    if (step.reply) return step;
    EXPECT_EQ(told.wait_for(30s), std::future_status::ready);
    return host->take_finished().value_or(HostFileStep{});
  }
};

}  // namespace

TEST(HostIncoming, RefusalsInTheirOrder) {
  using Target = std::optional<std::vector<std::string>>;
  struct Case {
    bool accepts_files;
    std::optional<std::string> refusal;  // the session's own check
    bool shared;
    bool file_arriving;
    std::string name;
    Target target;
    std::string expected;
  };
  const std::string not_permitted(kNotPermitted);
  const std::vector<Case> cases = {
      {false, not_permitted, false, false, "con.txt", Target{{"missing"}}, not_permitted},
      {false, std::nullopt, false, false, "con.txt", Target{{"missing"}},
       "this host does not accept files"},
      {false, std::nullopt, true, false, "a.txt", std::nullopt, "this host does not accept files"},
      {true, std::nullopt, false, false, "con.txt", Target{{"missing"}},
       "this host lets no one browse its files, so files go to its incoming folder only"},
      {true, std::nullopt, true, true, "con.txt", Target{{"missing"}}, "no such file or folder"},
      {true, std::nullopt, true, true, "con.txt", Target{{".."}}, "not a valid path"},
      {true, std::nullopt, true, true, "con.txt", Target{{"file.txt"}}, "not a folder"},
      {true, std::nullopt, true, true, "con.txt", Target{{"up"}}, "another file is still arriving"},
      {true, std::nullopt, true, false, "con.txt", Target{{"up"}}, "unusable or unsafe file name"},
      {true, std::nullopt, true, false, "con.txt", std::nullopt, "unusable or unsafe file name"},
      {true, std::nullopt, true, false, "a.txt", Target{{"up"}}, "accepted"},
  };
  for (const auto& c : cases) {
    Host h(c.accepts_files);
    if (!c.shared) h.shared_folder.reset();
    if (c.file_arriving) {
      ASSERT_EQ(answer_text(h.offer_into(offer(1, "first.bin", 10), std::nullopt)), "accepted");
    }
    HostFileStep step = h.offer_into(offer(9, c.name, 3), c.target, c.refusal);
    EXPECT_EQ(answer_text(step), c.expected) << c.expected;
    if (c.expected == "accepted") {
      EXPECT_TRUE(step.events.empty());
    } else {
      EXPECT_EQ(step.events, rejected(c.name, c.expected)) << c.expected;
      const auto& a = std::get<msg::FileAnswer>(step.reply->value);
      EXPECT_EQ(a, (msg::FileAnswer{9, false, c.expected, 0, Digest32{}}));
    }
  }
}

TEST(HostIncoming, ARefusedNameIsRecordedShortAndWithoutControlCharacters) {
  LogCapture logs;
  Host h(false);
  std::string name = std::string(100, 'a') + "\t" + std::string(199, 'b');
  HostFileStep step = h.offer_into(offer(3, name, 1), std::nullopt);
  const std::string recorded = std::string(100, 'a') + std::string(28, 'b');
  EXPECT_EQ(step.events, rejected(recorded, "this host does not accept files"));
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.find("file transfer refused or failed") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(line.find("WARN"), std::string::npos);
    EXPECT_NE(line.find("qfh_session::host"), std::string::npos);
    EXPECT_NE(line.find("name=\"" + recorded + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST(HostIncoming, UploadsIntoTheSameAndIntoAnotherFolder) {
  LogCapture logs;
  Host h;
  const std::string content = "first file content";
  ASSERT_EQ(answer_text(h.offer_into(offer(1, "one.txt", content.size()), {{"up"}})), "accepted");
  EXPECT_EQ(h.host->receive_folder(), fs::canonical(h.shared / "up"));
  // The same folder while the first arrives: the receiver's own refusal.
  EXPECT_EQ(answer_text(h.offer_into(offer(2, "two.txt", 1), {{"up"}})),
            "another transfer is in progress");
  // Another folder, named differently or not at all: the arriving file keeps its folder.
  EXPECT_EQ(answer_text(h.offer_into(offer(3, "three.txt", 1), {{"other"}})),
            "another file is still arriving");
  EXPECT_EQ(answer_text(h.offer_into(offer(4, "four.txt", 1), std::nullopt)),
            "another file is still arriving");

  HostFileStep done = h.complete(1, content);
  const fs::path stored = fs::canonical(h.shared / "up") / "one.txt";
  EXPECT_EQ(read_text(stored), content);
  EXPECT_EQ(done.events, (std::vector<E>{E::FileReceived{session_id(), "one.txt", content.size(),
                                                         qfh::files::sha256_hex(sha(content))}}));
  EXPECT_EQ(std::get<msg::FileResult>(done.reply->value), (msg::FileResult{1, true, "one.txt"}));
  bool received_line = false;
  for (const auto& line : logs.lines())
    if (line.find("\u25CF FILE RECEIVED from the remote controller") != std::string::npos) {
      received_line = true;
      EXPECT_NE(line.find("size=" + std::to_string(content.size())), std::string::npos) << line;
      EXPECT_NE(line.find("path=\"" + stored.string() + "\""), std::string::npos) << line;
    }
  EXPECT_TRUE(received_line);

  // Without a target the next file goes back to the incoming folder.
  ASSERT_EQ(answer_text(h.offer_into(offer(5, "back.txt", 4), std::nullopt)), "accepted");
  EXPECT_EQ(h.host->receive_folder(), h.incoming);
  EXPECT_EQ(h.complete(5, "back").events.size(), 1u);
  EXPECT_EQ(read_text(h.incoming / "back.txt"), "back");
}

TEST(HostIncoming, AFailedTransferIsForgottenWhenTheFolderChanges) {
  Host h;
  ASSERT_EQ(answer_text(h.offer_into(offer(1, "bad.bin", 4), std::nullopt)), "accepted");
  h.host->chunk(chunk(1, 3, "data", true), t0);  // out of order: the transfer fails
  ASSERT_EQ(h.host->receiver()->state(), IncomingFiles::State::Failed);
  HostFileStep step = h.offer_into(offer(2, "good.txt", 2), {{"up"}});
  EXPECT_EQ(answer_text(step), "accepted");
  EXPECT_TRUE(step.events.empty());
  EXPECT_TRUE(h.host->finish(1, Digest32{}).events.empty());  // nothing left to report
  EXPECT_EQ(h.complete(2, "ok").events.size(), 1u);
  EXPECT_EQ(read_text(fs::canonical(h.shared / "up") / "good.txt"), "ok");

  // In the same folder the failure waits for its FileEnd and is then recorded.
  ASSERT_EQ(answer_text(h.offer_into(offer(3, "worse.bin", 4), {{"up"}})), "accepted");
  h.host->chunk(chunk(3, 0, "too long for it", true), t0);
  EXPECT_EQ(answer_text(h.offer_into(offer(4, "x.txt", 1), {{"up"}})),
            "another transfer is in progress");
  HostFileStep end = h.host->finish(3, Digest32{});
  EXPECT_EQ(end.events, rejected("worse.bin", "received size did not match the offer"));
  EXPECT_EQ(std::get<msg::FileResult>(end.reply->value).ok, false);
}

TEST(HostIncoming, CancelExpiryAndTheEndOfTheSession) {
  qfh::files::IncomingLimits limits;
  limits.idle_expiry = 1s;
  {
    Host h(true, limits);
    EXPECT_TRUE(h.host->end_of_session().events.empty());  // nothing arriving: nothing recorded
    ASSERT_EQ(answer_text(h.offer_into(offer(1, "a.bin", 10), std::nullopt)), "accepted");
    EXPECT_TRUE(h.host->expire_idle(t0 + 500ms).events.empty());
    EXPECT_EQ(h.host->expire_idle(t0 + 2s).events,
              rejected("a.bin", "abandoned: no data for too long"));
    ASSERT_EQ(answer_text(h.offer_into(offer(2, "b.bin", 10), std::nullopt)), "accepted");
    EXPECT_TRUE(h.host->cancel(7).events.empty());
    EXPECT_EQ(h.host->cancel(2).events, rejected("b.bin", "cancelled by the sender"));
    ASSERT_EQ(answer_text(h.offer_into(offer(3, "c.bin", 10), {{"up"}})), "accepted");
    h.host->chunk(chunk(3, 0, "abc", false), t0);
    EXPECT_EQ(h.host->end_of_session().events, rejected("c.bin", "session ended mid-transfer"));
    EXPECT_TRUE(h.host->end_of_session().events.empty());
  }
  {  // a host that accepts no files has nothing to do for any of them
    Host h(false);
    EXPECT_EQ(h.host->receive_folder(), std::nullopt);
    EXPECT_TRUE(h.host->expire_idle(t0 + 1h).events.empty());
    EXPECT_TRUE(h.host->cancel(1).events.empty());
    EXPECT_TRUE(h.host->finish(1, Digest32{}).events.empty());
    EXPECT_FALSE(h.host->finish(1, Digest32{}).reply);
    EXPECT_TRUE(h.host->end_of_session().events.empty());
  }
}

// ---------------------------------------------------------------- downloads

namespace {

struct Download {
  Runtime rt{2, 2};
  TempDir shared, downloads;
  std::shared_ptr<BoundedQueue<ChannelMessage>> outbound =
      std::make_shared<BoundedQueue<ChannelMessage>>(rt.executor(), 16);
  std::shared_ptr<BoundedQueue<ChannelPayload>> bulk =
      std::make_shared<BoundedQueue<ChannelPayload>>(rt.executor(), 32);

  OutgoingDownload start(const fs::path& path, std::uint32_t id) {
    std::string display = path.filename().string();
    fs::path p = path;
    auto task = spawn_outgoing_file(display, p, id, outbound, bulk, rt.blocking_pool());
    return run(rt, std::move(task));
  }
  // The controller: answers the offer with its real receiver and takes the data from the bulk
  // queue until FileEnd or FileResult.
  struct Seen {
    std::optional<msg::FileOffer> offer;
    int chunks = 0;
    bool all_file_data = true;
    std::optional<ReceiveDecision> finished;
    std::optional<msg::FileResult> result;
  };
  Seen controller(OutgoingDownload& d, IncomingFiles& rx) {
    auto body = [&]() -> Task<Seen> {
      Seen seen;
      auto first = co_await qfh::base::with_timeout(bulk_or_offer(), 10s);
      if (!first || !*first) co_return seen;
      if (auto* o = std::get_if<ChannelMessage>(&(**first).value)) {
        if (auto* r = std::get_if<msg::FileResult>(&o->value)) {
          seen.result = *r;
          co_return seen;
        }
        seen.offer = std::get<msg::FileOffer>(o->value);
        ChannelMessage answer = qfh::files::transfer_reply_message(
            qfh::files::accept_incoming_file(rx, *seen.offer, Clock::now()));
        co_await d.replies->send(std::move(answer));
      }
      for (int i = 0; i < 10000; ++i) {
        auto item = co_await qfh::base::with_timeout(bulk->receive(), 10s);
        if (!item || !*item) break;
        if (const auto* c = std::get_if<Chunk>(&(**item).value)) {
          ++seen.chunks;
          seen.all_file_data = seen.all_file_data && c->kind == ChunkKind::FileData;
          qfh::files::receive_chunk(rx, *c, Clock::now());
          continue;
        }
        const auto& m = std::get<ChannelMessage>((**item).value);
        if (const auto* e = std::get_if<msg::FileEnd>(&m.value)) {
          seen.finished = qfh::files::finish_incoming(rx, e->id, e->digest);
          break;
        }
        if (const auto* r = std::get_if<msg::FileResult>(&m.value)) {
          seen.result = *r;
          break;
        }
      }
      co_return seen;
    };
    return run(rt, body());
  }
  // The offer arrives on the outbound queue; a failure before it only on the bulk queue.
  Task<std::optional<ChannelPayload>> bulk_or_offer() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (outbound->receive() || bulk->receive());
    if (r.index() == 0) {
      auto m = std::get<0>(r);
      if (!m) co_return std::nullopt;
      co_return ChannelPayload(std::move(*m));
    }
    co_return std::get<1>(r);
  }
};

}  // namespace

TEST(SpawnOutgoingFile, TheControllerReceivesAnExactCopy) {
  Download t;
  std::string content(150001, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const fs::path path = t.shared.write("report.bin", content);
  OutgoingDownload d = t.start(path, 77);
  EXPECT_EQ(d.id, 77u);
  EXPECT_EQ(d.display, "report.bin");
  EXPECT_EQ(d.replies->capacity(), 4u);
  IncomingFiles rx(t.downloads.path(), "00112233445566778899aabbccddeeff", qfh::files::kMaxFileSize,
                   Clock::now());
  auto seen = t.controller(d, rx);
  ASSERT_TRUE(seen.offer);
  EXPECT_EQ(seen.offer->id, 77u);
  EXPECT_EQ(seen.offer->name, "report.bin");
  EXPECT_TRUE(seen.offer->folders.empty());
  EXPECT_EQ(seen.chunks, 3);
  EXPECT_TRUE(seen.all_file_data);
  ASSERT_TRUE(seen.finished);
  const auto& stored = std::get<ReceiveDecision::Stored>(seen.finished->value);
  EXPECT_EQ(read_text(stored.final_path), content);
  run(t.rt, joined(d.task));
  std::lock_guard lock(d.status->mutex);
  ASSERT_TRUE(d.status->sent);
  EXPECT_EQ(d.status->sent->size, content.size());
  EXPECT_EQ(d.status->sent->digest, sha(content));
}

TEST(SpawnOutgoingFile, ALinkInPlaceOfTheCheckedFileIsNotSent) {
  Download t;
  TempDir outside;
  const fs::path secret = outside.write("secret.txt", "outside the shared folder");
  const fs::path path = t.shared.path() / "innocent.txt";
  fs::create_symlink(secret, path);  // put there after the path was resolved
  OutgoingDownload d = t.start(path, 5);
  IncomingFiles rx(t.downloads.path(), "00112233445566778899aabbccddeeff", qfh::files::kMaxFileSize,
                   Clock::now());
  auto seen = t.controller(d, rx);
  EXPECT_FALSE(seen.offer);
  ASSERT_TRUE(seen.result);
  EXPECT_EQ(*seen.result, (msg::FileResult{5, false, "not a regular file"}));
  run(t.rt, joined(d.task));
  std::lock_guard lock(d.status->mutex);
  EXPECT_FALSE(d.status->sent);
}

TEST(DownloadEvents, ForTheControllersResultAndTheFixedReasons) {
  Runtime rt{1, 1};
  const SessionId sid = session_id();
  const Digest32 digest = sha("content");
  struct Case {
    bool record;
    bool ok;
    E expected;
  };
  const std::vector<Case> cases = {
      {true, true, E::FileSent{sid, "docs/a.txt", 7, qfh::files::sha256_hex(digest)}},
      {true, false, E::FileSendFailed{sid, "docs/a.txt", "disk full"}},
      {false, true, E::FileSendFailed{sid, "docs/a.txt", "not finished"}},
      {false, false, E::FileSendFailed{sid, "docs/a.txt", "disk full"}},
  };
  for (const auto& c : cases) {
    OutgoingDownload d;
    d.id = 3;
    d.display = download_display_path({"docs", "a.txt"});
    d.status = std::make_shared<qfh::files::OutgoingFileStatus>();
    if (c.record) d.status->sent = qfh::files::OutgoingFileStatus::Sent{"a.txt", 7, digest};
    EXPECT_EQ(download_result_event(sid, d, msg::FileResult{3, c.ok, "disk full"}), c.expected)
        << c.record << c.ok;
  }
  EXPECT_EQ(kNeverConfirmed, "the controller never confirmed it");
  EXPECT_EQ(kCancelledByController, "cancelled by the controller");
  EXPECT_EQ(kSessionEndedMidTransfer, "session ended mid-transfer");
  EXPECT_EQ(download_failed_event(sid, "d\x1b[2Jx", kCancelledByController),
            E(E::FileSendFailed{sid, "d[2Jx", "cancelled by the controller"}));
}

TEST(DownloadEvents, AHugePeerTextKeepsTheActivityLogReadable) {
  TempDir dir;
  const fs::path path = dir.path() / "activity.log";
  const SessionId sid = session_id();
  OutgoingDownload d;
  d.display = download_display_path({std::string(300000, 'p'), "x"});
  d.status = std::make_shared<qfh::files::OutgoingFileStatus>();
  const std::string detail = std::string(150000, 'd') + "\xE2\x80\xAE" + std::string(150000, 'e');
  {
    auto log = open_audit_log(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(
        append_audit_entry(*log, download_result_event(sid, d, msg::FileResult{1, false, detail})));
    ASSERT_TRUE(
        append_audit_entry(*log, download_failed_event(sid, std::string(300000, 'n'), detail)));
  }
  auto reloaded = load_activity_log(path);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  ASSERT_EQ(reloaded->entries().size(), 2u);
  for (const auto& entry : reloaded->entries()) {
    ASSERT_FALSE(std::holds_alternative<E::AuditLogReset>(entry.event.value));
    const auto& failed = std::get<E::FileSendFailed>(entry.event.value);
    EXPECT_EQ(failed.name.size(), kPeerTextMaxChars);
    EXPECT_EQ(failed.reason, std::string(1024, 'd'));
  }
}
