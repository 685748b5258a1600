// What the shell's sources share: the page window and the shell's own state. Private to
// app/src/shell; the program sees shell.hpp only.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_reload.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"

namespace qfh::shell {

inline constexpr const char* kTarget = "app_lib::shell";

// One page window: a GtkWindow holding a WebKitWebView.
class PageWindow final : public PageHost {
 public:
  PageWindow(Shell::Impl& shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}
  ~PageWindow() override;

  std::string label() const override { return config_.label; }
  void run_script(const std::string& script) override;

  std::expected<void, std::string> open();
  // A command call came from the page. A page loaded again after its process ended has run its
  // scripts by then, and the held events run after the task that made the call: its
  // listeners are set up. (The end of the load is no such sign: events run then were lost.)
  void page_called() {
    if (holding_ && reload_committed_) release_held_scripts();
  }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  void destroy();
  void set_inner_size(int width, int height);
  void size_hints(int width, int height);
  void request_attention(AttentionKind kind);
  void focus();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_attention_timeout(gpointer self);
  void clear_attention();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                      guint, guint time, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  void release_held_scripts();
  WebKitWebView* new_view(WebKitWebView* related);
  static gboolean on_replace_view(gpointer self);
  void drop_retiring_spare();

  Shell::Impl& shell_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  guint attention_timer_ = 0;        // informational urgency still shown
  bool urgent_until_focus_ = false;  // critical urgency shown until the window is focused
  ReloadBound reloads_;
  // While the page loads again after its process ended, event scripts wait here for it.
  bool holding_ = false;
  bool reload_committed_ = false;  // the new document of that load has begun
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  guint replace_source_ = 0;  // the view whose process ended is replaced on this idle call
  // The spare view whose process the new view took: kept until the new page has begun there.
  WebKitWebView* retiring_spare_ = nullptr;
};

// Destroys a view that no window holds, and drops the reference kept on it.
void destroy_view(WebKitWebView* view);

// The shell's own state: its windows, plugins and handlers.
struct Shell::Impl {
  Shell* self = nullptr;
  Context context;
  std::vector<std::string> args;
  Bridge bridge;
  WebKitWebContext* web = nullptr;
  bool automation = false;
  // No hardware GL on this computer: the pages are painted and composited on the CPU.
  bool cpu_painting = false;
  std::map<std::string, std::unique_ptr<PageWindow>> windows;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<Dialogs> dialogs;
  SetupFn setup;
  WindowEventFn window_event;
  SecondInstanceFn second_instance;
  MenuEventFn menu_event;
  std::string runtime_folder;
  // A hidden view of the app's origin whose web process is started ahead: a page whose process
  // ended comes back in it without waiting for a new process to start.
  WebKitWebView* spare = nullptr;
  guint spare_timer = 0;
  ReloadBound spare_ends;
  bool spares_given_up = false;
  int exit_code = 0;
  bool running = false;
  bool exit_requested = false;

  PageWindow* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w->view() == view) return label;
    }
    return {};
  }

  void setup_web_context();
  // The settings every page view has (the spare's as well, so that its process suits a page).
  WebKitSettings* new_page_settings() const;
  // Starts a spare after a pause, unless one is there or coming; `take_spare` hands it over
  // (the caller owns it) or answers nullptr.
  void prepare_spare_later();
  WebKitWebView* take_spare();
  void drop_spare();
  static void on_spare_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  static void serve_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_raw_invoke(WebKitURISchemeRequest* request, const std::string& label, std::string name,
                        std::vector<std::pair<std::string, std::string>> headers);
};

}  // namespace qfh::shell
