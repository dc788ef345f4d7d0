/*
 * Checks the shell's packed page assets and its navigation rule without opening a window. The
 * asset tests parse the blob from test_page_blob() and compare the table's contents and replies
 * with the source folders or with fixed expectations. The remaining tests pass names and addresses
 * straight to free functions, so no test depends on another or on their order.
 */
#include "shell/assets.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_page.hpp"

namespace {

using kestrun::shell::AssetTable;

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that cannot be
// opened reads as an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name must match exactly, including case. A missing header looks the same as an empty one.
std::string header(const kestrun::shell::HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

TEST(AssetTable, UnpacksEveryFileOfBothFoldersByteForByte) {
  const auto table = AssetTable::parse(test_page_blob());
  ASSERT_TRUE(table) << table.error().display();
  const std::filesystem::path page = KS_SHELL_PAGE_DIR, bridge = KS_BRIDGE_DIR;
  // An absent entry is an empty optional, which equals no string, so it fails here even against an
  // empty file.
  EXPECT_EQ(table->read("/index.html"), file_text(page / "index.html"));
  EXPECT_EQ(table->read("/check.js"), file_text(page / "check.js"));
  EXPECT_EQ(table->read("/bridge.js"), file_text(bridge / "bridge.js"));
  EXPECT_EQ(table->read("/nope.js"), std::nullopt);
}

TEST(AssetTable, ServesGetOnlyWithTypeAndPolicy) {
  const auto table = AssetTable::parse(test_page_blob());
  ASSERT_TRUE(table);
  struct Case {
    std::string_view method, path;
    int status;
    std::string_view type;  // checked when the status is 200
  };
  // A query and fragment do not affect the lookup, but a trailing slash makes a different, unknown
  // path. HEAD is refused like POST, even for a file that exists.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},  // the root is the index page
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/bridge.js?v=3#top", 200, "text/javascript; charset=utf-8"},
      {"GET", "/page.css", 200, "text/css; charset=utf-8"},
      {"GET", "/missing.js", 404, ""},
      {"GET", "/check.js/", 404, ""},
      {"POST", "/index.html", 405, ""},
      {"HEAD", "/index.html", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const auto reply = table->serve(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(reply.content_type, c.type);
    EXPECT_EQ(header(reply, "Content-Security-Policy"), kestrun::shell::kContentSecurityPolicy);
    EXPECT_FALSE(reply.body.empty());
  }
}

TEST(AssetTable, RefusesEveryTruncationOfTheBlob) {
  const auto blob = test_page_blob();
  // The whole blob must parse first, otherwise the refusals below would prove nothing about the
  // cut.
  ASSERT_TRUE(AssetTable::parse(blob));
  // Lengths up to 64 are tried one by one, then the step grows with the size: 64 is followed by
  // 66, 128 by 131.
  for (std::size_t size = 0; size < blob.size(); size += 1 + size / 64) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(AssetTable::parse(blob.first(size)));
  }
}

TEST(ContentType, ByExtensionIgnoringCase) {
  using kestrun::shell::content_type_for;
  EXPECT_EQ(content_type_for("cover.JPG"), "image/jpeg");
  // The last extension decides.
  EXPECT_EQ(content_type_for("a.b.webp"), "image/webp");
  EXPECT_EQ(content_type_for("app.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.exe"), "application/octet-stream");
}

}  // namespace

namespace {

TEST(Navigation, OnlyPagesOfTheApp) {
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost", true},
      {"https://example.com/", false},
      {"file:///etc/hostname", false},
      {"app://localhost.example.com/", false},
      {"app://localhostx/", false},
      {"app://asset/%2Ftmp%2Fa.jpg", false},
      {"app://ipc/ping", false},
      {"about:blank", false},
      {"data:text/html,x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(kestrun::shell::navigation_allowed(c.uri), c.allowed);
  }
}

}  // namespace
