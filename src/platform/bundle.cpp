#include "platform/bundle.h"

#include <cstdlib>
#include <mutex>

#include "platform/process_table.h"

namespace corvane::platform {

namespace {

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}

std::string& OverrideFolder() {
  static std::string folder;
  return folder;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string BundleFolderForExecutableFolder(const std::string& exeFolder) {
  const std::string folder = WithoutTrailingSlashes(exeFolder);
  if (IsBundleExecutableFolder(folder)) {
    const std::string bundle = folder.substr(0, folder.size() - std::string("/Contents/MacOS").size());
    return bundle.empty() ? "/" : bundle;
  }
  return folder;
}

bool IsBundleExecutableFolder(const std::string& exeFolder) {
  static const std::string kSuffix = "/Contents/MacOS";
  const std::string folder = WithoutTrailingSlashes(exeFolder);
  return folder.size() >= kSuffix.size() &&
         folder.compare(folder.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool InApplicationBundle() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!OverrideFolder().empty()) return true;
  }
  if (const char* env = std::getenv(kBundleFolderEnvVar); env != nullptr && *env != 0) return true;
  const std::string exe = SelfExecutablePath();
  return !exe.empty() && IsBundleExecutableFolder(ParentOf(exe));
}

std::string ExecutableName() {
  const std::string exe = SelfExecutablePath();
  const size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

std::string MainBundleFolder() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    // The copy for the caller is made while the lock is still held.
    if (!OverrideFolder().empty()) return OverrideFolder();
  }
  if (const char* env = std::getenv(kBundleFolderEnvVar); env != nullptr && *env != 0) {
    return WithoutTrailingSlashes(env);
  }
  const std::string exe = SelfExecutablePath();
  if (exe.empty()) return {};
  return BundleFolderForExecutableFolder(ParentOf(exe));
}

void SetMainBundleFolderOverride(const std::string& folder) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  OverrideFolder() = WithoutTrailingSlashes(folder);
}

}  // namespace corvane::platform
