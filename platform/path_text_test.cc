/*
 * Checks each path_text function against a table of inputs and expected results, with SCOPED_TRACE
 * naming the input of a failing case.
 */
#include "platform/path_text.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace mirelo::path_text {
namespace {

TEST(PathText, NulBytes) {
  EXPECT_FALSE(hasNul("/a/b"));
  EXPECT_FALSE(hasNul(""));
  // The length constructor keeps the embedded NUL, which a plain literal would end at.
  EXPECT_TRUE(hasNul(std::string("/a\0b", 4)));
  EXPECT_TRUE(hasNul(std::string("\0", 1)));
}

// Only trailing slashes are trimmed: in "a//b" the inner double slash stays, so the folder comes
// out as "a/"; "/a/.." is cut as text, with ".." not resolved.
TEST(PathText, CuttingTheLastComponent) {
  const struct {
    std::string path;
    std::string trimmed;
    std::string withoutLast;
    std::pair<std::string, std::string> split;
  } cases[] = {
      {"/a/b/c", "/a/b/c", "/a/b", {"/a/b", "c"}},
      {"/a/b/c/", "/a/b/c", "/a/b", {"/a/b", "c"}},
      {"/a/b/c///", "/a/b/c", "/a/b", {"/a/b", "c"}},
      {"/a", "/a", "/", {"/", "a"}},
      {"/", "/", "/", {"/", ""}},
      {"///", "/", "/", {"/", ""}},
      {"a", "a", ".", {".", "a"}},
      {"a/b", "a/b", "a", {"a", "b"}},
      {"a//b", "a//b", "a/", {"a/", "b"}},
      {"", "", ".", {".", ""}},
      {"/a/..", "/a/..", "/a", {"/a", ".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(withoutTrailingSlashes(c.path), c.trimmed);
    EXPECT_EQ(withoutLastComponent(c.path), c.withoutLast);
    EXPECT_EQ(splitLastComponent(c.path), c.split);
  }
}

// The bundle of an executable, as the helper's request readers and the client derive it.
TEST(PathText, BundleOfAnExecutable) {
  const struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/home/ana/Applications/Mirelo.app/Contents/MacOS/Mirelo", "/home/ana/Applications/Mirelo.app"},
      {"/home/ana/Applications/Mirelo.app/Contents/MacOS/Mirelo/", "/home/ana/Applications/Mirelo.app"},
      {"/Mirelo.app/Contents/MacOS/Mirelo", "/Mirelo.app"},
      {"/Contents/MacOS/Mirelo", "/"},
      {"Mirelo", "."},
  };
  // "/Contents/MacOS/Mirelo" loses Mirelo, then MacOS, then Contents, which sits below the root
  // and gives "/"; "Mirelo" gives "." on the first cut, and "." has no slash, so it stays ".".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(bundleOfExecutable(c.executable), c.bundle);
  }
}

TEST(PathText, TrailingSeparatorOfAFolderPath) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/a/b/", "/a/b"}, {"/a/b", "/a/b"}, {"/", "/"}, {"a/", "a"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(withoutTrailingSeparator(c.path).string(), c.expected);
  }
}

}  // namespace
}  // namespace mirelo::path_text
