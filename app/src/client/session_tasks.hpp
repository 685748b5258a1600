// The small tasks beside an own-protocol session's main loop that talk to the host: the
// keepalive, the latency probe and the forwarding of the user's input; and the round trip
// that a Pong completes.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "controller/input_queue.hpp"
#include "controller/session.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::app {

class AppHandle;

struct SessionTaskTimings {
  std::chrono::milliseconds keepalive_period{
      15000};                                    // the first Keepalive one period after the start
  std::chrono::milliseconds probe_period{1000};  // a Ping per period while probes are enabled
  SessionTimings send{};
};

// Sends Keepalive once a period for session `number`; ends at the first failed send.
base::Task<void> keepalive_task(std::shared_ptr<AppHandle> app, std::uint64_t number,
                                SessionTaskTimings timings = {});

// While the counters' probes are enabled, sends Ping 1, 2, ... once a period and keeps the
// newest one's sequence and send time for its Pong; ends at the first failed send.
base::Task<void> latency_probe_task(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<SessionCounters> counters, std::uint64_t number,
                                    SessionTaskTimings timings = {});

// Sends each queued event as an Input message, in queue order; ends when the queue closes or
// a send fails.
base::Task<void> input_forward_task(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<InputQueue> queue, std::uint64_t number,
                                    SessionTimings timings = {});

// A Pong answering the newest Ping sets the last round trip (in microseconds, at least 1) and
// empties the ping slot; any other Pong changes nothing. Answers whether it was taken.
bool note_pong(SessionCounters& counters, std::uint32_t sequence, base::Clock::time_point now);

}  // namespace qfh::app
