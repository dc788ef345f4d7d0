#include "shell/scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ks_core/testing/temp_dir.hpp"

namespace {

using kestrun::shell::AssetScope;
using kestrun::shell::percent_decode;

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string encode(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '/') out += "%2F";
    else out.push_back(c);
  }
  return out;
}

TEST(AssetScope, ServesOnlyFilesDirectlyInAnAdmittedFolder) {
  ks_core::testing::TempDir tmp;
  const auto covers = tmp / "covers";
  write(covers / "a.jpg", "A");
  write(covers / "sub" / "b.jpg", "B");
  write(tmp / "other" / "c.jpg", "C");
  std::filesystem::create_symlink(tmp / "other" / "c.jpg", covers / "out.jpg");
  std::filesystem::create_symlink(covers / "a.jpg", covers / "alias.jpg");
  AssetScope scope;
  ASSERT_TRUE(scope.admit(covers));
  const std::string base = covers.string();

  struct Case {
    std::string name, method, encoded;
    int status;
    std::string body;  // when 200
  };
  const Case cases[] = {
      {"admitted file", "GET", encode(base + "/a.jpg"), 200, "A"},
      {"query ignored", "GET", encode(base + "/a.jpg") + "?v=123", 200, "A"},
      {"plain slashes", "GET", base.substr(1) + "/a.jpg", 200, "A"},
      {"link to a file of the folder", "GET", encode(base + "/alias.jpg"), 200, "A"},
      {"dot dot", "GET", encode(base + "/../other/c.jpg"), 400, ""},
      {"escaped dot dot", "GET", encode(base) + "%2F%2e%2e%2Fother%2Fc.jpg", 400, ""},
      {"dot segment", "GET", encode(base + "/./a.jpg"), 400, ""},
      {"link out of the folder", "GET", encode(base + "/out.jpg"), 403, ""},
      {"file in a sub-folder", "GET", encode(base + "/sub/b.jpg"), 403, ""},
      {"another folder", "GET", encode((tmp / "other" / "c.jpg").string()), 403, ""},
      {"the folder itself", "GET", encode(base), 403, ""},
      {"a sub-folder", "GET", encode(base + "/sub"), 403, ""},
      {"missing file", "GET", encode(base + "/none.jpg"), 404, ""},
      {"NUL", "GET", encode(base + "/a.jpg") + "%00.png", 400, ""},
      {"broken escape", "GET", encode(base + "/a.jpg") + "%4", 400, ""},
      {"POST", "POST", encode(base + "/a.jpg"), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = scope.serve(c.method, c.encoded);
    EXPECT_EQ(reply.status, c.status) << c.encoded;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.content_type, "image/jpeg");
    }
  }
}

TEST(AssetScope, NothingIsServedBeforeAFolderIsAdmitted) {
  ks_core::testing::TempDir tmp;
  write(tmp / "covers" / "a.jpg", "A");
  AssetScope scope;
  const auto url = encode((tmp / "covers" / "a.jpg").string());
  EXPECT_EQ(scope.serve("GET", url).status, 403);
  ASSERT_TRUE(scope.admit(tmp / "covers"));
  EXPECT_EQ(scope.serve("GET", url).status, 200);
}

TEST(AssetScope, AdmitsOnlyExistingFolders) {
  ks_core::testing::TempDir tmp;
  write(tmp / "file.jpg", "x");
  AssetScope scope;
  EXPECT_EQ(scope.admit(tmp / "missing").error().kind, kestrun::shell::ScopeError::not_found);
  EXPECT_EQ(scope.admit(tmp / "file.jpg").error().kind, kestrun::shell::ScopeError::not_a_file);
  // Admitting the file's folder does not admit its parent's files.
  ASSERT_TRUE(scope.admit(tmp.path()));
  EXPECT_EQ(scope.serve("GET", encode((tmp / "file.jpg").string())).status, 200);
}

TEST(PercentDecode, Escapes) {
  EXPECT_EQ(percent_decode("%2Fa%20b+c"), "/a b+c");
  EXPECT_EQ(percent_decode("%d0%b0"), "\xd0\xb0");
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

}  // namespace
