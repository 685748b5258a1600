// The web front-end embedded in the program (compressed at build time) and how one request
// of the application's own origin is answered from it.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qfh/base/bytes.hpp"

namespace qfh::shell {

// The origin every window loads its page from, and the origin of the binary channels.
inline constexpr const char* kAssetScheme = "qfh";
inline constexpr const char* kAppOrigin = "qfh://localhost";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kIpcOrigin = "ipc://localhost";

// The content-security policy of every page, sent as a response header.
std::string content_security_policy();

// One embedded file: its path under the origin ("/index.html"), its media type, and its
// zlib-compressed bytes with the size they inflate to.
struct EmbeddedAsset {
  const char* path;
  const char* mime;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// The table the build generates.
struct AssetTable {
  const EmbeddedAsset* assets;
  std::size_t count;
};
AssetTable embedded_assets();

// The media type for a file name, by its extension.
std::string mime_for(std::string_view file_name);

// Inflates one asset; fails when the embedded bytes are damaged.
std::expected<qfh::base::Bytes, std::string> inflate_asset(const EmbeddedAsset& asset);

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  qfh::base::Bytes body;
};

// Answers the path of a request to the application's origin ("/" is "/index.html"; a query
// or fragment is ignored). Every answer carries the content-security policy.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// Checks that every asset inflates to its size and that "/index.html" is present; run once
// while the shell's context is built.
std::expected<void, std::string> check_assets(const AssetTable& table);

}  // namespace qfh::shell
