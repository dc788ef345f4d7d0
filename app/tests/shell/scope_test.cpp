/*
 * Checks which files a folder-based asset scope serves, using real files, links and a pipe laid
 * out under a temporary directory. The tests admit a folder first, then pass percent-encoded URL
 * paths either to serve, judged by status, body, type and headers, or to resolve, judged by the
 * path or the kind of error it gives. Admission has to come before any request that should
 * succeed, since a scope starts out with nothing in it. The decoder that turns URL text into path
 * bytes is tested separately at the end.
 */
#include "shell/scope.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "ks_core/testing/temp_dir.hpp"

namespace {

using kestrun::shell::AssetScope;
using kestrun::shell::percent_decode;

// Creates the parent folders first, so a test can lay out its tree in any order; an existing file
// is overwritten.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Escapes slashes and nothing else: "/tmp/a.jpg" becomes "%2Ftmp%2Fa.jpg". A percent sign or
// question mark in the input passes through unchanged, so the cases append raw pieces such as
// "%00.png" or "?v=123" after the call.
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
  // Three kinds of link: to a file outside the folder, to a file inside it, and a linked directory
  // in the middle of a path. Each target exists, so a refusal cannot be put down to a dangling
  // link.
  std::filesystem::create_symlink(tmp / "other" / "c.jpg", covers / "out.jpg");
  std::filesystem::create_symlink(covers / "a.jpg", covers / "alias.jpg");
  std::filesystem::create_directory_symlink(tmp / "other", covers / "linked");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here: a serve
  // that did so would hang the test instead of answering 404.
  ASSERT_EQ(::mkfifo((covers / "pipe.jpg").c_str(), 0600), 0);
  write(covers / "huge.jpg", "");
  // One byte over the cap, while full.jpg below is exactly at it, so the pair pins the limit as
  // inclusive.
  std::filesystem::resize_file(covers / "huge.jpg", kestrun::shell::kMaxAssetBytes + 1);  // sparse: no real bytes
  write(covers / "full.jpg", "");
  std::filesystem::resize_file(covers / "full.jpg", kestrun::shell::kMaxAssetBytes);
  AssetScope scope;
  ASSERT_TRUE(scope.admit(covers));
  const std::string base = covers.string();

  struct Case {
    std::string name, method, encoded;
    int status;  // 200: served with `body`; 404: refused with the one refusal body
    std::string body;
  };
  // The "plain slashes" case drops the leading slash with substr(1), so "tmp/x/covers/a.jpg" must
  // be read as an absolute path. The "escaped dot dot" case adds its escapes after encode, so the
  // dots too arrive as "%2e".
  const Case cases[] = {
      {"admitted file", "GET", encode(base + "/a.jpg"), 200, "A"},
      {"query ignored", "GET", encode(base + "/a.jpg") + "?v=123", 200, "A"},
      {"plain slashes", "GET", base.substr(1) + "/a.jpg", 200, "A"},
      {"doubled separators", "GET", encode(base + "//a.jpg"), 200, "A"},
      {"at the size cap", "GET", encode(base + "/full.jpg"), 200, std::string(kestrun::shell::kMaxAssetBytes, '\0')},
      {"missing file", "GET", encode(base + "/none.jpg"), 404, ""},
      {"another folder", "GET", encode((tmp / "other" / "c.jpg").string()), 404, ""},
      {"link out of the folder", "GET", encode(base + "/out.jpg"), 404, ""},
      // Even a link to a file of the folder: only the folder's own files are served.
      {"link within the folder", "GET", encode(base + "/alias.jpg"), 404, ""},
      {"through a linked folder", "GET", encode(base + "/linked/c.jpg"), 404, ""},
      {"file in a sub-folder", "GET", encode(base + "/sub/b.jpg"), 404, ""},
      {"a sub-folder", "GET", encode(base + "/sub"), 404, ""},
      {"the folder itself", "GET", encode(base), 404, ""},
      {"the folder with a slash", "GET", encode(base + "/"), 404, ""},
      {"a pipe", "GET", encode(base + "/pipe.jpg"), 404, ""},
      {"over the size cap", "GET", encode(base + "/huge.jpg"), 404, ""},
      {"dot dot", "GET", encode(base + "/../other/c.jpg"), 404, ""},
      {"escaped dot dot", "GET", encode(base) + "%2F%2e%2e%2Fother%2Fc.jpg", 404, ""},
      {"dot dot back into the folder", "GET", encode(base + "/sub/../a.jpg"), 404, ""},
      {"dot segment", "GET", encode(base + "/./a.jpg"), 404, ""},
      {"NUL", "GET", encode(base + "/a.jpg") + "%00.png", 404, ""},
      {"broken escape", "GET", encode(base + "/a.jpg") + "%4", 404, ""},
      {"empty", "GET", "", 404, ""},
      {"only a query", "GET", "?v=1", 404, ""},
      {"POST", "POST", encode(base + "/a.jpg"), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = scope.serve(c.method, c.encoded);
    EXPECT_EQ(reply.status, c.status) << c.encoded;
    if (c.status == 200) {
      // Compared inside EXPECT_TRUE so that a mismatch prints a size; EXPECT_EQ would try to print
      // the cap-sized body.
      EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes";
      // The bodies are "A" or zero bytes, not JPEG data, so the expected type cannot come from the
      // contents.
      EXPECT_EQ(reply.content_type, "image/jpeg");
    } else if (c.status == 404) {
      // Nothing about the disk shows: one body, type and header set for every refusal.
      const auto missing = scope.serve("GET", encode(base + "/none.jpg"));
      EXPECT_EQ(reply.body, missing.body);
      EXPECT_EQ(reply.content_type, missing.content_type);
      EXPECT_EQ(reply.headers, missing.headers);
      EXPECT_EQ(reply.body, kestrun::shell::kAssetRefusedBody);
    }
  }
}

TEST(AssetScope, DecidesFromThePathTextAlone) {
  // Nothing exists under this folder's name but the folder: whether a path is in scope does not
  // depend on the disk.
  ks_core::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "covers");
  AssetScope scope;
  ASSERT_TRUE(scope.admit(tmp / "covers"));
  const std::string base = (tmp / "covers").string();
  using Kind = kestrun::shell::ScopeError::Kind;
  struct Case {
    std::string name, encoded;
    std::optional<Kind> error;  // nullopt: in scope
  };
  // "..jpg" starts with two dots yet is an ordinary name, so dot segments must be matched whole.
  // "/../covers/a.jpg" would normalise back into the folder and is still a bad path.
  const Case cases[] = {
      {"a file not there yet", encode(base + "/later.jpg"), std::nullopt},
      {"a name with a dot", encode(base + "/..jpg"), std::nullopt},
      {"outside", encode((tmp / "elsewhere.jpg").string()), Kind::not_admitted},
      {"dot dot", encode(base + "/../covers/a.jpg"), Kind::bad_path},
      {"NUL", encode(base + "/a") + "%00", Kind::bad_path},
      {"empty", "", Kind::bad_path},
      {"no file name", encode(base + "/"), Kind::bad_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = scope.resolve(c.encoded);
    if (!c.error) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->parent_path(), tmp / "covers");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error);
    }
  }
}

