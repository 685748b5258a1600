// Native file, folder and message dialogs (GtkFileChooserNative, GtkMessageDialog).
// Call on the window thread; the callback runs there when the user has chosen.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qfh::shell {

enum class MessageKind { Info, Warning, Error };

// One entry of a chooser's file-type list: its name and the extensions it shows ("log").
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class Dialogs {
 public:
  // nullopt when the user cancelled.
  using PathsCallback = std::function<void(std::optional<std::vector<std::string>>)>;

  // `parent` is the transient parent (a GtkWindow*), or null.
  explicit Dialogs(std::function<void*()> parent) : parent_(std::move(parent)) {}

  void pick_files(const std::string& title, bool multiple, PathsCallback done);
  void pick_folder(const std::string& title, PathsCallback done);
  // The chooser starts in `start_folder` when that folder exists.
  void save_file(const std::string& title, const std::string& suggested_name, PathsCallback done,
                 const std::vector<FileFilter>& filters = {},
                 const std::optional<std::string>& start_folder = std::nullopt);
  // One existing file; the chooser starts in `start_folder` when that folder exists.
  void open_file(const std::string& title, const std::vector<FileFilter>& filters,
                 const std::optional<std::string>& start_folder, PathsCallback done);
  void message(const std::string& title, const std::string& text, MessageKind kind,
               std::function<void()> done);

 private:
  std::function<void*()> parent_;
};

}  // namespace qfh::shell
