#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zlib.h>

#include "shell/assets.hpp"

namespace qfh::shell {
namespace {

std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(Assets, PolicyHasTheTenDirectives) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; connect-src ipc: ipc://localhost; font-src 'self'; "
            "img-src 'self' data:; object-src 'none'; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

TEST(Assets, EmbeddedFrontEndInflatesAndHasItsFiles) {
  auto table = embedded_assets();
  ASSERT_TRUE(check_assets(table).has_value());
  bool script = false, style = false, icon = false;
  int fonts = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    std::string p = table.assets[i].path;
    EXPECT_LT(table.assets[i].compressed_size, table.assets[i].size + 64) << p;
    script |= p.ends_with(".js");
    style |= p.ends_with(".css");
    icon |= p == "/icon.svg";
    fonts += p.ends_with(".woff2");
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
  EXPECT_TRUE(icon);
  EXPECT_EQ(fonts, 2);
}

TEST(Assets, ServesPagesWithPolicyAndTypes) {
  auto table = embedded_assets();
  struct Case {
    const char* path;
    int status;
    const char* mime_prefix;
  } cases[] = {
      {"/", 200, "text/html"},
      {"/index.html", 200, "text/html"},
      {"/index.html?x=1#y", 200, "text/html"},
      {"/icon.svg", 200, "image/svg+xml"},
      {"/missing.js", 404, "text/plain"},
      {"/../index.html", 404, "text/plain"},
      {"/INDEX.HTML", 404, "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime.rfind(c.mime_prefix, 0), 0u) << c.path << " " << r.mime;
    EXPECT_EQ(header(r, "Content-Security-Policy"), content_security_policy()) << c.path;
  }
  auto index = serve_asset(table, "/");
  std::string html(index.body.begin(), index.body.end());
  EXPECT_NE(html.find("<title>QuillFernHarbor</title>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script under script-src 'self'";
}

TEST(Assets, DamagedAssetIsRefused) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EmbeddedAsset bad{"/index.html", "text/html", junk, sizeof junk, 100};
  AssetTable table{&bad, 1};
  EXPECT_EQ(check_assets(table).error(), "the embedded file /index.html is damaged");
  EXPECT_EQ(serve_asset(table, "/").status, 500);

  std::string text = "<p>hi</p>";
  uLongf len = compressBound(static_cast<uLong>(text.size()));
  std::vector<unsigned char> packed(len);
  ASSERT_EQ(
      compress2(packed.data(), &len, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
      Z_OK);
  EmbeddedAsset ok{"/other.html", "text/html", packed.data(), len, text.size()};
  EXPECT_EQ(check_assets(AssetTable{&ok, 1}).error(), "the embedded front-end has no index.html");
}

TEST(Assets, MediaTypes) {
  EXPECT_EQ(mime_for("a.woff2"), "font/woff2");
  EXPECT_EQ(mime_for("index-1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qfh::shell
