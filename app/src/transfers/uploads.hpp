// Uploads to the host of the open own-protocol session: the chosen files and folders walked on
// the blocking pool into upload jobs of the transfer list, by path, by picker or by a drop on
// a window, and the host folder they go into when none is named.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "qfh/base/runtime.hpp"

namespace qfh::app {

class AppHandle;
struct TransfersState;

// At most this many files per command, and this many folder levels below a chosen path.
inline constexpr std::size_t kMaxUploadFiles = 100000;
inline constexpr int kMaxUploadDepth = 32;

inline constexpr const char* kSendFilesTitle = "Send files to the remote host";
inline constexpr const char* kSendFolderTitle = "Send a folder to the remote host";

// One file found under a chosen path: the chosen folder's own name and the sub-folders down
// to it (none for a file chosen by itself), and its size.
struct CollectedFile {
  std::filesystem::path path;
  std::vector<std::string> folders;
  std::uint64_t size = 0;
  bool operator==(const CollectedFile&) const = default;
};

// Appends the regular files under `path` in path order. Links are never followed, unreadable
// paths are skipped, and nothing is added past the file limit or below the depth limit.
void collect_folder_files(const std::filesystem::path& path,
                          const std::vector<std::string>& folders, std::vector<CollectedFile>& list,
                          int depth);

// Walks the paths and queues one upload per file for session `captured`, into `target` when
// given, else into the folder set for that session. Answers the number queued.
base::Task<std::expected<std::size_t, std::string>> queue_upload_paths(
    AppHandle& app, TransfersState& state, std::vector<std::string> paths,
    std::optional<std::vector<std::string>> target, std::uint64_t captured,
    boost::asio::thread_pool& pool);

// The commands: each needs an own-protocol session before anything else happens.
base::Task<std::expected<std::size_t, std::string>> send_paths(
    AppHandle& app, TransfersState& state, std::vector<std::string> paths,
    std::optional<std::vector<std::string>> into, boost::asio::thread_pool& pool);
// A picker first; a cancelled picker answers 0.
base::Task<std::expected<std::size_t, std::string>> send_files(AppHandle& app,
                                                               TransfersState& state,
                                                               boost::asio::thread_pool& pool);
base::Task<std::expected<std::size_t, std::string>> send_folder(AppHandle& app,
                                                                TransfersState& state,
                                                                boost::asio::thread_pool& pool);
// Stores the host folder for uploads of the open own-protocol session (none without one).
base::Task<void> set_upload_into(TransfersState& state,
                                 std::optional<std::vector<std::string>> into);

// Files dropped on a window: queued as by send_paths while an own-protocol session is open,
// then `qfh://files-dropped` with their number; otherwise, and on any failure, nothing.
base::Task<void> queue_dropped_files(std::shared_ptr<AppHandle> app, std::vector<std::string> paths,
                                     boost::asio::thread_pool& pool);

}  // namespace qfh::app
