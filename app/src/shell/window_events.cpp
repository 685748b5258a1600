// The window events handed to the program's handler: a close request and dropped files.
#include "shell/shell_private.hpp"

namespace qfh::shell {

gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  WindowEvent event{WindowEventKind::CloseRequested, {}, false};
  auto label = self->config_.label;
  auto& shell = self->shell_;
  if (shell.window_event) shell.window_event(*shell.self, label, event);
  if (event.prevent_close) return TRUE;
  // Not kept: the window goes away (after this handler returns).
  run_on_window_thread([&shell, label] { shell.windows.erase(label); });
  return TRUE;
}

void PageWindow::on_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                         guint, guint time, gpointer self_ptr) {
  auto* self = static_cast<PageWindow*>(self_ptr);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;  // not files: the page handles it
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // Dropped files never become a navigation of the page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  WindowEvent event{WindowEventKind::FilesDropped, std::move(paths), false};
  auto& shell = self->shell_;
  if (shell.window_event) shell.window_event(*shell.self, self->config_.label, event);
}

}  // namespace qfh::shell
