#include "platform/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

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

// Readlink with a growing buffer: executable paths have no fixed limit.
std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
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
  static const std::string kSuffix = "/Contents/MacOS";
  const std::string folder = WithoutTrailingSlashes(exeFolder);
  if (folder.size() >= kSuffix.size() &&
      folder.compare(folder.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    const std::string bundle = folder.substr(0, folder.size() - kSuffix.size());
    return bundle.empty() ? "/" : bundle;
  }
  return folder;
}

std::string MainBundleFolder() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!OverrideFolder().empty()) return OverrideFolder();
  }
  if (const char* env = std::getenv(kBundleFolderEnvVar); env != nullptr && *env != 0) {
    return WithoutTrailingSlashes(env);
  }
  const std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  return BundleFolderForExecutableFolder(ParentOf(exe));
}

void SetMainBundleFolderOverride(const std::string& folder) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  OverrideFolder() = WithoutTrailingSlashes(folder);
}

}  // namespace corvane::platform
