// What the hosted session reports to app: chat (kept in the session's history, shown in the
// session window, pushed to the front-end) and audit events (the activity log, the session's
// file list and recording flag).
#include <type_traits>
#include <utility>
#include <variant>

#include "activity/activity.hpp"
#include "hosting/hosting.hpp"

namespace qfh::app {

namespace {

template <class T>
void push_bounded(std::deque<T>& list, T value) {
  while (list.size() >= kHostedSessionListMax) list.pop_front();
  list.push_back(std::move(value));
}

// The file event an audit event stands for, when it is one of the four file variants.
std::optional<HostFileEvent> file_event(const audit::AuditEvent& event, std::uint64_t now) {
  using E = audit::AuditEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<HostFileEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::FileReceived>) {
          return HostFileEvent{"received", e.name, e.size, e.sha256, std::nullopt, now};
        } else if constexpr (std::is_same_v<T, E::FileRejected>) {
          return HostFileEvent{"refused", e.name, 0, std::nullopt, e.reason, now};
        } else if constexpr (std::is_same_v<T, E::FileSent>) {
          return HostFileEvent{"sent", e.name, e.size, e.sha256, std::nullopt, now};
        } else if constexpr (std::is_same_v<T, E::FileSendFailed>) {
          return HostFileEvent{"not_sent", e.name, 0, std::nullopt, e.reason, now};
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

// Handles one chat report: kept, the window shown for a message, pushed to the front-end.
void forward_one(AppHandle& app, const session::HostChatEvent& event) {
  HostChatEntry entry = host_chat_entry(event, unix_time_ms());
  if (auto state = hosting_state(app)) push_host_chat_entry(*state, entry);
  if (std::holds_alternative<session::HostChatEvent::Message>(event.value))
    open_session_window(app, false);
  app.emit(kHostChatEvent, serialize_host_chat_entry(entry));
}

}  // namespace

void push_host_chat_entry(HostingState& state, const HostChatEntry& entry) {
  state.hosted_session.with([&](std::optional<HostedSession>& s) {
    if (s) push_bounded(s->chat, entry);
  });
}

HostChatEntry host_chat_entry(const session::HostChatEvent& event, std::uint64_t time_ms) {
  using Ev = session::HostChatEvent;
  return std::visit(
      [&](const auto& e) -> HostChatEntry {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Ev::Message>) {
          return {"message", e.id, e.text, std::nullopt, time_ms};
        } else if constexpr (std::is_same_v<T, Ev::Delivered>) {
          return {"delivered", e.id, std::nullopt, std::nullopt, time_ms};
        } else {
          return {"failed", e.id, std::nullopt, e.reason, time_ms};
        }
      },
      event.value);
}

base::Task<void> forward_host_chat(std::shared_ptr<AppHandle> app,
                                   std::shared_ptr<session::HostChatEventQueue> events) {
  // Nothing is raced against the receive, so an event it took is always handled. Stopping
  // the task ends a receive that took nothing; one that took an event still delivers it.
  for (;;) {
    std::optional<session::HostChatEvent> event;
    try {
      event = co_await events->receive();
    } catch (const boost::system::system_error&) {
      // stopped: the engine has returned
    }
    if (!event) break;
    forward_one(*app, *event);
  }
  // What the engine left in the queue is still shown.
  while (auto event = events->try_receive()) forward_one(*app, *event);
}

std::expected<void, audit::AuditError> emit_host_file_event(AppHandle& app, HostingState& state,
                                                            const audit::AuditEvent& event) {
  auto file = file_event(event, unix_time_ms());
  if (auto recorded = record_activity(state.activity, event); !recorded) return recorded;
  // Shown with the status that follows the session's end.
  if (const auto* ended = std::get_if<audit::AuditEvent::SessionEnded>(&event.value))
    state.last_session_end.set(ended->reason);
  if (const auto* rec = std::get_if<audit::AuditEvent::RecordingChanged>(&event.value)) {
    state.hosted_session.with([&](std::optional<HostedSession>& s) {
      if (s) s->recording = rec->active;
    });
    emit_host_status(app, state);
  }
  if (file) {
    state.hosted_session.with([&](std::optional<HostedSession>& s) {
      if (s) push_bounded(s->files, *file);
    });
    app.emit(kHostFileEvent, serialize_host_file_event(*file));
  }
  return {};
}

}  // namespace qfh::app
