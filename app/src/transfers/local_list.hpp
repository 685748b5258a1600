// The controller's own disks as the file-transfer view browses them: one folder's entries, the
// profile folder when no folder is named, or the drives under the pseudo path "<drives>".
// Read-only, and independent of any session.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::app {

inline constexpr std::string_view kDrivesPath = "<drives>";
inline constexpr std::size_t kLocalListMaxEntries = 10000;

struct LocalEntry {
  std::string name;  // for a drive, its folder ("/" for the root file system)
  std::string path;  // the listed folder joined with the name
  bool is_dir = false;
  std::uint64_t size = 0;      // 0 for folders and drives
  std::uint64_t modified = 0;  // whole seconds since 1970; 0 for drives and earlier times
  bool operator==(const LocalEntry&) const = default;
};

struct LocalListing {
  std::string path;                   // absolute, or "<drives>"
  std::optional<std::string> parent;  // "<drives>" above "/", none for the drive list
  std::vector<LocalEntry> entries;    // folders first, then by lower-cased name
};

// {path, parent, entries: [{name, path, is_dir, size, modified}, ...]}.
base::Json serialize_local_listing(const LocalListing& listing);

// The entry of a drive's root folder when it is a folder (links followed), else none.
std::optional<LocalEntry> probe_drive(const std::filesystem::path& root);

// The folders that stand for drives: "/" and the mount points below `bases` found in a mount
// table in the form of /proc/self/mounts, each once, "/" first and the rest by path.
std::vector<std::filesystem::path> drive_roots(std::string_view mount_table,
                                               const std::vector<std::filesystem::path>& bases);
// /media/<user>, /run/media/<user> and /mnt for the user running the program.
std::vector<std::filesystem::path> default_drive_bases();

// "<drives>" with no parent and the drives that probe as folders.
LocalListing list_drives(const std::vector<std::filesystem::path>& roots);

// One folder (made absolute without following links), at most 10000 entries in the order the
// system gives them, then sorted. Errors: "<path>: <system text>". Blocking.
std::expected<LocalListing, std::string> list_folder_blocking(std::string_view text);

// The command's body: the trimmed path; blank lists $HOME ("unknown path" without one),
// "<drives>" the drives, anything else a folder on the blocking pool.
base::Task<std::expected<LocalListing, std::string>> local_list(base::Runtime& runtime,
                                                                std::string path);

}  // namespace qfh::app
