#include "setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <pthread.h>

#include "app_state.hpp"
#include "commands/commands.hpp"
#include "client/quit.hpp"
#include "client/session_loop.hpp"
#include "hosting/hosting.hpp"
#include "state/logging.hpp"
#include "transfers/uploads.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/base/log.hpp"

namespace qfh::app {

namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

qfh::shell::Shell* g_app = nullptr;  // the running application, for the invoke handler

// Builds the shell's configuration and checks the embedded front-end.
std::expected<qfh::shell::Context, std::string> generate_context() {
  qfh::shell::Context ctx{app_config(), qfh::shell::embedded_assets()};
  if (auto ok = qfh::shell::check_assets(ctx.assets); !ok) return std::unexpected(ok.error());
  return ctx;
}

struct ContextJob {
  std::optional<std::expected<qfh::shell::Context, std::string>> result;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = generate_context();
  return nullptr;
}

}  // namespace

qfh::shell::AppConfig app_config() {
  qfh::shell::AppConfig c;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = kIdentifier;
  c.windows.push_back({kMainWindow, "index.html", kProductName, 1040, 740, 900, 640, true});
  return c;
}

void focus_main_window(qfh::shell::Shell& app) {
  if (!app.has_window(kMainWindow)) return;
  app.unminimize_window(kMainWindow);
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

void on_second_instance(qfh::shell::Shell& app, std::vector<std::string>, std::string) {
  focus_main_window(app);
}

void on_menu_event(qfh::shell::Shell& app, const std::string& id) {
  if (id == "open") {
    focus_main_window(app);
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

namespace {

// A page that keeps ending cannot show its window; the person learns that, and what to send.
void tell_page_given_up(qfh::shell::Shell& app) {
  auto* dialogs = app.dialogs();
  if (!dialogs) return;
  const auto log = qfh::base::app_data_path(kLogFolderName) / kLogFileName;
  dialogs->message(
      kProductName,
      "QuillFernHarbor could not show its window: the window stopped unexpectedly three "
      "times within a minute.\n\nQuit QuillFernHarbor from its tray icon and start it "
      "again. To report the problem, send the technical log (" +
          log.string() + ") with a few words on what you were doing.",
      qfh::shell::MessageKind::Error, {});
}

// What the window's page showed ends with it: the controller session and the terminal of
// window `main`, whose reloaded page shows why; an open consent prompt is shown again.
void on_page_ended(qfh::shell::Shell& app, const std::string& label, bool reloaded) {
  if (label == kMainWindow) {
    auto handle = shell_app_handle(app);
    if (auto state = app.state<AppState>()) {
      on_main_page_ended_consent(*handle, *state, reloaded, std::chrono::steady_clock::now());
    }
    (void)qfh::base::spawn(qfh::base::Runtime::global().executor(), on_main_page_ended(handle));
  }
  if (label == kIndicatorWindow && !reloaded) {
    if (auto state = app.state<AppState>()) end_session_without_indicator(*state);
  }
  if (!reloaded) tell_page_given_up(app);
}

}  // namespace

void on_window_event(qfh::shell::Shell& app, const std::string& label,
                     qfh::shell::WindowEvent& event) {
  using qfh::shell::WindowEventKind;
  if (event.kind == WindowEventKind::PageEnded) return on_page_ended(app, label, event.reloaded);
  if (event.kind == WindowEventKind::CloseRequested && label == kMainWindow) {
    event.prevent_close = true;
    app.hide_window(kMainWindow);
    (void)qfh::base::spawn(qfh::base::Runtime::global().executor(),
                           on_main_window_closed(shell_app_handle(app)));
    return;
  }
  if (event.kind == WindowEventKind::FilesDropped) {
    qfh::log::info(kTarget, "files dropped on a window",
                   {{"window", label}, {"count", static_cast<unsigned long>(event.paths.size())}});
    auto& runtime = qfh::base::Runtime::global();
    (void)qfh::base::spawn(
        runtime.executor(),
        queue_dropped_files(shell_app_handle(app), event.paths, runtime.blocking_pool()));
  }
}

void setup_app(qfh::shell::Shell& app) {
  // Registered before the loop delivers any command.
  std::shared_ptr<AppState> state = AppState::create(qfh::base::Runtime::global().executor());
  app.manage(state);
  auto tray = app.create_tray(kProductName,
                              {{"open", "Open QuillFernHarbor"}, {"quit", "Quit QuillFernHarbor"}},
                              &on_menu_event);
  if (!tray) std::fprintf(stderr, "warning: no tray icon: %s\n", tray.error().c_str());
  for (const auto& a : app.args()) {
    if (a == kAutostartFlag) {
      app.hide_window(kMainWindow);
      if (host_settings_snapshot(*state).resume) {
        auto& runtime = qfh::base::Runtime::global();
        auto resume =
            resume_hosting_at_login(shell_app_handle(app), HostingDeps::standard(runtime));
        qfh::base::spawn(runtime.executor(), std::move(resume));
      }
      break;
    }
  }
}

void run(int argc, char** argv) {
  start_logging();

  qfh::shell::ShellBuilder builder;
  builder.single_instance(&on_second_instance)
      .autostart({kAutostartFlag})
      .dialog()
      .invoke_handler([](qfh::shell::Call& call) {
        static auto handler = qfh::app::make_invoke_handler(qfh::app::shell_app_handle(*g_app));
        return handler(call);
      })
      .setup(&setup_app)
      .on_window_event(&on_window_event);

  // The context is built on its own thread with a large stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "qfh-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "failed to create the generated context: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(kFatalExitCode);
  }

  auto built = builder.build(std::move(**job.result), argc, argv);
  if (!built) fatal_error("building the application failed: " + built.error());
  if (std::holds_alternative<qfh::shell::HandedOver>(*built)) std::exit(0);
  auto app = std::move(std::get<std::unique_ptr<qfh::shell::Shell>>(*built));
  g_app = app.get();
  int code = app->run();
  exit_after_quit(shell_app_handle(*app), app->state<AppState>(),
                  qfh::base::Runtime::global().executor(), code);
}

}  // namespace qfh::app
