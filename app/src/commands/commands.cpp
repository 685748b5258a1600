#include "commands/commands.hpp"

#include <array>
#include <utility>

#include "activity/activity.hpp"
#include "app_state.hpp"
#include "commands/cmd_bodies.hpp"
#include "state/known_hosts.hpp"
#include "client/cmd_session.hpp"
#include "client/dispatch.hpp"
#include "controller/session.hpp"
#include "hosting/hosting.hpp"
#include "hosting/unattended.hpp"
#include "qfh/base/fs.hpp"
#include "recording/recording.hpp"
#include "terminal/ssh_session.hpp"
#include "transfers/downloads.hpp"
#include "transfers/local_list.hpp"
#include "transfers/runner.hpp"
#include "transfers/uploads.hpp"
#include "winrm/winrm.hpp"
#include "qfh/rendezvous/local_addresses.hpp"

namespace qfh::app {

// ---------------------------------------------------------------------------------------
// Handlers: context, then arguments in table order, then the body.

namespace {

#define QFH_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var).error())

#define QFH_CO_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) co_return std::unexpected(std::move(var).error())

CommandResult cmd_device_info(Invocation& inv) {
  QFH_TRY(state, inv.state());
  // No lock is held while the route is asked for.
  std::optional<std::string> lan_ip;
  if (auto route = rendezvous::default_route_address()) lan_ip = route->to_string();
  return device_info_json(*(*state)->identity, (*state)->identity_persistent, lan_ip,
                          inv.app->version());
}

CommandResult cmd_protocol_adapters(Invocation&) { return protocol_adapters_json(); }

CommandResult cmd_security_posture(Invocation& inv) {
  QFH_TRY(state, inv.state());
  return security_posture_json((*state)->activity.storage());
}

CommandResult cmd_network_settings(Invocation& inv) {
  QFH_TRY(state, inv.state());
  return (*state)->network_state.with(
      [](const NetworkState& n) { return network_settings_view(n); });
}

base::Task<CommandResult> cmd_update_network_settings(Invocation& inv) {
  NetworkSettings wanted;
  QFH_CO_TRY(state, inv.state_and_args({{"relay", &wanted.relay},
                                        {"lanOnly", &wanted.lan_only},
                                        {"relayCa", &wanted.relay_ca},
                                        {"proxy", &wanted.proxy}}));
  co_return co_await update_network_settings(*inv.app, **state, std::move(wanted), *inv.runtime,
                                             transport::ResolveSources::system(),
                                             base::app_data_path(kNetworkSettingsFile));
}

base::Task<CommandResult> cmd_local_network_access(Invocation&) {
  // Reaching the local network needs no permission here.
  co_return Json(true);
}

CommandResult cmd_show_main_window(Invocation& inv) {
  inv.app->show_main_window();
  return Json(nullptr);
}

CommandResult cmd_autostart_enabled(Invocation& inv) { return autostart_enabled(*inv.app); }

CommandResult cmd_set_autostart(Invocation& inv) {
  bool on = false;
  QFH_TRY(state, inv.state_and_args({{"on", &on}}));
  return set_autostart(*inv.app, **state, on);
}

CommandResult cmd_set_view_fps(Invocation& inv) {
  std::uint32_t fps = 0;
  QFH_TRY(state, inv.state_and_args({{"fps", &fps}}));
  set_view_fps((*state)->client_session.viewer_frame_rate, fps);
  return Json(nullptr);
}

// What the page showed of the pictures it decodes itself, for the session's summary.
CommandResult cmd_page_figures(Invocation& inv) {
  PageFigures figures;
  QFH_TRY(state, inv.state_and_args(
                     {{"fps_shown", &figures.fps_shown}, {"decode_us", &figures.decode_us}}));
  figures.at = base::Clock::now();
  (*state)->client_session.page_figures.set(figures);
  return Json(nullptr);
}

CommandResult cmd_send_input(Invocation& inv) {
  Json dto;
  QFH_TRY(state, inv.state_and_args({{"event", &dto}}));
  auto event = input_from_dto(dto);
  if (!event) return std::unexpected(event.error());
  if (!event->has_value()) return Json(nullptr);  // a kind this build does not send
  return queue_input((*state)->client_session.input_queue, **event);
}

CommandResult cmd_frame_ack(Invocation& inv) {
  std::optional<bool> missed;
  QFH_TRY(state, inv.state_and_args({{"missed", &missed}}));
  // Noted before the presenter wakes, so that its next picture goes whole.
  if (missed.value_or(false)) {
    (*state)->client_session.frame_missed.store(true);
    (*state)->client_session.qfhc_whole_next.store(true);
  }
  frame_ack((*state)->client_session.frame_gate);
  return Json(nullptr);
}

CommandResult cmd_screen_painted(Invocation& inv) {
  QFH_TRY(state, inv.state());
  screen_painted(**state);
  return Json(nullptr);
}

CommandResult cmd_webrtc_pending_offer(Invocation& inv) {
  QFH_TRY(state, inv.state());
  auto& slots = (*state)->client_session;
  return take_pending_offer(slots.pending_offer, slots.current_session.get());
}

CommandResult cmd_transfer_list(Invocation& inv) {
  QFH_TRY(state, inv.state());
  Json out = Json::array();
  for (const auto& record : (*state)->transfer_records.records())
    out.push_back(serialize_transfer_record(record));
  return out;
}

CommandResult cmd_clear_transfers(Invocation& inv) {
  QFH_TRY(state, inv.state());
  (*state)->transfer_records.clear_transfers(*inv.app);
  return Json(nullptr);
}

CommandResult cmd_downloads_folder(Invocation&) {
  QFH_TRY(dir, default_download_dir());
  return Json(dir->string());
}

base::Task<CommandResult> cmd_local_list(Invocation& inv) {
  QFH_CO_TRY(path, inv.args().text("path"));
  auto listing = co_await local_list(*inv.runtime, std::move(*path));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  co_return serialize_local_listing(*listing);
}

// ---- transfers ----

CommandResult count_result(const std::expected<std::size_t, std::string>& queued) {
  if (!queued) return std::unexpected(queued.error());
  return Json(*queued);
}

base::Task<CommandResult> cmd_retry_transfer(Invocation& inv) {
  std::uint64_t id = 0;
  QFH_CO_TRY(state, inv.state_and_args({{"id", &id}}));
  auto retried = co_await retry_transfer(*inv.app, **state, id);
  if (!retried) co_return std::unexpected(std::move(retried.error()));
  co_return Json(nullptr);
}

base::Task<CommandResult> cmd_cancel_transfer(Invocation& inv) {
  std::uint64_t id = 0;
  QFH_CO_TRY(state, inv.state_and_args({{"id", &id}}));
  co_await cancel_transfer(*inv.app, **state, id);
  co_return Json(nullptr);
}

base::Task<CommandResult> cmd_send_paths(Invocation& inv) {
  std::vector<std::string> paths;
  std::optional<std::vector<std::string>> into;
  QFH_CO_TRY(state, inv.state_and_args({{"paths", &paths}, {"into", &into}}));
  auto queued = co_await send_paths(*inv.app, **state, std::move(paths), std::move(into),
                                    inv.runtime->blocking_pool());
  co_return count_result(queued);
}

base::Task<CommandResult> cmd_send_files(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  auto queued = co_await send_files(*inv.app, **state, inv.runtime->blocking_pool());
  co_return count_result(queued);
}

base::Task<CommandResult> cmd_send_folder(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  auto queued = co_await send_folder(*inv.app, **state, inv.runtime->blocking_pool());
  co_return count_result(queued);
}

base::Task<CommandResult> cmd_set_upload_into(Invocation& inv) {
  std::optional<std::vector<std::string>> into;
  QFH_CO_TRY(state, inv.state_and_args({{"into", &into}}));
  co_await set_upload_into(**state, std::move(into));
  co_return Json(nullptr);
}

base::Task<CommandResult> cmd_remote_list(Invocation& inv) {
  std::vector<std::string> path;
  QFH_CO_TRY(state, inv.state_and_args({{"path", &path}}));
  co_return co_await remote_list(*inv.app, **state, std::move(path));
}

base::Task<CommandResult> cmd_download_remote(Invocation& inv) {
  std::vector<std::string> path;
  bool folder = false;
  std::uint64_t size = 0;
  std::optional<std::string> into;
  QFH_CO_TRY(state, inv.state_and_args(
                        {{"path", &path}, {"folder", &folder}, {"size", &size}, {"into", &into}}));
  auto queued =
      co_await download_remote(*inv.app, **state, std::move(path), folder, size, std::move(into));
  co_return count_result(queued);
}

CommandResult cmd_forget_host(Invocation& inv) {
  std::string addr;
  std::optional<std::string> adapter;
  std::optional<std::string> trust;
  QFH_TRY(state, inv.state_and_args({{"addr", &addr}, {"adapter", &adapter}, {"trust", &trust}}));
  return forget_host(**state, addr, adapter.value_or("qfhp"), base::app_data_path(kKnownHostsFile),
                     trust);
}

CommandResult cmd_chat_available(Invocation& inv) {
  QFH_TRY(state, inv.state());
  const auto& slots = (*state)->client_session;
  return Json(capability_current(slots, slots.chat_ready));
}

CommandResult cmd_lock_screen_host(Invocation& inv) {
  QFH_TRY(state, inv.state());
  const auto& slots = (*state)->client_session;
  return Json(capability_current(slots, slots.lock_screen_seen));
}

// ---- the open controller session ----

base::Task<CommandResult> cmd_chat_send(Invocation& inv) {
  std::string text;
  QFH_CO_TRY(state, inv.state_and_args({{"text", &text}}));
  co_return co_await chat_send(*inv.app, **state, std::move(text));
}

std::expected<std::shared_ptr<shell::Channel>, std::string> channel_arg(Invocation& inv) {
  QFH_TRY(arg, inv.args().object("channel"));
  return inv.app->channel(inv.call.window, *arg);
}

base::Task<CommandResult> cmd_video_subscribe(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  QFH_CO_TRY(channel, channel_arg(inv));
  co_return co_await video_subscribe(*inv.app, **state, std::move(*channel));
}

base::Task<CommandResult> cmd_qfhc_subscribe(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  QFH_CO_TRY(channel, channel_arg(inv));
  co_return qfhc_subscribe(**state, std::move(*channel));
}

base::Task<CommandResult> cmd_video_unsubscribe(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  co_return co_await video_unsubscribe(*inv.app, **state);
}

base::Task<CommandResult> cmd_video_view_size(Invocation& inv) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  QFH_CO_TRY(state, inv.state_and_args({{"width", &width}, {"height", &height}}));
  co_return co_await video_view_size(*inv.app, **state, width, height);
}

base::Task<CommandResult> cmd_video_keyframe(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  co_return co_await video_keyframe(*inv.app, **state);
}

base::Task<CommandResult> cmd_webrtc_state(Invocation& inv) {
  bool active = false;
  QFH_CO_TRY(state, inv.state_and_args({{"active", &active}}));
  co_return co_await webrtc_state(*inv.app, **state, active);
}

base::Task<CommandResult> cmd_webrtc_candidate(Invocation& inv) {
  std::string candidate;
  std::string mid;
  QFH_CO_TRY(state, inv.state_and_args({{"candidate", &candidate}, {"mid", &mid}}));
  transport::ChannelMessage message{
      transport::msg::WebRtcCandidate{std::move(candidate), std::move(mid)}};
  co_return co_await send_to_current_host(*inv.app, **state, std::move(message));
}

base::Task<CommandResult> cmd_webrtc_answer(Invocation& inv) {
  std::string sdp;
  QFH_CO_TRY(state, inv.state_and_args({{"sdp", &sdp}}));
  transport::ChannelMessage message{transport::msg::WebRtcAnswer{std::move(sdp)}};
  co_return co_await send_to_current_host(*inv.app, **state, std::move(message));
}

base::Task<CommandResult> cmd_disconnect_session(Invocation& inv) {
  QFH_CO_TRY(state, inv.state());
  (void)co_await disconnect_client(*inv.app, **state);
  co_return Json(nullptr);
}

#undef QFH_TRY
#undef QFH_CO_TRY

// The commands whose bodies are part of this build. The commands of subsystems that are not
// built yet join this table with them.
constexpr std::array kCommands{
    CommandEntry{"device_info", &cmd_device_info, nullptr},
    CommandEntry{"protocol_adapters", &cmd_protocol_adapters, nullptr},
    CommandEntry{"security_posture", &cmd_security_posture, nullptr},
    CommandEntry{"network_settings", &cmd_network_settings, nullptr},
    CommandEntry{"update_network_settings", nullptr, &cmd_update_network_settings},
    CommandEntry{"local_network_access", nullptr, &cmd_local_network_access},
    CommandEntry{"show_main_window", &cmd_show_main_window, nullptr},
    CommandEntry{"autostart_enabled", &cmd_autostart_enabled, nullptr},
    CommandEntry{"set_autostart", &cmd_set_autostart, nullptr},
    CommandEntry{"send_input", &cmd_send_input, nullptr},
    CommandEntry{"set_view_fps", &cmd_set_view_fps, nullptr},
    CommandEntry{"page_figures", &cmd_page_figures, nullptr},
    CommandEntry{"webrtc_pending_offer", &cmd_webrtc_pending_offer, nullptr},
    CommandEntry{"frame_ack", &cmd_frame_ack, nullptr},
    CommandEntry{"screen_painted", &cmd_screen_painted, nullptr},
    CommandEntry{"transfer_list", &cmd_transfer_list, nullptr},
    CommandEntry{"clear_transfers", &cmd_clear_transfers, nullptr},
    CommandEntry{"downloads_folder", &cmd_downloads_folder, nullptr},
    CommandEntry{"local_list", nullptr, &cmd_local_list},
    CommandEntry{"retry_transfer", nullptr, &cmd_retry_transfer},
    CommandEntry{"cancel_transfer", nullptr, &cmd_cancel_transfer},
    CommandEntry{"send_paths", nullptr, &cmd_send_paths},
    CommandEntry{"send_files", nullptr, &cmd_send_files},
    CommandEntry{"send_folder", nullptr, &cmd_send_folder},
    CommandEntry{"set_upload_into", nullptr, &cmd_set_upload_into},
    CommandEntry{"remote_list", nullptr, &cmd_remote_list},
    CommandEntry{"download_remote", nullptr, &cmd_download_remote},
    CommandEntry{"forget_host", &cmd_forget_host, nullptr},
    CommandEntry{"chat_available", &cmd_chat_available, nullptr},
    CommandEntry{"chat_send", nullptr, &cmd_chat_send},
    CommandEntry{"video_subscribe", nullptr, &cmd_video_subscribe},
    CommandEntry{"qfhc_subscribe", nullptr, &cmd_qfhc_subscribe},
    CommandEntry{"video_unsubscribe", nullptr, &cmd_video_unsubscribe},
    CommandEntry{"video_view_size", nullptr, &cmd_video_view_size},
    CommandEntry{"video_keyframe", nullptr, &cmd_video_keyframe},
    CommandEntry{"webrtc_state", nullptr, &cmd_webrtc_state},
    CommandEntry{"webrtc_candidate", nullptr, &cmd_webrtc_candidate},
    CommandEntry{"webrtc_answer", nullptr, &cmd_webrtc_answer},
    CommandEntry{"connect_session", nullptr, &cmd_connect_session},
    CommandEntry{"disconnect_session", nullptr, &cmd_disconnect_session},
    CommandEntry{"lock_screen_host", &cmd_lock_screen_host, nullptr},
    CommandEntry{"activity_log", &cmd_activity_log, nullptr},
    CommandEntry{"activity_clear", &cmd_activity_clear, nullptr},
    CommandEntry{"activity_export", nullptr, &cmd_activity_export},
    CommandEntry{"recording_start", nullptr, &cmd_recording_start},
    CommandEntry{"recording_chunk", &cmd_recording_chunk, nullptr},
    CommandEntry{"recording_stop", nullptr, &cmd_recording_stop},
    CommandEntry{"list_recordings", nullptr, &cmd_list_recordings},
    CommandEntry{"verify_recording", nullptr, &cmd_verify_recording},
    // Hosting (hosting.hpp, cmd_hosting.cpp)
    CommandEntry{"clear_unattended_password", &cmd_clear_unattended_password, nullptr},
    CommandEntry{"set_unattended_password", nullptr, &cmd_set_unattended_password},
    CommandEntry{"host_status", &cmd_host_status, nullptr},
    CommandEntry{"host_chat_history", &cmd_host_chat_history, nullptr},
    CommandEntry{"host_session_files", &cmd_host_session_files, nullptr},
    CommandEntry{"update_host_settings", &cmd_update_host_settings, nullptr},
    CommandEntry{"trust_device", &cmd_trust_device, nullptr},
    CommandEntry{"untrust_device", &cmd_untrust_device, nullptr},
    CommandEntry{"answer_consent", &cmd_answer_consent, nullptr},
    CommandEntry{"consent_prompt_gone", &cmd_consent_prompt_gone, nullptr},
    CommandEntry{"unattended_status", nullptr, &cmd_unattended_status},
    CommandEntry{"unattended_enable", nullptr, &cmd_unattended_enable},
    CommandEntry{"unattended_disable", nullptr, &cmd_unattended_disable},
    CommandEntry{"start_hosting", nullptr, &cmd_start_hosting},
    CommandEntry{"stop_hosting", &cmd_stop_hosting, nullptr},
    CommandEntry{"end_hosted_session", &cmd_end_hosted_session, nullptr},
    CommandEntry{"host_chat_send", &cmd_host_chat_send, nullptr},
    CommandEntry{"open_incoming_folder", &cmd_open_incoming_folder, nullptr},
    CommandEntry{"pick_shared_folder", nullptr, &cmd_pick_shared_folder},
    CommandEntry{"open_host_session_window", nullptr, &cmd_open_host_session_window},
    CommandEntry{"indicator_collapse", nullptr, &cmd_indicator_collapse},
    CommandEntry{"winrm_probe", nullptr, &cmd_winrm_probe},
    CommandEntry{"winrm_enable_rdp", nullptr, &cmd_winrm_enable_rdp},
    // SSH terminal (terminal/ssh_session.hpp)
    CommandEntry{"ssh_connect", nullptr, &cmd_ssh_connect},
    CommandEntry{"ssh_input", &cmd_ssh_input, nullptr},
    CommandEntry{"ssh_resize", &cmd_ssh_resize, nullptr},
    CommandEntry{"ssh_disconnect", nullptr, &cmd_ssh_disconnect},
    CommandEntry{"ssh_pick_key", nullptr, &cmd_ssh_pick_key},
    CommandEntry{"ssh_clear_key", &cmd_ssh_clear_key, nullptr},
};

void answer(shell::Reply& reply, const CommandResult& result) {
  if (result)
    reply.resolve(*result);
  else
    reply.reject(result.error());
}

base::Task<void> run_async(Invocation inv, AsyncHandler handler) {
  // Parameters live in this frame, so the handler's reference stays valid across waits.
  CommandResult result = co_await handler(inv);
  answer(inv.call.reply, result);
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < kMinCommandName || n > kMaxCommandName) return nullptr;
  for (const auto& entry : kCommands) {
    if (entry.name.size() == n && entry.name == name) return &entry;
  }
  return nullptr;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& entry : kCommands) out.push_back(entry.name);
  return out;
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<AppHandle> app, base::Runtime* runtime) {
  return [app = std::move(app), runtime](shell::Call& call) -> bool {
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;
    base::Runtime* rt = runtime != nullptr ? runtime : &base::Runtime::global();
    Invocation inv{std::move(call), app, rt};
    if (entry->sync != nullptr) {
      CommandResult result = entry->sync(inv);
      answer(inv.call.reply, result);
    } else {
      base::spawn(rt->executor(), run_async(std::move(inv), entry->async));
    }
    return true;
  };
}

}  // namespace qfh::app
