// The host application's bundle folder: the stand-in for the main-bundle
// queries of the host platform. On Linux the bundle is the folder of the
// running executable (/proc/self/exe), two levels up when that folder ends in
// "/Contents/MacOS", so a host laid out like a bundle finds
// "Contents/MacOS/..." beside its executable.
//
// A host or a test can point it elsewhere: SetMainBundleFolderOverride wins,
// then the environment variable CORVANE_BUNDLE_DIR, then the executable.
// Callers that cache the answer (get_module_path) read it once, so set the
// override before the library's first log line or get_module_path call.
//
// Thread-safe.
#pragma once

#include <string>

namespace corvane::platform {

inline constexpr char kBundleFolderEnvVar[] = "CORVANE_BUNDLE_DIR";

// The bundle folder as an absolute path without a trailing "/" ("/" itself
// for the root); empty when it cannot be found.
std::string MainBundleFolder();

// Sets (non-empty) or clears (empty) the override.
void SetMainBundleFolderOverride(const std::string& folder);

// The bundle folder for an executable folder: two levels up from
// ".../Contents/MacOS", else the folder itself. Exposed for tests.
std::string BundleFolderForExecutableFolder(const std::string& exeFolder);

// Whether an executable in exeFolder lies inside an application bundle
// (the folder ends in "/Contents/MacOS").
bool IsBundleExecutableFolder(const std::string& exeFolder);

// Whether the running program has a bundle folder of its own: the override
// or the environment variable names one, or its executable lies inside an
// application bundle. A program that has none (a command line in /usr/bin)
// keeps no files in the folder MainBundleFolder falls back to.
bool InApplicationBundle();

// The running executable's file name ("corvane-merge"); empty when unknown.
std::string ExecutableName();

}  // namespace corvane::platform
