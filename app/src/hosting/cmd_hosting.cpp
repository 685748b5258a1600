// The hosting commands that work on the hosting records and the host settings alone: the
// host status, the settings patch, trusted devices, the hosted session's lists, the consent
// answer and removing the unattended password.
#include <algorithm>
#include <system_error>
#include <utility>

#include "activity/activity.hpp"
#include "app_state.hpp"
#include "core/args.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/process.hpp"
#include "qfh/session/chat.hpp"

namespace qfh::app {

namespace {

constexpr const char* kTarget = "app_lib::hosting";

std::string on_off(bool on) { return on ? "ON" : "OFF"; }
std::string allowed(bool on) { return on ? "allowed" : "refused"; }
bool whole_computer(const HostSettings& s) {
  return s.share_whole_computer.value_or(!s.shared_dir);
}

std::expected<std::optional<bool>, std::string> patch_flag(const Json& patch, const char* key) {
  auto it = patch.find(key);
  if (it == patch.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return std::unexpected(json_type_mismatch(*it, "a boolean"));
  return std::optional<bool>(it->get<bool>());
}

std::expected<std::optional<std::uint16_t>, std::string> patch_port(const Json& patch) {
  auto it = patch.find("port");
  if (it == patch.end() || it->is_null()) return std::optional<std::uint16_t>();
  if (!it->is_number_integer()) return std::unexpected(json_type_mismatch(*it, "u16"));
  const bool negative = !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
  if (negative || it->get<std::uint64_t>() > 0xFFFF)
    return std::unexpected("invalid value: integer `" + it->dump() + "`, expected u16");
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(it->get<std::uint64_t>()));
}

CommandResult status_reply(const HostStatus& status) { return serialize_host_status(status); }

}  // namespace

std::expected<SettingsPatch, std::string> parse_settings_patch(const Json& patch) {
  SettingsPatch out;
  auto port = patch_port(patch);
  if (!port) return std::unexpected(port.error());
  out.port = *port;
  struct Field {
    const char* key;
    std::optional<bool> SettingsPatch::*field;
  };
  static constexpr Field kFlags[] = {
      {"unattended", &SettingsPatch::unattended},
      {"allow_control", &SettingsPatch::allow_control},
      {"allow_files", &SettingsPatch::allow_files},
      {"allow_downloads", &SettingsPatch::allow_downloads},
      {"share_whole_computer", &SettingsPatch::share_whole_computer},
  };
  for (const auto& f : kFlags) {
    auto v = patch_flag(patch, f.key);
    if (!v) return std::unexpected(v.error());
    out.*f.field = *v;
  }
  return out;
}

std::optional<std::string> host_settings_change_line(const HostSettings& before,
                                                     const HostSettings& after) {
  std::vector<std::string> changes;
  if (before.unattended != after.unattended)
    changes.push_back("unattended access for trusted devices " + on_off(after.unattended));
  if (before.allow_control != after.allow_control)
    changes.push_back("remote control " + allowed(after.allow_control));
  if (before.allow_files != after.allow_files)
    changes.push_back("incoming files " + allowed(after.allow_files));
  if (before.allow_downloads != after.allow_downloads)
    changes.push_back("browsing and downloading files " + allowed(after.allow_downloads));
  if (whole_computer(before) != whole_computer(after))
    changes.push_back(std::string("controllers browse ") +
                      (whole_computer(after) ? "the whole computer" : "one folder"));
  if (before.port != after.port) changes.push_back("port " + std::to_string(after.port));
  if (changes.empty()) return std::nullopt;
  std::string line = "Hosting settings: ";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i != 0) line += ", ";
    line += changes[i];
  }
  return line;
}

// ---- handlers: context, arguments, body ----

CommandResult cmd_host_status(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return status_reply(build_host_status(**state));
}

