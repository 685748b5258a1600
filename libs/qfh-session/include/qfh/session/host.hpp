// The host session engine's per-session values and the tasks that feed the controller: the
// host sender (the only task that writes to the channel once a session is active), the
// once-a-second host report task and the host chat task.
//
//   auto outbound = std::make_shared<OutboundQueue>(ex, kOutboundQueueLen);
//   auto [alive, alive_rx] = SenderAlive::make(ex);
//   SenderInputs in{std::move(writer), 30s, 15s, units, cursor, outbound, bulk, control,
//                   std::move(alive)};
//   auto sender = base::spawn(ex, host_sender(std::move(in)));
//   co_await outbound->send(std::move(message));   // false once the sender has ended
//
// A "clone of a sending end" is a shared_ptr to the queue. BoundedQueue closes only when
// someone closes it, so where a receiving end goes away its consumer closes the queue.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "qfh/base/runtime.hpp"
#include "qfh/media/cursor.hpp"
#include "qfh/media/screen_loop.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::session {

// ---- shared per-session values ----

inline constexpr std::size_t kOutboundQueueLen = 16;
inline constexpr std::size_t kBulkQueueLen = 32;
inline constexpr std::size_t kChatQueueLen = 32;

// Control messages of the session and its tasks, in the order they are queued.
using OutboundQueue = base::BoundedQueue<transport::ChannelMessage>;
// File-data chunks and the messages that must stay behind them.
using BulkQueue = base::BoundedQueue<transport::ChannelPayload>;
// The newest cursor image and position, written by the screen thread.
using CursorWatch = base::Watch<media::CursorState>;
// Never sent: host_sender holds the only sender, and dropping it wakes the session.
using SenderAlive = base::OneShot<std::monostate>;
// `reports_supported` and `chat_supported`: a byte the session loop writes at each Hello.
using SharedFlag = std::shared_ptr<std::atomic<std::uint8_t>>;
inline SharedFlag make_shared_flag(bool value = false) {
  return std::make_shared<std::atomic<std::uint8_t>>(value ? 1 : 0);
}

// ---- host sender ----

// Every screen unit gives the bulk queue at least this much credit, spent before the next wait.
inline constexpr std::uint64_t kMinBulkCredit = 262144;
// What a message costs against that credit (a chunk costs its data length).
inline constexpr std::uint64_t kMessageCost = 64;
// The chunk index is a u16: a unit has at most this many chunks.
inline constexpr std::uint64_t kMaxChunksPerUnit = 65536;
// An idle interval too long to add to the clock puts the keepalive this far ahead instead.
inline constexpr std::chrono::seconds kFarIdleDeadline{31536000};

// What host_sender is given; it owns all of it and releases all of it when it ends.
struct SenderInputs {
  transport::ChannelWriter writer;
  std::chrono::milliseconds send_timeout{30000};  // each send, chunk or flush
  std::chrono::milliseconds idle_interval{15000};  // quiet time before a Keepalive
  std::shared_ptr<media::ScreenUnitQueue> units;   // null or closed: no screen units
  std::shared_ptr<CursorWatch> cursor;             // null: closed from the start (no screen thread)
  std::shared_ptr<OutboundQueue> outbound;         // its closing ends the sender
  std::shared_ptr<BulkQueue> bulk;                 // null or closed: no bulk traffic
  std::shared_ptr<media::ScreenControl> control;   // bytes_sent; the stale-deflate test
  SenderAlive::Sender alive;                       // dropped when the sender ends
};

// The number of chunks a unit of `length` bytes is cut into: 1 for an empty unit, else
// ceil(length / 60000); nullopt when that is more chunks than a u16 index can number.
std::optional<std::uint32_t> chunk_count(std::uint64_t length);

// Sends everything the host sends once a session is active, in strict priority: outbound
// messages, cursor changes, screen units (in chunks), bulk items, keepalives; each screen unit
// lends the bulk queue max(unit length, 256 KiB) of credit. Ends when the outbound queue closes,
// a send fails or times out, or after a Bye (flushed and followed by the shut-down of the
// sending direction). At its end, whatever the cause (a stop through its TaskHandle too), it
// closes the screen-unit, outbound and bulk queues and releases the writer and `alive`.
base::Task<void> host_sender(SenderInputs inputs);

// ---- host report task ----

inline constexpr std::chrono::milliseconds kReportPeriod{1000};

// Once a period (the first tick at once, no catch-up burst after a late one) takes the
// ScreenControl counters and, while `reports_supported` is set, offers a HostReport to the
// outbound queue without waiting: a full queue loses that report, a closed one ends the task.
base::Task<void> host_report_task(std::shared_ptr<media::ScreenControl> control,
                                  std::shared_ptr<OutboundQueue> outbound,
                                  SharedFlag reports_supported,
                                  std::chrono::milliseconds period = kReportPeriod);

// ---- host chat ----

// One line the person at the host writes; `id` is echoed in every event about it.
struct HostChatLine {
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const HostChatLine&) const = default;
};

// The variants of HostChatEvent (reached as HostChatEvent::Message, ...).
namespace chat_event {
struct Message {  // the controller wrote; `text` is cleaned
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const Message&) const = default;
};
struct Delivered {  // the controller acknowledged a host line
  std::uint32_t id = 0;
  bool operator==(const Delivered&) const = default;
};
struct Failed {  // a host line was not sent
  std::uint32_t id = 0;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace chat_event

// What the session tells the embedding program about chat.
struct HostChatEvent {
  using Message = chat_event::Message;
  using Delivered = chat_event::Delivered;
  using Failed = chat_event::Failed;
  using Variant = std::variant<Message, Delivered, Failed>;
  Variant value;

  HostChatEvent() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  HostChatEvent(T v) : value(std::move(v)) {}
  bool operator==(const HostChatEvent&) const = default;
};

using HostChatLineQueue = base::BoundedQueue<HostChatLine>;
using HostChatEventQueue = base::BoundedQueue<HostChatEvent>;

// The embedding program writes lines and drains events; the session only offers events.
struct ChatChannels {
  std::shared_ptr<HostChatLineQueue> lines;
  std::shared_ptr<HostChatEventQueue> events;
  static ChatChannels make(base::Executor ex) {
    return {std::make_shared<HostChatLineQueue>(ex, kChatQueueLen),
            std::make_shared<HostChatEventQueue>(ex, kChatQueueLen)};
  }
};

inline constexpr const char* kChatUnsupportedText = "the other side runs a version without chat";

// Sends each host line as Chat once cleaned, waiting for room in the outbound queue; a line
// the controller's version cannot take, or a refused text, becomes a Failed event (offered,
// never waited for). Ends when the line queue or the outbound queue closes.
base::Task<void> host_chat_task(std::shared_ptr<HostChatLineQueue> lines,
                                std::shared_ptr<HostChatEventQueue> events, SharedFlag chat_supported,
                                std::shared_ptr<OutboundQueue> outbound);

}  // namespace qfh::session
