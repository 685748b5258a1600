#include "shell/assets.hpp"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace qfh::shell {

std::string content_security_policy() {
  return std::string("default-src 'self'; connect-src ipc: ") + kIpcOrigin +
         "; font-src 'self'; img-src 'self' data:; object-src 'none'; script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

std::string mime_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (auto [ext, type] : kTypes) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::expected<qfh::base::Bytes, std::string> inflate_asset(const EmbeddedAsset& asset) {
  qfh::base::Bytes out(asset.size);
  uLongf out_len = static_cast<uLongf>(asset.size);
  int rc = uncompress(out.data(), &out_len, asset.data, static_cast<uLong>(asset.compressed_size));
  if (rc != Z_OK || out_len != asset.size) {
    return std::unexpected(std::string("the embedded file ") + asset.path + " is damaged");
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse r;
  r.headers.emplace_back("Content-Security-Policy", content_security_policy());
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* found = nullptr;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (path == table.assets[i].path) {
      found = &table.assets[i];
      break;
    }
  }
  auto fail = [&](int status, const char* reason) {
    r.status = status;
    r.reason = reason;
    r.mime = "text/plain; charset=utf-8";
    std::string_view text = reason;
    r.body.assign(text.begin(), text.end());
    return r;
  };
  if (!found) return fail(404, "Not Found");
  auto body = inflate_asset(*found);
  if (!body) return fail(500, "Internal Server Error");
  r.mime = found->mime;
  r.body = std::move(*body);
  return r;
}

std::expected<void, std::string> check_assets(const AssetTable& table) {
  bool index = false;
  for (std::size_t i = 0; i < table.count; ++i) {
    auto body = inflate_asset(table.assets[i]);
    if (!body) return std::unexpected(body.error());
    if (std::strcmp(table.assets[i].path, "/index.html") == 0) index = true;
  }
  if (!index) return std::unexpected(std::string("the embedded front-end has no index.html"));
  return {};
}

}  // namespace qfh::shell