CommandResult cmd_update_host_settings(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto raw = inv.args().object("patch");
  if (!raw) return std::unexpected(raw.error());
  auto patch = parse_settings_patch(*raw);
  if (!patch)
    return std::unexpected("invalid args `patch` for command `update_host_settings`: " +
                           patch.error());
  if (patch->port == 0) return std::unexpected(std::string("port must be between 1 and 65535"));

  AppState& s = **state;
  // Both copies are taken under the lock, so the line describes this change and no other.
  HostSettings before, after;
  auto saved = s.host_settings.with([&](HostSettings& current) -> std::expected<void, std::string> {
    before = current;
    HostSettings copy = current;
    if (patch->port) copy.port = *patch->port;
    if (patch->unattended) copy.unattended = *patch->unattended;
    if (patch->allow_control) copy.allow_control = *patch->allow_control;
    if (patch->allow_files) copy.allow_files = *patch->allow_files;
    if (patch->allow_downloads) copy.allow_downloads = *patch->allow_downloads;
    if (patch->share_whole_computer) copy.share_whole_computer = *patch->share_whole_computer;
    if (auto r = save_host_settings(copy); !r) return r;
    after = copy;
    current = std::move(copy);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  if (auto line = host_settings_change_line(before, after)) record_policy_change(s.activity, *line);
  return status_reply(emit_host_status(*inv.app, s));
}

CommandResult cmd_trust_device(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto text = inv.args().text("id");
  if (!text) return std::unexpected(text.error());
  auto id = parse_device_id(*text);
  if (!id) return std::unexpected(id.error());
  if (auto added = add_trusted_device(**state, *id); !added) return std::unexpected(added.error());
  return status_reply(emit_host_status(*inv.app, **state));
}

CommandResult cmd_untrust_device(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto text = inv.args().text("id");
  if (!text) return std::unexpected(text.error());
  auto id = parse_device_id(*text);
  if (!id) return std::unexpected(id.error());
  const std::string hex = id->to_hex();
  bool removed = false;
  auto saved =
      (*state)->host_settings.with([&](HostSettings& current) -> std::expected<void, std::string> {
        HostSettings copy = current;
        removed = std::erase(copy.trusted, hex) > 0;
        if (auto r = save_host_settings(copy); !r) return r;
        current = std::move(copy);
        return {};
      });
  if (!saved) return std::unexpected(saved.error());
  if (removed)
    record_policy_change((*state)->activity, "Removed trusted device " + hex.substr(0, 6));
  return status_reply(emit_host_status(*inv.app, **state));
}

CommandResult cmd_host_chat_history(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return (*state)->hosted_session.with([](const std::optional<HostedSession>& s) {
    Json out = Json::array();
    if (s) {
      for (const auto& e : s->chat) out.push_back(serialize_host_chat_entry(e));
    }
    return out;
  });
}

CommandResult cmd_host_session_files(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return (*state)->hosted_session.with([](const std::optional<HostedSession>& s) {
    Json out = Json::array();
    if (s) {
      for (const auto& e : s->files) out.push_back(serialize_host_file_event(e));
    }
    return out;
  });
}

CommandResult cmd_answer_consent(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto args = inv.args();
  auto controller = args.text("controller");
  if (!controller) return std::unexpected(controller.error());
  auto allow = args.flag("allow");
  if (!allow) return std::unexpected(allow.error());
  auto remember = args.flag("remember");
  if (!remember) return std::unexpected(remember.error());
  auto prompt = args.u64("prompt");
  if (!prompt) return std::unexpected(prompt.error());
  auto id = parse_device_id(*controller);
  if (!id) return std::unexpected(id.error());
  // An answer counts only for the prompt the person saw: one that a newer prompt replaced
  // (its controller may have come back asking for more) is not passed on to that one.
  std::optional<std::uint64_t> open;
  const bool answered = (*state)->pending_consent.with([&](std::optional<PendingConsent>& pending) {
    if (!pending) return false;
    open = pending->prompt;
    if (pending->controller != *id || pending->prompt != *prompt) return false;
    PendingConsent taken = std::move(*pending);
    pending.reset();
    // A prompt whose wait is already over ignores the answer.
    (void)taken.reply.send(ConsentAnswer{*allow, *remember});
    return true;
  });
  if (!answered) {
    log::info(kTarget, "a consent answer for a prompt that is no longer open was ignored",
              {{"prompt", *prompt},
               {"open", open ? std::to_string(*open) : std::string("none")},
               {"controller", id->to_hex()}});
  }
  return Json(nullptr);
}

CommandResult cmd_consent_prompt_gone(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto prompt = inv.args().u64("prompt");
  if (!prompt) return std::unexpected(prompt.error());
  (*state)->prompt_leaving.with([&](std::optional<PromptLeaving>& leaving) {
    if (!leaving || leaving->prompt != *prompt) return;
    (void)leaving->gone.send(true);
    leaving.reset();
  });
  return Json(nullptr);
}

// ---- host chat, received files, the session's windows ----

std::expected<std::uint32_t, std::string> host_chat_send(HostingState& state,
                                                         std::string_view text) {
  auto cleaned = session::clean_chat_text(text);
  if (!cleaned) return std::unexpected(cleaned.error().display());
  auto queued = state.host_chat_sender.with(
      [&](HostChatSlot& slot) -> std::expected<std::uint32_t, std::string> {
        if (!slot.sender) return std::unexpected(std::string("no session is being hosted"));
        // The id is used up even when the line is then refused.
        const std::uint32_t id = ++slot.counter;
        if (slot.sender->try_send(HostChatLine{id, *cleaned})) return id;
        if (!slot.sender->is_open()) return std::unexpected(std::string("the session has ended"));
        return std::unexpected(std::string("too many messages are waiting to be sent"));
      });
  if (!queued) return queued;
  push_host_chat_entry(state,
                       HostChatEntry{"sent", *queued, *cleaned, std::nullopt, unix_time_ms()});
  return queued;
}

std::filesystem::path incoming_folder() {
  if (auto downloads = default_download_dir()) return *downloads;
  return base::app_data_path("incoming");
}

std::expected<void, std::string> open_incoming_folder(const std::string& opener) {
  const std::filesystem::path folder = incoming_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(base::error_text(ec));
  if (auto started = base::start_detached(opener, {folder.string()}); !started)
    return std::unexpected("cannot open " + folder.string() + ": " +
                           base::error_text(started.error()));
  return {};
}

base::Task<CommandResult> pick_shared_folder(AppHandle& app, HostingState& state) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [sender, receiver] = base::OneShot<FolderDialogAnswer>::make(ex);
  auto shared_sender =
      std::make_shared<base::OneShot<FolderDialogAnswer>::Sender>(std::move(sender));
  app.pick_folder(kPickSharedFolderTitle, [shared_sender](FolderDialogAnswer answer) {
    shared_sender->send(std::move(answer));
  });
  shared_sender.reset();  // only the dialog's callback keeps the sending side now
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(std::string("channel closed"));
  if (!*answer) co_return std::unexpected(answer->error());
  if (!**answer) co_return status_reply(emit_host_status(app, state));
  const std::string chosen = ***answer;
  if (auto ok = check_shared_folder(chosen); !ok) co_return std::unexpected(ok.error());
  auto saved =
      state.host_settings.with([&](HostSettings& current) -> std::expected<void, std::string> {
        HostSettings copy = current;
        copy.shared_dir = chosen;
        copy.share_whole_computer = false;
        if (auto r = save_host_settings(copy); !r) return r;
        current = std::move(copy);
        return {};
      });
  if (!saved) co_return std::unexpected(saved.error());
  record_formatted_policy_change(state.activity,
                                 "Hosting settings: controllers browse one folder, " + chosen);
  co_return status_reply(emit_host_status(app, state));
}

base::Task<CommandResult> cmd_start_hosting(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  auto start = start_accepting(inv.app, **state, HostingDeps::standard(*inv.runtime));
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(started.error());
  co_return status_reply(*started);
}

CommandResult cmd_stop_hosting(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return status_reply(stop_accepting(*inv.app, **state));
}

CommandResult cmd_end_hosted_session(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  signal_hosted_session_end(**state);
  return Json(nullptr);
}

CommandResult cmd_host_chat_send(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto text = inv.args().text("text");
  if (!text) return std::unexpected(text.error());
  auto id = host_chat_send(**state, *text);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

CommandResult cmd_open_incoming_folder(Invocation&) {
  if (auto opened = open_incoming_folder(); !opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

base::Task<CommandResult> cmd_pick_shared_folder(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  co_return co_await pick_shared_folder(*inv.app, **state);
}

base::Task<CommandResult> cmd_open_host_session_window(Invocation& inv) {
  open_session_window(*inv.app, true);
  co_return Json(nullptr);
}

base::Task<CommandResult> cmd_indicator_collapse(Invocation& inv) {
  auto collapsed = inv.args().flag("collapsed");
  if (!collapsed) co_return std::unexpected(collapsed.error());
  indicator_collapse(*inv.app, *collapsed);
  co_return Json(nullptr);
}

namespace {

using UnattendedChange = base::Task<std::expected<UnattendedStatus, std::string>> (*)(
    AppHandle&, HostingState&, const HostingDeps&);

base::Task<CommandResult> unattended_change_reply(Invocation& inv, UnattendedChange change) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  const HostingDeps deps = HostingDeps::standard(*inv.runtime);
  auto run = change(*inv.app, **state, deps);
  auto status = co_await std::move(run);
  if (!status) co_return std::unexpected(status.error());
  co_return serialize_unattended_status(*status);
}

}  // namespace

base::Task<CommandResult> cmd_unattended_enable(Invocation& inv) {
  auto reply = unattended_change_reply(inv, &unattended_enable);
  co_return co_await std::move(reply);
}

base::Task<CommandResult> cmd_unattended_disable(Invocation& inv) {
  auto reply = unattended_change_reply(inv, &unattended_disable);
  co_return co_await std::move(reply);
}

CommandResult cmd_clear_unattended_password(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto removed =
      remove_unattended_password(**state, base::app_data_path(admission::kPasswordRecordFileName));
  if (!removed) return std::unexpected(removed.error());
  if (*removed) record_policy_change((*state)->activity, "Unattended password removed");
  return status_reply(emit_host_status(*inv.app, **state));
}

base::Task<CommandResult> set_unattended_password(AppHandle& app, HostingState& state,
                                                  std::string password, base::Runtime& runtime,
                                                  std::filesystem::path file) {
  const admission::DeviceId host = state.identity->device_id();
  auto registration = [password = std::move(password), host]() mutable {
    auto record = admission::create_password_record(password, host);
    base::secure_wipe(password);
    return record;
  };
  std::expected<base::SecretBytes, transport::SecureChannelError> bytes;
  try {
    bytes = co_await base::run_blocking(runtime.blocking_pool(), std::move(registration));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!bytes) co_return std::unexpected(bytes.error().display());
  // Only a record that the host can read is ever stored.
  auto parsed = admission::parse_password_record(bytes->view());
  if (!parsed) co_return std::unexpected(parsed.error().display());
  // The file and the record in force change under the file's write lock, so overlapping
  // calls leave both with the same last writer.
  bool had = false;
  {
    base::WriteTargetLock lock(file);
    if (auto written = base::write_file_atomic(file, bytes->view()); !written)
      co_return std::unexpected(base::error_text(written.error()));
    had = password_fingerprint_snapshot(state).has_value();
    UnattendedPassword entry{std::make_shared<const admission::PasswordRecord>(std::move(*parsed)),
                             admission::password_record_fingerprint(bytes->view())};
    state.unattended_password.set(std::move(entry));
  }
  record_policy_change(state.activity,
                       had ? "Unattended password changed"
                           : "Unattended password set: controllers that know it connect "
                             "without a prompt");
  co_return status_reply(emit_host_status(app, state));
}

base::Task<CommandResult> cmd_set_unattended_password(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  auto password = inv.args().text("password");
  if (!password) co_return std::unexpected(password.error());
  co_return co_await set_unattended_password(
      *inv.app, **state, std::move(*password), *inv.runtime,
      base::app_data_path(admission::kPasswordRecordFileName));
}

// ---- unattended password ----

std::expected<bool, std::string> remove_unattended_password(HostingState& state,
                                                            const std::filesystem::path& file) {
  // Under the file's write lock: a save running meanwhile cannot bring the record back.
  base::WriteTargetLock lock(file);
  std::error_code ec;
  (void)std::filesystem::symlink_status(file, ec);
  if (!ec) {
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(base::error_text(ec));
  } else if (ec != std::errc::no_such_file_or_directory) {
    // Only a missing file may go on: forgetting the record while its file stays would bring
    // the password back at the next start.
    return std::unexpected(base::error_text(ec));
  }
  auto taken = state.unattended_password.with(
      [](std::optional<UnattendedPassword>& entry) { return std::exchange(entry, std::nullopt); });
  return taken.has_value();
}

}  // namespace qfh::app
