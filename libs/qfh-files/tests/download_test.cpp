#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "transfer_fixture.hpp"

namespace {

const std::string kHost = "ffeeddccbbaa99887766554433221100";

// The host session's queues, delivering straight into the controller's real receiver.
struct ControllerLink : DownloadLink {
  ControllerLink(IncomingFiles& r, BoundedQueue<ChannelMessage>& q) : rx(r), replies(q) {}
  IncomingFiles& rx;
  BoundedQueue<ChannelMessage>& replies;
  bool answer = true;
  bool closed = false;
  std::function<void()> on_offer;
  std::vector<ChannelMessage> data_messages;
  std::optional<ReceiveDecision> finished;
  int chunks = 0;

  Task<bool> send_control(ChannelMessage m) override {
    if (closed) co_return false;
    if (on_offer) on_offer();
    if (const auto* o = std::get_if<msg::FileOffer>(&m.value); o && answer)
      replies.try_send(transfer_reply_message(accept_incoming_file(rx, *o, Clock::now())));
    co_return true;
  }
  Task<bool> send_data(ChannelPayload item) override {
    if (closed) co_return false;
    if (const auto* c = std::get_if<Chunk>(&item.value)) {
      receive_chunk(rx, *c, Clock::now());
      ++chunks;
      co_return true;
    }
    const auto& m = std::get<ChannelMessage>(item.value);
    data_messages.push_back(m);
    if (const auto* e = std::get_if<msg::FileEnd>(&m.value))
      finished = finish_incoming(rx, e->id, e->digest);
    if (const auto* x = std::get_if<msg::FileCancel>(&m.value)) cancel_incoming(rx, x->id);
    co_return true;
  }
};

struct Fixture {
  Runtime rt{1, 2};
  TempDir shared, downloads;
  IncomingFiles rx{downloads.path(), kHost, kMaxFileSize, Clock::now()};
  BoundedQueue<ChannelMessage> replies{rt.executor(), 4};
  ControllerLink link{rx, replies};
  std::shared_ptr<OutgoingFileStatus> status = std::make_shared<OutgoingFileStatus>();

  std::expected<void, std::string> send(const fs::path& path, std::uint32_t id,
                                        OutgoingLimits limits = {}) {
    std::vector<std::string> folders;
    return run_task(rt, send_file_to_controller(path, std::move(folders), id, link, replies, status,
                                                rt.blocking_pool(), limits));
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& m : link.data_messages)
      if (const auto* r = std::get_if<msg::FileResult>(&m.value)) out.push_back(r->detail);
    return out;
  }
  int cancels() const {
    int n = 0;
    for (const auto& m : link.data_messages) n += std::holds_alternative<msg::FileCancel>(m.value);
    return n;
  }
};

}  // namespace

TEST(SendFileToController, SendsWithTheGivenIdAndFillsTheStatus) {
  Fixture f;
  std::string content(125000, 'q');
  const fs::path path = f.shared.write("report.pdf", content);
  auto r = f.send(path, 77);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(f.link.finished);
  const auto& stored = std::get<ReceiveDecision::Stored>(f.link.finished->value);
  EXPECT_EQ(stored.id, 77u);
  EXPECT_EQ(read_text(stored.final_path), content);
  EXPECT_EQ(f.link.chunks, 3);
  EXPECT_TRUE(f.results().empty());  // the task does not report success itself
  std::lock_guard lock(f.status->mutex);
  ASSERT_TRUE(f.status->sent);
  EXPECT_EQ(f.status->sent->name, "report.pdf");
  EXPECT_EQ(f.status->sent->size, content.size());
  EXPECT_EQ(f.status->sent->digest, stored.digest);
}

TEST(SendFileToController, EveryFailureEndsWithAFileResult) {
  {  // a file that is not there
    Fixture f;
    auto r = f.send(f.shared.path() / "gone", 1);
    EXPECT_EQ(r.error(), "io error: No such file or directory");
    EXPECT_EQ(f.results(), std::vector<std::string>{"io error: No such file or directory"});
    EXPECT_EQ(f.cancels(), 0);
  }
  {  // no answer within the (shortened) limit
    Fixture f;
    f.link.answer = false;
    OutgoingLimits limits;
    limits.answer_timeout = 50ms;
    auto r = f.send(f.shared.write("a", "x"), 2, limits);
    EXPECT_EQ(r.error(), "the controller did not answer the offer");
    EXPECT_EQ(f.results(), std::vector<std::string>{"the controller did not answer the offer"});
    EXPECT_EQ(f.cancels(), 0);
  }
  {  // the controller refuses
    Fixture f;
    auto r = f.send(f.shared.write("con.txt", "x"), 3);
    EXPECT_EQ(r.error(), "the controller refused it: unusable or unsafe file name");
    EXPECT_EQ(f.results().size(), 1u);
  }
  {  // the controller's kept part differs from the file: cancelled, and its part deleted
    Fixture f;
    const fs::path path = f.shared.write("r.bin", std::string(100, 'a'));
    auto prepared = prepare_outgoing_file(path, {}, kMaxFileSize, 4);
    auto offer = file_offer_message(*prepared);
    const std::string part = ".qfh-resume-" + resume_key(kHost, offer, {}, "r.bin") + ".part";
    f.downloads.write(part, std::string(10, 'b'));
    auto r = f.send(path, 4);
    EXPECT_EQ(r.error(),
              "the part the controller held differs from the file now; ask for it again");
    EXPECT_EQ(f.cancels(), 1);
    EXPECT_EQ(f.results().size(), 1u);
    EXPECT_FALSE(fs::exists(f.downloads.path() / part));
    EXPECT_EQ(f.rx.state(), IncomingFiles::State::Idle);
  }
  {  // the file grows after it was offered: cancelled, nothing stored
    Fixture f;
    const fs::path path = f.shared.write("g.bin", std::string(150000, 'g'));
    f.link.on_offer = [&] { std::ofstream(path, std::ios::app) << "more"; };
    auto r = f.send(path, 6);
    EXPECT_EQ(r.error(), "the file changed while it was being sent");
    EXPECT_EQ(f.cancels(), 1);
    EXPECT_EQ(f.results(), std::vector<std::string>{"the file changed while it was being sent"});
    EXPECT_FALSE(f.link.finished);
    EXPECT_TRUE(fs::is_empty(f.downloads.path()));
  }
  {  // the session's queues are gone
    Fixture f;
    f.link.closed = true;
    EXPECT_EQ(f.send(f.shared.write("a", "x"), 5).error(), "the session ended");
  }
}
