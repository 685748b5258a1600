// The upload's end-to-end bound: marks and their answers, the bound it keeps over a slow path
// with a deep queue in between (a relay's), and a host that never answers.
#include "qfh/files/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "qfh/base/runtime.hpp"

namespace qfh::files {
namespace {

using namespace std::chrono_literals;
using Clock = UploadPacing::Clock;

TEST(UploadPacing, AnAnswerCoversEverythingSentBeforeItsMark) {
  base::Runtime rt(1);
  UploadPacing pacing(rt.executor());
  const auto t0 = Clock::now();
  const auto first = pacing.sent(60000, t0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(UploadPacing::is_mark(*first));
  EXPECT_FALSE(pacing.sent(60000, t0 + 500us)) << "a second mark within a millisecond";

  // Over the first bound: wait, after a mark that covers the second send.
  auto look = pacing.look(t0 + 600us);
  EXPECT_FALSE(look.may_send);
  ASSERT_TRUE(look.mark);
  EXPECT_NE(*look.mark, *first);
  EXPECT_FALSE(pacing.look(t0 + 700us).mark) << "everything sent is covered already";

  // The host dropped the first Pong: the second answer covers both sends.
  EXPECT_TRUE(pacing.answered(*look.mark, t0 + 40ms));
  EXPECT_EQ(pacing.on_the_way(), 0u);
  EXPECT_TRUE(pacing.look(t0 + 40ms).may_send);
  EXPECT_TRUE(pacing.answered(*first, t0 + 41ms)) << "a late answer to a covered mark is ours";
  EXPECT_EQ(pacing.answers(), 1u);
  EXPECT_FALSE(pacing.answered(7, t0 + 42ms)) << "the latency probe's Pong is not a mark";
}

// A 5 Mbit/s path with a 40 ms round trip and an unbounded queue in front of its bottleneck,
// as a relay's send buffer toward the host is. The upload sends 12500-byte pieces whenever
// the pacing lets it; the host answers each mark once the bytes before it have crossed.
TEST(UploadPacing, OverASlowPathWithADeepQueueTheQueueStaysShortAndTheLinkBusy) {
  base::Runtime rt(1);
  UploadPacing pacing(rt.executor());
  constexpr double kRate = 625000.0;  // bytes per second
  constexpr auto kOneWay = 20ms;
  constexpr std::uint64_t kPiece = 12500;
  const auto t0 = Clock::now();

  struct Pending {
    std::uint32_t sequence;
    Clock::time_point answer_at;
  };
  std::deque<Pending> answers;
  Clock::time_point link_free = t0;  // when the bottleneck has sent everything given to it
  Clock::duration worst_queue{};
  std::uint64_t delivered_late = 0;  // bytes that crossed in the second half of the run
  const auto run = 6s;
  auto deliver = [&](Clock::time_point now, std::uint64_t bytes) {
    const auto start = std::max(now + kOneWay / 2, link_free);
    if (now > t0 + run / 2) worst_queue = std::max(worst_queue, start - (now + kOneWay / 2));
    link_free = start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(bytes) / kRate));
    if (now > t0 + run / 2) delivered_late += bytes;
    return link_free + kOneWay / 2;  // read by the host
  };
  auto mark_sent = [&](std::uint32_t sequence, Clock::time_point now) {
    const auto read = deliver(now, 40);
    answers.push_back({sequence, read + kOneWay});
  };

  for (auto now = t0; now < t0 + run; now += 250us) {
    while (!answers.empty() && answers.front().answer_at <= now) {
      EXPECT_TRUE(pacing.answered(answers.front().sequence, now));
      answers.pop_front();
    }
    for (int burst = 0; burst < 4; ++burst) {
      auto look = pacing.look(now);
      if (look.mark) mark_sent(*look.mark, now);
      if (!look.may_send) break;
      deliver(now, kPiece);
      if (auto mark = pacing.sent(kPiece, now)) mark_sent(*mark, now);
    }
  }
  const double share = static_cast<double>(delivered_late) / (kRate * 3.0);
  EXPECT_GT(share, 0.85) << "the link is kept busy";
  EXPECT_LE(worst_queue, 50ms) << "a key press sent now waits behind at most this";
  EXPECT_FALSE(pacing.given_up());
  // Round trip 40 ms plus the 10 ms allowance at the path's rate, within a piece; a quarter
  // more while it probes.
  const auto end = t0 + run;
  double low = 1e18, high = 0;
  for (auto at = end; at < end + 400ms; at += 5ms) {
    low = std::min(low, static_cast<double>(pacing.bound(at)));
    high = std::max(high, static_cast<double>(pacing.bound(at)));
  }
  EXPECT_NEAR(low, kRate * 0.050, 2.0 * kPiece);
  EXPECT_NEAR(high, low * 1.25, 1.0);
}

TEST(UploadPacing, AHostThatNeverAnswersGetsFreshMarksThenAnUnpacedUpload) {
  base::Runtime rt(1);
  UploadPacing pacing(rt.executor());
  const auto t0 = Clock::now();
  ASSERT_TRUE(pacing.sent(UploadPacing::kFirstBound, t0));
  auto look = pacing.look(t0 + 10ms);
  EXPECT_FALSE(look.may_send);
  EXPECT_FALSE(look.mark) << "the data on the way is covered";
  look = pacing.look(t0 + 1100ms);
  EXPECT_FALSE(look.may_send);
  EXPECT_TRUE(look.mark) << "the answer seems lost: a fresh mark";
  EXPECT_FALSE(pacing.look(t0 + 4s).may_send);
  EXPECT_TRUE(pacing.look(t0 + 10ms + UploadPacing::kSilenceLimit).may_send);
  EXPECT_TRUE(pacing.given_up());
  EXPECT_FALSE(pacing.sent(60000, t0 + 6s)) << "no more marks";
}

// A host that answered, then stopped reading for longer than the limit (a stalled disk): the
// upload goes on unpaced, and is paced again from the host's next answer.
TEST(UploadPacing, AHostThatFallsSilentIsLetGoAndPacedAgainWhenItAnswers) {
  base::Runtime rt(1);
  UploadPacing pacing(rt.executor());
  const auto t0 = Clock::now();
  const auto first = pacing.look(t0).mark;
  ASSERT_TRUE(first);
  ASSERT_TRUE(pacing.answered(*first, t0 + 40ms));
  ASSERT_TRUE(pacing.sent(UploadPacing::kFirstBound, t0 + 40ms));
  EXPECT_FALSE(pacing.look(t0 + 50ms).may_send);
  EXPECT_TRUE(pacing.look(t0 + 50ms + UploadPacing::kSilenceLimit).may_send);
  ASSERT_TRUE(pacing.given_up());

  // Unpaced, yet a mark goes now and then; its answer brings the bound back.
  const auto later = t0 + 6s;
  const auto listening = pacing.sent(60000, later);
  ASSERT_TRUE(listening);
  EXPECT_FALSE(pacing.sent(60000, later + 10ms)) << "at most one such mark a second";
  EXPECT_TRUE(pacing.look(later + 20ms).may_send);
  EXPECT_TRUE(pacing.answered(*listening, later + 60ms));
  EXPECT_FALSE(pacing.given_up());
  EXPECT_EQ(pacing.on_the_way(), 60000u) << "what went after the mark is on its way";
  ASSERT_TRUE(pacing.sent(UploadPacing::kFirstBound, later + 70ms));
  EXPECT_FALSE(pacing.look(later + 80ms).may_send) << "paced again";
}

}  // namespace
}  // namespace qfh::files