TEST(AssetScope, AFolderAdmittedThroughALinkAnswersUnderBothNames) {
  ks_core::testing::TempDir tmp;
  write(tmp / "real" / "covers" / "a.jpg", "A");
  write(tmp / "real" / "b.jpg", "B");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "home");
  AssetScope scope;
  ASSERT_TRUE(scope.admit(tmp / "home" / "covers"));
  EXPECT_EQ(scope.serve("GET", encode((tmp / "home" / "covers" / "a.jpg").string())).body, "A");
  EXPECT_EQ(scope.serve("GET", encode((tmp / "real" / "covers" / "a.jpg").string())).body, "A");
  // "deep/.." leads to the real folder's parent but normalises lexically to tmp: that spelling
  // names another folder, so it is not admitted under it.
  std::filesystem::create_directory_symlink(tmp / "real" / "covers", tmp / "deep");
  write(tmp / "b.jpg", "outside");
  AssetScope other;
  ASSERT_TRUE(other.admit(tmp / "deep" / ".."));
  EXPECT_EQ(other.serve("GET", encode((tmp / "real" / "b.jpg").string())).body, "B");
  // This file does exist, with the text "outside", so the 404 comes from the scope and not from a
  // missing file.
  EXPECT_EQ(other.serve("GET", encode((tmp / "b.jpg").string())).status, 404);
}

TEST(AssetScope, NothingIsServedBeforeAFolderIsAdmitted) {
  ks_core::testing::TempDir tmp;
  write(tmp / "covers" / "a.jpg", "A");
  AssetScope scope;
  const auto url = encode((tmp / "covers" / "a.jpg").string());
  // The same URL is asked for before and after admission with the file on disk both times, so only
  // the admission can change the answer.
  EXPECT_EQ(scope.serve("GET", url).status, 404);
  ASSERT_TRUE(scope.admit(tmp / "covers"));
  EXPECT_EQ(scope.serve("GET", url).status, 200);
}

TEST(AssetScope, AdmitsOnlyExistingFolders) {
  ks_core::testing::TempDir tmp;
  write(tmp / "file.jpg", "x");
  AssetScope scope;
  EXPECT_EQ(scope.admit(tmp / "missing").error().kind, kestrun::shell::ScopeError::not_found);
  // A path that exists but is not a folder is reported as not_a_file.
  EXPECT_EQ(scope.admit(tmp / "file.jpg").error().kind, kestrun::shell::ScopeError::not_a_file);
  // Admitting the file's folder does not admit its parent's files.
  ASSERT_TRUE(scope.admit(tmp.path()));
  // The two failed admissions above leave the scope usable: the later one takes effect.
  EXPECT_EQ(scope.serve("GET", encode((tmp / "file.jpg").string())).status, 200);
}

TEST(PercentDecode, Escapes) {
  // A plus sign stays a plus sign; the form-encoding rule that turns it into a space does not
  // apply to paths.
  EXPECT_EQ(percent_decode("%2Fa%20b+c"), "/a b+c");
  // Lower-case hex digits are accepted, and each escape yields one byte, so a two-byte UTF-8
  // letter takes two escapes.
  EXPECT_EQ(percent_decode("%d0%b0"), "\xd0\xb0");
  // An escape needs two hex digits after the percent sign. With none, one or non-hex ones the
  // whole input is rejected, not passed through as literal text.
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

}  // namespace
