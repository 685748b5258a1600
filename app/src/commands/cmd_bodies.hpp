// Bodies of the commands that the command table answers itself: device and security
// information, network settings, launch at login, and the session input and view commands.
// Each takes exactly what it reads, so it can be tested without a shell.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "commands/commands.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/relay_config.hpp"
#include "state/settings.hpp"

namespace qfh::app {

// ---- device and security information ----

// {id, grouped, short, persistent, lan_ip, os, os_label, version}.
Json device_info_json(const transport::Identity& identity, bool persistent,
                      const std::optional<std::string>& lan_ip, const std::string& version);
// The seven adapter rows.
Json protocol_adapters_json();
// The fixed security facts of this build. `audit_location` is where the activity log is
// kept: its file, or "in memory only: <error>".
Json security_posture_json(const std::string& audit_location);

// ---- network settings ----

inline constexpr std::uint16_t kStunPort = 3478;

// The view the front-end shows of the network state: {relay, lan_only, built_in, relay_ca,
// proxy, relay_endpoint, effective_proxy, stun}.
Json network_settings_view(const NetworkState& state);
// "stun:host:3478" for the relay's STUN server, the host in brackets when it is IPv6; none
// while no STUN server is known.
std::optional<std::string> stun_url(const NetworkState& state);

// Trims, resolves on the blocking pool, writes `file`, replaces the state and emits
// `qfh://network`; answers the new view. A refused resolution or a failed write changes
// neither the file nor the state.
base::Task<CommandResult> update_network_settings(AppHandle& app, AppState& state,
                                                  NetworkSettings wanted,
                                                  base::Runtime& runtime,
                                                  transport::ResolveSources sources,
                                                  std::filesystem::path file);

// ---- unattended password ----

// Deletes the record file (a missing file is fine) and then forgets the loaded record.
// Answers whether a record was loaded; a file that exists and cannot be deleted fails with
// the system's text and leaves the loaded record in place.
std::expected<bool, std::string> remove_unattended_password(AppState& state,
                                                            const std::filesystem::path& file);

// ---- pinned hosts ----

// The known-hosts key of an address typed for a protocol adapter (none: the own protocol).
std::expected<std::string, std::string> pin_key_for_adapter(std::string_view addr,
                                                            std::string_view adapter);
// Removes the pin of that address from the store in `store_file`; answers whether one was
// removed, and records the act only then.
CommandResult forget_host(AppState& state, std::string_view addr, std::string_view adapter,
                          const std::filesystem::path& store_file);

// ---- launch at login ----

CommandResult autostart_enabled(AppHandle& app);
// Records "Start with the system ON/OFF" for every change the facility accepts.
CommandResult set_autostart(AppHandle& app, AppState& state, bool on);

// ---- session input and view ----

// The sending end of the current controller session's input queue, or none.
using InputQueue = base::BoundedQueue<transport::InputEvent>;
using InputSlot = Locked<std::shared_ptr<InputQueue>>;

// The input event of an `InputDto`; none for a kind that is not handled. The error describes
// the field that could not be read.
std::expected<std::optional<transport::InputEvent>, std::string> input_from_dto(const Json& dto);
// Offers the event to the current session's queue without waiting.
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
