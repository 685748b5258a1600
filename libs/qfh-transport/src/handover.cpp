#include "qfh/transport/handover.hpp"

#include <boost/asio/steady_timer.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"

namespace qfh::transport {

namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "qfh_transport::handover";

// The halves of a released path, waiting for each other.
struct ReleasedHalves {
  ReleasedHalves(base::Executor e, ChannelTimings t) : ex(std::move(e)), timings(t) {}
  base::Executor ex;
  ChannelTimings timings;
  std::mutex mutex;
  std::optional<FramedReadHalf> read;
  std::optional<FramedWriteHalf> write;
};

// Drains a released path for a while, so the peer's last writes are not cut, then shuts it
// down; errors and expiries do not matter any more.
base::Task<void> retire(FramedStream stream, ChannelTimings timings) {
  auto drain = [&stream]() -> base::Task<void> {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto n = co_await stream.stream().read_some(buffer);
      if (!n || *n == 0) co_return;
    }
  };
  co_await base::with_timeout(drain(), timings.retire_drain);
  auto stop = [&stream]() -> base::Task<void> { (void)co_await stream.stream().shutdown(); };
  co_await base::with_timeout(stop(), timings.retire_shutdown);
}

void retire_when_both_back(const std::shared_ptr<ReleasedHalves>& slot) {
  std::optional<FramedStream> joined;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->read || !slot->write) return;
    joined = FramedStream::join(std::move(*slot->read), std::move(*slot->write));
    slot->read.reset();
    slot->write.reset();
  }
  if (joined) base::spawn(slot->ex, retire(std::move(*joined), slot->timings));
}

// Writes one standby record whole, then flushes.
base::Task<TransportResult<void>> write_record(FramedWriteHalf& half, std::uint8_t type,
                                               std::uint64_t value) {
  std::uint8_t record[kStandbyRecordLen] = {type};
  base::store_be64(record + 1, value);
  co_return co_await write_all(half, record);
}

// Keeps the standby alive with keepalive records and writes this side's resume record once
// the reader publishes its count. Holds the link only weakly, so an ended channel ends it.
base::Task<void> handover_task(std::weak_ptr<StandbyLink> weak,
                               Watched<std::optional<std::uint64_t>>::Subscriber resume_count,
                               ChannelTimings timings) {
  for (;;) {
    std::optional<std::uint64_t> count;
    bool publisher_gone = false;
    auto wait = [&]() -> base::Task<void> {
      auto v = co_await resume_count.wait_for(
          [](const std::optional<std::uint64_t>& c) { return c.has_value(); });
      if (v)
        count = **v;
      else
        publisher_gone = true;
    };
    const bool woke = co_await base::with_timeout(wait(), timings.keepalive_period);
    if (woke && publisher_gone) co_return;
    auto link = weak.lock();
    if (!link) co_return;
    if (count && !link->standby_kept.get()) {
      // The reader resumed before the writer moved: the writer puts the old path on standby
      // at its next write, and the record goes out then. The link is not held meanwhile.
      auto kept_sub = link->standby_kept.subscribe();
      link.reset();
      bool kept = false;
      auto wait_kept = [&]() -> base::Task<void> {
        auto v = co_await kept_sub.wait_for([](bool k) { return k; });
        kept = v.has_value();
      };
      (void)co_await base::with_timeout(wait_kept(), timings.resume_wait);
      if (!kept) co_return;  // the writer's resume times out, as it would with no standby
      link = weak.lock();
      if (!link) co_return;
    }
    auto guard = co_await link->standby_lock.lock();
    if (!link->standby) {
      if (count) co_return;  // nothing to resume on; the writer's resume times out
      continue;
    }
    // (No co_await inside ?: here: g++ 12 mishandles the temporaries of such expressions.)
    const std::uint8_t type = count ? kStandbyResume : kStandbyKeepalive;
    TransportResult<void> written = co_await write_record(*link->standby, type, count.value_or(0));
    if (!written) {
      qfh::log::info(kTarget, "the standby path closed", {{"e", written.error().display()}});
      link->standby.reset();
      co_return;
    }
    if (count) {
      link->record_sent.set(true);
      co_return;
    }
  }
}

}  // namespace

ArrivalSenders spawn_handover(base::Executor ex, HandoverSlots& slots, ChannelTimings timings) {
  auto [read_sender, read_receiver] = base::OneShot<ReadArrival>::make(ex);
  auto [write_sender, write_receiver] = base::OneShot<WriteArrival>::make(ex);
  auto released = std::make_shared<ReleasedHalves>(ex, timings);
  auto link = std::make_shared<StandbyLink>(ex, timings);
  base::spawn(ex, handover_task(link, link->resume_count.subscribe(), timings));
  slots.reader.emplace(PendingReadMove{[released](FramedReadHalf half) {
                                         {
                                           std::lock_guard lock(released->mutex);
                                           released->read = std::move(half);
                                         }
                                         retire_when_both_back(released);
                                       },
                                       link, std::move(read_receiver)});
  slots.writer.emplace(PendingWriteMove{[released](FramedWriteHalf half) {
                                          {
                                            std::lock_guard lock(released->mutex);
                                            released->write = std::move(half);
                                          }
                                          retire_when_both_back(released);
                                        },
                                        link, std::move(write_receiver)});
  return ArrivalSenders{std::move(read_sender), std::move(write_sender)};
}

void deliver_new_path(ArrivalSenders& senders, FramedStream new_path, bool keep_standby) {
  auto [read, write] = std::move(new_path).split();
  senders.reader.send(ReadArrival{std::move(read), keep_standby});
  senders.writer.send(WriteArrival{std::move(write), keep_standby});
}

}  // namespace qfh::transport
