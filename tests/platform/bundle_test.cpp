#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane::platform {
namespace {

TEST(Bundle, FolderForExecutableFolder) {
  struct Case {
    std::string exeFolder, bundle;
  } cases[] = {
      {"/Applications/Host.app/Contents/MacOS", "/Applications/Host.app"},
      {"/Applications/Host.app/Contents/MacOS/", "/Applications/Host.app"},
      {"/usr/bin", "/usr/bin"},
      {"/Contents/MacOS", "/"},
      {"/a/XContents/MacOS", "/a/XContents/MacOS"},
      {"/a/Contents/MacOS/b", "/a/Contents/MacOS/b"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BundleFolderForExecutableFolder(c.exeFolder), c.bundle);
    EXPECT_EQ(IsBundleExecutableFolder(c.exeFolder), c.bundle != c.exeFolder && c.bundle + "/" != c.exeFolder)
        << c.exeFolder;
  }
}

TEST(Bundle, OverrideThenEnvironmentThenExecutable) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exeFolder(exe, n);
  exeFolder.erase(exeFolder.find_last_of('/'));

  const char* saved = std::getenv(kBundleFolderEnvVar);
  const std::string savedValue = saved ? saved : "";
  unsetenv(kBundleFolderEnvVar);
  SetMainBundleFolderOverride("");
  EXPECT_EQ(MainBundleFolder(), BundleFolderForExecutableFolder(exeFolder));
  // The test program lies in no bundle: it has none of its own.
  EXPECT_FALSE(InApplicationBundle());
  EXPECT_EQ(ExecutableName(), "test_platform");

  setenv(kBundleFolderEnvVar, "/from/env/", 1);
  EXPECT_EQ(MainBundleFolder(), "/from/env");
  EXPECT_TRUE(InApplicationBundle());
  SetMainBundleFolderOverride("/from/setter");
  EXPECT_EQ(MainBundleFolder(), "/from/setter");
  EXPECT_TRUE(InApplicationBundle());
  SetMainBundleFolderOverride("");
  EXPECT_EQ(MainBundleFolder(), "/from/env");

  if (saved) {
    setenv(kBundleFolderEnvVar, savedValue.c_str(), 1);
  } else {
    unsetenv(kBundleFolderEnvVar);
  }
}

}  // namespace
}  // namespace corvane::platform
