// The device identity file (client-identity.key): 64 bytes, the private key then the public
// key. Loaded when present; created exactly once when missing, even with several instances
// starting at the same moment; otherwise replaced by a temporary identity for this run.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "qfh/base/bytes.hpp"

namespace qfh::app {

inline constexpr const char* kClientIdentityFile = "client-identity.key";
inline constexpr std::size_t kIdentityFileBytes = 64;

// What the store needs of the key type: checking a stored form and making a fresh one.
struct IdentityKeys {
  // Accepts a valid stored form; the error is the text shown in the warning.
  std::function<std::expected<void, std::string>(base::ByteView stored)> check;
  // A fresh key pair in the stored form.
  std::function<base::SecretBytes()> generate;
};

struct LoadedIdentity {
  base::SecretBytes stored;  // the stored form in use (64 bytes, passed `check`)
  bool persistent = false;   // read from the file, or written there by this call
  std::string warning;       // the line for the error stream (without line feed), or empty
};

// Reads `file`; when it does not exist, creates it with create_identity_file. Any other
// failure leaves an existing file untouched and gives a temporary identity with the warning
// "warning: cannot use identity at <path>: <error>; using a temporary one".
LoadedIdentity load_or_create_identity(const std::filesystem::path& file, const IdentityKeys& keys);

// Creates the parent folders (0700), writes a fresh key pair to a unique temporary name
// ("<file>.<pid>.<ns since 1970>.<counter>.tmp", created exclusively, 0600, flushed to disk)
// and hard-links it to `file`; where hard links fail and `file` is still missing, renames it
// instead. When `file` appeared meanwhile, another instance won: its content is used. The
// temporary name is always removed. The error is a system error text or `check`'s text.
std::expected<base::SecretBytes, std::string> create_identity_file(
    const std::filesystem::path& file, const IdentityKeys& keys);

}  // namespace qfh::app
