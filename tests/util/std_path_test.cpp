/*
 * Pins down the STD_PATH_* string helpers with tables of inputs and expected results, and checks
 * existence against a temporary folder. Some results differ from common path rules, for example a
 * slash run that is only halved or a bare file name that yields no name, so tidying a helper can
 * break a case here.
 */
#include "corvane/std_path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

TEST(StdPath, FormatNormalisesSeparators) {
  const PathCase cases[] = {
      {"a\\b\\\\c", "a/b/c"},  // two backslashes become two slashes, then one
      {"a//b", "a/b"},
      {"a///b", "a//b"},  // one pass: a run of n becomes n/2 rounded up
      {"a////b", "a//b"},
      {"a/////b", "a///b"},
      {"C:\\data\\sms.db", "C:/data/sms.db"},
      {"", ""},
      {"/", "/"},
  };
  for (const PathCase& c : cases) {
    // The helper edits its argument in place, so each case works on a fresh copy.
    std::string path = c.input;
    STD_PATH_FormatA(path);
    EXPECT_EQ(path, c.expected) << "input " << c.input;
  }
}

TEST(StdPath, AddAndRemoveSlash) {
  // An empty path stays empty, since a slash added to it would make it the root. Backslashes are
  // converted on the way.
  const PathCase add[] = {
      {"", ""}, {"/", "/"}, {"a", "a/"}, {"ab", "ab/"}, {"ab/", "ab/"}, {"a\\b", "a/b/"},
      {"/db/", "/db/"},
  };
  for (const PathCase& c : add) {
    std::string path = c.input;
    STD_PATH_AddSlashA(path);
    EXPECT_EQ(path, c.expected) << "add to " << c.input;
  }
  // All trailing slashes go, so "ab//" gives "ab", but the root keeps its one.
  const PathCase remove[] = {
      {"", ""}, {"/", "/"}, {"ab/", "ab"}, {"ab//", "ab"}, {"ab", "ab"}, {"a\\", "a"},
  };
  for (const PathCase& c : remove) {
    std::string path = c.input;
    STD_PATH_RemoveSlashA(path);
    EXPECT_EQ(path, c.expected) << "remove from " << c.input;
  }
}

TEST(StdPath, UpFolder) {
  struct Case {
    const char* path;
    bool found;
    const char* parent;
  };
  // The cut is made at the last separator even when nothing follows it, so "/a/b/" gives "/a/b"
  // and not "/a".
  const Case cases[] = {
      {"/a/b.db", true, "/a"},
      {"/b.db", true, "/"},  // a top-level entry's parent is the root, not ""
      {"b.db", false, "unchanged"},
      {"C:\\data\\sms.db", true, "C:/data"},
      {"/a/b/", true, "/a/b"},
      {"/", true, "/"},
  };
  for (const Case& c : cases) {
    // The preset text shows that the output stays untouched when the path has no separator.
    std::string parent = "unchanged";
    EXPECT_EQ(STD_PATH_GetUpFolderA(c.path, parent), c.found) << c.path;
    EXPECT_EQ(parent, c.parent) << c.path;
  }
}

TEST(StdPath, Name) {
  struct Case {
    const char* path;
    bool withExtension;
    const char* name;
  };
  // A path without a separator gives an empty name. Without its extension a name ends at its first
  // dot: "x.y.z" becomes "x" and ".x" becomes empty.
  const Case cases[] = {
      {"/a/b.db", true, "b.db"}, {"/a/b.db", false, "b"},  {"b.db", true, ""},
      {"/a/", true, ""},         {"/a/x.y.z", false, "x"}, {"/a/x.", false, "x"},
      {"/a/.x", false, ""},      {"/a/noext", false, "noext"},
      {"C:\\d\\sms.db", true, "sms.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(STD_PATH_GetNameA(c.path, c.withExtension), c.name)
        << c.path << " withExtension=" << c.withExtension;
  }
}

TEST(StdPath, ExistAndSeparator) {
  corvane_test::TempDir dir;
  EXPECT_TRUE(STD_PATH_ExistA(dir.path()));
  EXPECT_TRUE(STD_PATH_ExistA(dir.path() + "//"));
  EXPECT_FALSE(STD_PATH_ExistA(dir.file("missing")));
  EXPECT_FALSE(STD_PATH_ExistA(""));
  EXPECT_STREQ(STD_PATH_GetDefaultSeparatorA(), "/");
}

TEST(StdPath, ByValueArgumentsAreNotChanged) {
  // The text holds two backslashes and then one. The parent comes out as "a/b", so the separators
  // are normalised in a copy and the caller's string keeps its own.
  const std::string path = "a\\\\b\\c.db";
  std::string parent;
  STD_PATH_GetUpFolderA(path, parent);
  STD_PATH_GetNameA(path, false);
  EXPECT_EQ(path, "a\\\\b\\c.db");
  EXPECT_EQ(parent, "a/b");
}

}  // namespace
