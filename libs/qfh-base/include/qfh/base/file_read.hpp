// Whole-file reads of files that a user or another program can replace with anything: only
// regular files, never blocking on a pipe or a device, within a size cap for their kind.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "qfh/base/bytes.hpp"

namespace qfh::base {

// Size caps for files read whole with read_regular_file.
inline constexpr std::size_t kKeyFileLimit = 64 << 10;       // keys and password records
inline constexpr std::size_t kCaFileLimit = 1 << 20;         // PEM certificate bundles
inline constexpr std::size_t kSettingsFileLimit = 16 << 20;  // larger is none we wrote

// Why read_regular_file refused a file it could open; compares equal to its error_code.
enum class FileReadError { not_regular = 1, too_large, changed };
std::error_code make_error_code(FileReadError e);

struct FileReadOptions {
  std::size_t limit = kKeyFileLimit;
  bool follow_links = true;
};

// Reads a regular file of at most `limit` bytes into a buffer sized once from the file. A
// named pipe, a device or a folder (also behind a link) fails at once with not_regular, never
// blocking; a file over the limit fails before anything is read; a file whose size changes
// while it is read fails with `changed`. Other errors keep the system's code.
std::expected<Bytes, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                        FileReadOptions options = {});
// The same for secrets: the one buffer is wiped on every path, failures included.
std::expected<SecretBytes, std::error_code> read_secret_file(const std::filesystem::path& path,
                                                             FileReadOptions options = {});

}  // namespace qfh::base

template <>
struct std::is_error_code_enum<qfh::base::FileReadError> : std::true_type {};
