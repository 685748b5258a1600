// Bodies of the session input and view commands. Each takes exactly what it reads, so it can
// be tested without a shell.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/args.hpp"
#include "qfh/base/runtime.hpp"
#include "controller/session_slots.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::app {

// The sending end of the current controller session's input queue, or none.
using InputSlot = Locked<std::shared_ptr<InputQueue>>;

// The input event of an `InputDto`; none for a kind that is not handled. The error describes
// the field that could not be read.
std::expected<std::optional<transport::InputEvent>, std::string> input_from_dto(const Json& dto);
// Offers the event to the current session's queue without waiting; a release that does not
// fit now goes in as soon as there is room, so it is never refused as "input queue is full".
CommandResult queue_input(InputSlot& slot, const transport::InputEvent& event);

// Wakes the presenter of the running picture session, if any; a wake-up given while it does
// not wait is kept for its next wait.
void frame_ack(Locked<std::shared_ptr<base::Notify>>& gate);

// {sdp, stun}: the payload of `qfh://webrtc-offer`.
Json pending_offer_json(const PendingOffer& offer);
// Takes the offer out of the slot (it is empty afterwards either way) and answers it only
// when it belongs to session `current`; otherwise null.
Json take_pending_offer(Locked<PendingOfferSlot>& slot, std::uint64_t current);

// Whether the host of the current controller session announced the capability of `marker`.
// Before any session both read 0, which is no session at all.
bool capability_current(const ClientSessionSlots& slots, const std::atomic<std::uint64_t>& marker);

inline constexpr std::uint32_t kMaxViewFps = 120;
// Stores min(fps, 120); 0 means no cap.
void set_view_fps(std::atomic<std::uint32_t>& cap, std::uint32_t fps);

}  // namespace qfh::app
