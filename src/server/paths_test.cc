/*
 * Tests the path helpers against tables of expected results: DbPathFor with chosen variable pairs,
 * DefaultDbPath against the real environment, and CleanPath and DirName on edge cases.
 */
#include "server/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace ruvo::server {
namespace {

TEST(Paths, DbPathFor) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/c", "/home/u", "/tmp/c/ruvo/ruvo.db"},
      {"", "/home/u", "/home/u/.ruvo/ruvo.db"},
      {"", "", ".ruvo/ruvo.db"},
      {"/tmp/c/", "", "/tmp/c/ruvo/ruvo.db"},
      {"/a//b/./../c", "", "/a/c/ruvo/ruvo.db"},
      {"", "/", "/.ruvo/ruvo.db"},
      {"rel", "", "rel/ruvo/ruvo.db"},
  };
  // Streaming both inputs after a failure names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(DbPathFor(c.xdg, c.home), c.want) << c.xdg << "|" << c.home;
}

TEST(Paths, GetDbPathReadsTheEnvironment) {
  ::setenv("XDG_CACHE_HOME", "/tmp/c", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  ::setenv("HOME", "/home/u", 1);           // NOLINT(concurrency-mt-unsafe): no other thread yet
  EXPECT_EQ(DefaultDbPath(), "/tmp/c/ruvo/ruvo.db");
  ::setenv("XDG_CACHE_HOME", "", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  // An empty XDG_CACHE_HOME counts as unset, so this falls back to HOME.
  EXPECT_EQ(DefaultDbPath(), "/home/u/.ruvo/ruvo.db");
  ::unsetenv("XDG_CACHE_HOME");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  ::unsetenv("HOME");            // NOLINT(concurrency-mt-unsafe): no other thread yet
  // With both variables unset, the path is relative to the working directory.
  EXPECT_EQ(DefaultDbPath(), ".ruvo/ruvo.db");
}

TEST(Paths, CleanAndDirName) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/../c", "a/c"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/../..", ".."},
  };
  // "a/../.." giving ".." shows that a relative path keeps its climb, and "/../a" shows that the
  // climb is dropped at the root.
  for (auto [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  const std::pair<const char*, const char*> dir[] = {
      {"ruvo.db", "."}, {"/ruvo.db", "/"}, {"a/b/ruvo.db", "a/b"}, {"a//b/", "a/b"}, {"./x", "."},
  };
  // With a trailing slash, "a//b/" keeps everything before that slash, so cleaning gives "a/b"
  // rather than "a".
  for (auto [in, want] : dir) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace ruvo::server
