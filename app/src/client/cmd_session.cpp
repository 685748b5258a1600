// The session input and view commands.
#include <algorithm>
#include <limits>
#include <system_error>

#include "activity/activity.hpp"
#include "client/cmd_session.hpp"
#include "qfh/base/fs.hpp"

namespace qfh::app {

// ---- session input and view ----

namespace {

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

// Reads member `name` of `dto` when present; `out` keeps its default otherwise.
std::expected<void, std::string> read_i32(const Json& dto, const char* name, std::int32_t& out) {
  auto it = dto.find(name);
  if (it == dto.end()) return {};
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected("invalid value: integer `" + it->dump() + "`, expected i32");
    out = static_cast<std::int32_t>(n);
    return {};
  }
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
      return std::unexpected("invalid value: integer `" + it->dump() + "`, expected i32");
    out = static_cast<std::int32_t>(n);
    return {};
  }
  return std::unexpected(json_type_mismatch(*it, "i32"));
}

std::expected<void, std::string> read_u32(const Json& dto, const char* name, std::uint32_t& out) {
  auto it = dto.find(name);
  if (it == dto.end()) return {};
  if (it->is_number_integer()) {  // signed or unsigned storage
    bool negative = !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
    if (negative || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("invalid value: integer `" + it->dump() + "`, expected u32");
    out = it->get<std::uint32_t>();
    return {};
  }
  return std::unexpected(json_type_mismatch(*it, "u32"));
}

std::expected<void, std::string> read_text(const Json& dto, const char* name, std::string& out) {
  auto it = dto.find(name);
  if (it == dto.end()) return {};
  if (!it->is_string()) return std::unexpected(json_type_mismatch(*it, "a string"));
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> read_bool(const Json& dto, const char* name, bool& out) {
  auto it = dto.find(name);
  if (it == dto.end()) return {};
  if (!it->is_boolean()) return std::unexpected(json_type_mismatch(*it, "a boolean"));
  out = it->get<bool>();
  return {};
}

}  // namespace

std::expected<std::optional<transport::InputEvent>, std::string> input_from_dto(const Json& dto) {
  if (!dto.is_object()) return std::unexpected(json_type_mismatch(dto, "struct InputDto"));
  // Every field must be readable, whatever the kind.
  auto kind_it = dto.find("kind");
  if (kind_it == dto.end()) return std::unexpected(missing_field("kind"));
  if (!kind_it->is_string()) return std::unexpected(json_type_mismatch(*kind_it, "a string"));
  const std::string kind = kind_it->get<std::string>();
  std::int32_t x = 0, y = 0, dx = 0, dy = 0;
  std::string button;
  bool pressed = false;
  std::uint32_t code = 0;
  for (auto step : {read_i32(dto, "x", x), read_i32(dto, "y", y), read_text(dto, "button", button),
                    read_bool(dto, "pressed", pressed), read_u32(dto, "code", code),
                    read_i32(dto, "dx", dx), read_i32(dto, "dy", dy)}) {
    if (!step) return std::unexpected(step.error());
  }

  using transport::InputEvent;
  if (kind == "move") return InputEvent(InputEvent::MouseMove{x, y});
  if (kind == "button") {
    auto b = button == "right"    ? InputEvent::Button::Right
             : button == "middle" ? InputEvent::Button::Middle
                                  : InputEvent::Button::Left;
    return InputEvent(InputEvent::MouseButton{b, pressed});
  }
  if (kind == "scroll") return InputEvent(InputEvent::Wheel{dx, dy});
  if (kind == "key") return InputEvent(InputEvent::Key{code, pressed});
  return std::optional<InputEvent>();
}

CommandResult queue_input(InputSlot& slot, const transport::InputEvent& event) {
  return slot.with([&](std::shared_ptr<InputQueue>& queue) -> CommandResult {
    if (!queue) return std::unexpected(std::string("no active session"));
    // Never waits for room: a slow session makes input fail instead of piling up.
    switch (queue->offer(event)) {
      case InputQueue::Offer::Queued:
        return Json(nullptr);
      case InputQueue::Offer::Closed:
        return std::unexpected(std::string("the session has ended"));
      case InputQueue::Offer::Full:
        break;
    }
    return std::unexpected(std::string("input queue is full"));
  });
}

void frame_ack(Locked<std::shared_ptr<base::Notify>>& gate) {
  gate.with([](const std::shared_ptr<base::Notify>& notify) {
    if (notify) notify->notify_one();
  });
}

Json pending_offer_json(const PendingOffer& offer) {
  Json out = Json::object();
  out["sdp"] = offer.sdp;
  out["stun"] = offer.stun ? Json(*offer.stun) : Json(nullptr);
  return out;
}

Json take_pending_offer(Locked<PendingOfferSlot>& slot, std::uint64_t current) {
  auto taken = slot.with([](PendingOfferSlot& s) {
    return std::pair(s.session, std::exchange(s.offer, std::nullopt));
  });
  // An offer left by an earlier session is dropped, never shown to a later one.
  if (!taken.second || taken.first != current) return Json(nullptr);
  return pending_offer_json(*taken.second);
}

bool capability_current(const ClientSessionSlots& slots, const std::atomic<std::uint64_t>& marker) {
  const std::uint64_t current = slots.current_session.get();
  return current != 0 && marker.load() == current;
}

void set_view_fps(std::atomic<std::uint32_t>& cap, std::uint32_t fps) {
  cap.store(std::min(fps, kMaxViewFps));
}

}  // namespace qfh::app
