// The wide twins of the path helpers, the program's own folder and the
// drive stubs (see corvane/std_path.h).
#include "corvane/std_objc_native.h"
#include "corvane/std_path.h"
#include "util/wide_text.h"

namespace {

using corvane::util::Utf8ToWide;
using corvane::util::WideToUtf8;

// Runs a narrow in-place path function on a wide path.
void InPlace(void (*narrow)(std::string&), std::wstring& path) {
  std::string text = WideToUtf8(path);
  narrow(text);
  path = Utf8ToWide(text);
}

}  // namespace

std::string STD_PATH_InitConfigFileA(std::string path) { return path; }

std::string STD_PATH_GetExeDirA() {
  std::string folder;
  if (!STD_PATH_GetUpFolderA(STD_OBJC_GetCurrentAppPath(), folder)) return std::string();
  return folder;
}

int STD_PATH_GetAllDriverPathA(std::vector<std::string>&) { return 0; }

long long STD_PATH_GetDriverByteSizeA(std::string) { return 0; }

int STD_PATH_GetMaximumFreeSpaceDiskA(std::string&) { return 0; }

void STD_PATH_SplitA(const char*, char*, char*, char*, char*) {}

void STD_PATH_FormatW(std::wstring& path) { InPlace(STD_PATH_FormatA, path); }

void STD_PATH_AddSlashW(std::wstring& path) { InPlace(STD_PATH_AddSlashA, path); }

void STD_PATH_RemoveSlashW(std::wstring& path) { InPlace(STD_PATH_RemoveSlashA, path); }

bool STD_PATH_GetUpFolderW(std::wstring path, std::wstring& parent) {
  std::string narrow;
  if (!STD_PATH_GetUpFolderA(WideToUtf8(path), narrow)) return false;
  parent = Utf8ToWide(narrow);
  return true;
}

std::wstring STD_PATH_GetNameW(std::wstring path, bool withExtension) {
  return Utf8ToWide(STD_PATH_GetNameA(WideToUtf8(path), withExtension));
}

bool STD_PATH_ExistW(std::wstring path) { return STD_PATH_ExistA(WideToUtf8(path)); }

const wchar_t* STD_PATH_GetDefaultSeparatorW() { return L"/"; }

std::wstring STD_PATH_InitConfigFileW(std::wstring path) { return path; }

std::wstring STD_PATH_GetExeDirW() { return Utf8ToWide(STD_PATH_GetExeDirA()); }

int STD_PATH_GetAllDriverPathW(std::vector<std::wstring>&) { return 0; }

long long STD_PATH_GetDriverByteSizeW(std::wstring) { return 0; }

int STD_PATH_GetMaximumFreeSpaceDiskW(std::wstring&) { return 0; }

void STD_PATH_SplitW(const wchar_t*, wchar_t*, wchar_t*, wchar_t*, wchar_t*) {}
