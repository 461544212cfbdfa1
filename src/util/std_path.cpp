// Path essentials (see corvane/std_path.h).
#include "corvane/std_path.h"

#include <unistd.h>

#include <vector>

#include "corvane/std_str.h"

void STD_PATH_FormatA(std::string& path) {
  // Backslashes go first, so a mixed pair such as a backslash followed by "/" becomes "//" and is
  // caught by the doubled-slash step.
  if (path.find('\\') != std::string::npos) STD_ReplaceAllA(path, "\\", "/");
  static const std::string doubled = std::string(STD_PATH_GetDefaultSeparatorA()) +
                                     STD_PATH_GetDefaultSeparatorA();
  if (path.find(doubled) != std::string::npos) STD_ReplaceAllA(path, doubled, "/");
}

void STD_PATH_AddSlashA(std::string& path) {
  if (path.empty()) return;
  STD_PATH_FormatA(path);
  if (path.back() != '/') path += '/';
}

void STD_PATH_RemoveSlashA(std::string& path) {
  if (path.empty()) return;
  STD_PATH_FormatA(path);
  // The length test keeps the root: "/" stays "/", while "/a/" becomes "/a".
  if (path.size() >= 2 && path.back() == '/') path.pop_back();
}

bool STD_PATH_GetUpFolderA(std::string path, std::string& parent) {
  STD_PATH_FormatA(path);
  const std::string::size_type slash = path.rfind('/');
  // A bare name has no parent here, and the caller's parent string is left unchanged.
  if (slash == std::string::npos) return false;
  // Keep the root's own slash so a top-level entry's parent is "/", not "".
  parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  return true;
}

std::string STD_PATH_GetNameA(std::string path, bool withExtension) {
  STD_PATH_FormatA(path);
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string name = path.substr(slash + 1);
  if (!withExtension) {
    std::vector<std::string> pieces;
    STD_SplitA(name, ".", pieces);
    // The name is cut at its first dot, not its last: "a.tar.gz" gives "a", and ".profile" gives
    // an empty string.
    if (pieces.size() >= 2) name = pieces[0];
  }
  return name;
}

bool STD_PATH_ExistA(std::string path) {
  STD_PATH_FormatA(path);
  if (path.empty()) return false;
  // access follows links, so a link whose target is missing counts as not existing.
  return access(path.c_str(), F_OK) == 0;
}

const char* STD_PATH_GetDefaultSeparatorA() { return "/"; }
