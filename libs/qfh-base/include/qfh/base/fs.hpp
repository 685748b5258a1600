// Files and folders: atomic writes with explicit modes, private folders, data folders.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include "qfh/base/bytes.hpp"

namespace qfh::base {

inline constexpr mode_t kPrivateFileMode = 0600;  // keys, password records, settings
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPublicFileMode = 0644;

// Creates `dir` and missing parents; folders this call creates get `mode`.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& dir,
                                                    mode_t mode = kPrivateFolderMode);

// The in-process lock of one target path (by its absolute, normalised form). Every
// write_file_atomic of that target holds it from the temporary's creation to the rename, so
// overlapping writers cannot mix their bytes in the one `.tmp`. A caller that keeps a copy of
// the file in memory takes it around the write and the update of its copy, so memory and disk
// agree with the last writer. It may be taken again by the thread that holds it.
class WriteTargetLock {
 public:
  explicit WriteTargetLock(const std::filesystem::path& target);
  ~WriteTargetLock();
  WriteTargetLock(const WriteTargetLock&) = delete;
  WriteTargetLock& operator=(const WriteTargetLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// Creates the parent folder (0700), writes `<name>.tmp` with `mode`, flushes it to disk and
// renames it over `target`, under the target's WriteTargetLock. On failure the target is
// unchanged and no `.tmp` is left.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       ByteView content,
                                                       mode_t mode = kPrivateFileMode);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view content,
                                                       mode_t mode = kPrivateFileMode);

// Whole-file read; the error keeps the system's error code (not found included).
std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path);

// The per-user data folder of `app`: $APPDATA/QuillFernHarbor when APPDATA is set and not
// empty, else $XDG_CONFIG_HOME (default ~/.config)/QuillFernHarbor. Never the working folder.
std::filesystem::path app_data_dir();
// A file or folder inside app_data_dir().
std::filesystem::path app_data_path(std::string_view name);

// The service data folder: $ProgramData/QuillFernHarbor/service when ProgramData is set and not
// empty, else /var/lib/QuillFernHarbor/service.
std::filesystem::path service_data_dir();

// A known user folder by its XDG name ("DOWNLOAD", "VIDEOS"): the entry XDG_<name>_DIR of
// user-dirs.dirs in $XDG_CONFIG_HOME (default ~/.config), else `fallback` under $HOME; none
// when neither gives an absolute path. The folder is not created and need not exist.
std::optional<std::filesystem::path> user_folder(std::string_view xdg_name,
                                                 std::string_view fallback);
// The error text of a known folder that cannot be named.
inline constexpr const char* kUnknownPathText = "unknown path";

// The text of a system error, as shown inside error messages ("No such file or directory").
std::string error_text(const std::error_code& ec);

}  // namespace qfh::base
