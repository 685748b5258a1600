#include "shell/dialog.hpp"

#include <gtk/gtk.h>

namespace qfh::shell {

namespace {

struct Pending {
  Dialogs::PathsCallback done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::vector<std::string>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    result = std::move(paths);
  }
  auto done = std::move(pending->done);
  delete pending;
  g_object_unref(dialog);
  if (done) done(std::move(result));
}

void run_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                 bool multiple, const std::string* suggested, Dialogs::PathsCallback done,
                 const std::vector<FileFilter>& filters = {},
                 const std::optional<std::string>& start_folder = std::nullopt) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (suggested) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested->c_str());
  }
  // A folder that does not resolve leaves the chooser where it starts by itself.
  if (start_folder && g_file_test(start_folder->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder->c_str());
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // the chooser takes ownership
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response),
                   new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void Dialogs::pick_files(const std::string& title, bool multiple, PathsCallback done) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_OPEN, multiple, nullptr, std::move(done));
}

void Dialogs::pick_folder(const std::string& title, PathsCallback done) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, nullptr, std::move(done));
}

void Dialogs::save_file(const std::string& title, const std::string& suggested_name,
                        PathsCallback done, const std::vector<FileFilter>& filters,
                        const std::optional<std::string>& start_folder) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_SAVE, false, &suggested_name, std::move(done), filters,
              start_folder);
}

void Dialogs::open_file(const std::string& title, const std::vector<FileFilter>& filters,
                        const std::optional<std::string>& start_folder, PathsCallback done) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_OPEN, false, nullptr, std::move(done), filters, start_folder);
}

void Dialogs::message(const std::string& title, const std::string& text, MessageKind kind,
                      std::function<void()> done) {
  GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr),
                             GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* cb = new std::function<void()>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* fn = static_cast<std::function<void()>*>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (*fn) (*fn)();
                     delete fn;
                   }),
                   cb);
  gtk_widget_show(dialog);
}

}  // namespace qfh::shell
