// The shell's life: building it with its plugins, the tray, running the loop and ending it.
#include "shell/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "qfh/base/log.hpp"
#include "shell/shell_private.hpp"

namespace qfh::shell {

namespace {

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("app") : p.string();
}

// Hardware GL needs a DRM render node this process may open, and nobody asking for Mesa's
// software renderer; otherwise GL is that renderer, whose use on the engine's painting threads
// has crashed the page's process, and which costs more than painting on the CPU outright.
bool hardware_gl_available() {
  if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft && *soft && *soft != '0')
    return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD") &&
        ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shell

Shell::Shell() : impl_(std::make_unique<Impl>()) { impl_->self = this; }
Shell::~Shell() {
  impl_->drop_spare();
  impl_->windows.clear();
  impl_->tray.reset();
}

const AppConfig& Shell::config() const { return impl_->context.config; }
const std::vector<std::string>& Shell::args() const { return impl_->args; }
Bridge& Shell::bridge() { return impl_->bridge; }

std::expected<void, std::string> Shell::create_tray(const std::string& tooltip,
                                                    std::vector<TrayItem> items,
                                                    MenuEventFn on_menu) {
  std::vector<Tray::Item> entries;
  for (auto& i : items) entries.push_back({i.id, i.text});
  impl_->menu_event = std::move(on_menu);
  auto* impl = impl_.get();
  auto tray = Tray::create(impl_->context.config.identifier, tooltip, impl_->runtime_folder,
                           "quillfernharbor", entries, [impl](const std::string& id) {
                             if (impl->menu_event) impl->menu_event(*impl->self, id);
                           });
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}
bool Shell::has_tray() const { return impl_->tray != nullptr; }

Autostart* Shell::autostart() { return impl_->autostart.get(); }
Dialogs* Shell::dialogs() { return impl_->dialogs.get(); }

void Shell::request_exit(int code) {
  auto* impl = impl_.get();
  run_on_window_thread([impl, code] {
    if (impl->exit_requested) return;
    impl->exit_requested = true;
    impl->exit_code = code;
    if (impl->running) gtk_main_quit();
  });
}

namespace {

// The window icon, drawn from the embedded "icon.svg"; it is also written as a PNG for the
// tray host, which reads icons from files.
void install_icons(const AssetTable& assets, const std::string& folder) {
  const EmbeddedAsset* svg = nullptr;
  for (std::size_t i = 0; i < assets.count; ++i) {
    if (std::strcmp(assets.assets[i].path, "/icon.svg") == 0) svg = &assets.assets[i];
  }
  if (!svg) return;
  auto bytes = inflate_asset(*svg);
  if (!bytes) return;
  GList* icons = nullptr;
  for (int size : {32, 128, 256}) {
    GInputStream* in = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    GdkPixbuf* pix = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, nullptr);
    g_object_unref(in);
    if (!pix) continue;
    if (size == 128 && !folder.empty()) {
      auto path = folder + "/quillfernharbor.png";
      gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
    }
    icons = g_list_append(icons, pix);
  }
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

}  // namespace

int Shell::run() {
  auto& impl = *impl_;
  install_icons(impl.context.assets, impl.runtime_folder);
  if (impl.instance) {
    impl.instance->listen([this](Handover h) {
      if (impl_->second_instance)
        impl_->second_instance(*this, std::move(h.args), std::move(h.cwd));
    });
  }
  for (const auto& w : impl.context.config.windows) {
    if (auto made = create_window(w); !made) {
      qfh::log::error(kTarget, "a window could not be created",
                      {{"label", w.label}, {"error", made.error()}});
    }
  }
  if (impl.setup) impl.setup(*this);
  if (!impl.exit_requested) {
    impl.running = true;
    gtk_main();
    impl.running = false;
  }
  return impl.exit_code;
}

// ---------------------------------------------------------------------------------------
// Builder

struct ShellBuilder::Parts {
  bool single_instance = false;
  SecondInstanceFn second_instance;
  std::optional<std::vector<std::string>> autostart_args;
  bool dialog = false;
  InvokeHandler invoke;
  SetupFn setup;
  WindowEventFn window_event;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::single_instance(SecondInstanceFn fn) {
  parts_->single_instance = true;
  parts_->second_instance = std::move(fn);
  return *this;
}
ShellBuilder& ShellBuilder::autostart(std::vector<std::string> launch_args) {
  parts_->autostart_args = std::move(launch_args);
  return *this;
}
ShellBuilder& ShellBuilder::dialog() {
  parts_->dialog = true;
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupFn fn) {
  parts_->setup = std::move(fn);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventFn fn) {
  parts_->window_event = std::move(fn);
  return *this;
}

std::expected<std::variant<std::unique_ptr<Shell>, HandedOver>, std::string> ShellBuilder::build(
    Context context, int argc, char** argv) {
  std::unique_ptr<Shell> shell(new Shell());
  auto& impl = *shell->impl_;
  for (int i = 1; i < argc; ++i) impl.args.emplace_back(argv[i]);
  impl.context = std::move(context);
  const auto& cfg = impl.context.config;

  if (parts_->single_instance) {
    char cwd[4096];
    Handover launch{impl.args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
    auto acquired = SingleInstance::acquire(cfg.identifier, launch);
    if (!acquired) {
      // Without the check the program still works; only a second launch is not caught.
      std::fprintf(stderr, "warning: no single-instance check: %s\n", acquired.error().c_str());
    } else if (std::holds_alternative<SingleInstance::HandedOff>(*acquired)) {
      return HandedOver{};
    } else {
      impl.instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    }
    if (auto folder = SingleInstance::folder(cfg.identifier))
      impl.runtime_folder = folder->string();
  }
  impl.second_instance = std::move(parts_->second_instance);

  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  g_set_application_name(cfg.product_name.c_str());

  // Driven by WebKit's WebDriver, which starts the program with --automation and an
  // inspector address; never otherwise.
  impl.automation =
      std::find(impl.args.begin(), impl.args.end(), "--automation") != impl.args.end() &&
      std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  impl.cpu_painting = !hardware_gl_available();
  if (impl.cpu_painting)
    qfh::log::info(kTarget, "no hardware GL here: the pages are painted on the CPU", {});
  impl.setup_web_context();

  if (parts_->autostart_args) {
    impl.autostart = std::make_unique<Autostart>(cfg.identifier, cfg.product_name,
                                                 executable_path(), *parts_->autostart_args);
  }
  if (parts_->dialog) {
    auto* impl_ptr = &impl;
    impl.dialogs = std::make_unique<Dialogs>([impl_ptr]() -> void* {
      if (impl_ptr->context.config.windows.empty()) return nullptr;
      auto* w = impl_ptr->find(impl_ptr->context.config.windows.front().label);
      return w ? static_cast<void*>(w->window()) : nullptr;
    });
  }
  impl.bridge.set_invoke_handler(std::move(parts_->invoke));
  impl.setup = std::move(parts_->setup);
  impl.window_event = std::move(parts_->window_event);
  return shell;
}

}  // namespace qfh::shell
