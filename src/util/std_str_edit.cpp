// Editing texts: joining, trimming, cutting; reading numbers, %-escapes and
// dotted versions; and the wide twins of the text helpers (see corvane/std_str.h).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <algorithm>

#include "corvane/std_str.h"
#include "util/wide_text.h"

namespace {

// The narrow and wide twins share one algorithm per helper.
template <typename String>
void ReplaceAll(String& text, const String& from, const String& to) {
  if (from.empty() || from == to) return;
  typename String::size_type pos = 0;
  while ((pos = text.find(from, pos)) != String::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

template <typename String>
void Split(const String& text, const String& delimiters, std::vector<String>& pieces) {
  pieces.clear();
  const String delims(delimiters.c_str());  // up to the first NUL
  typename String::size_type start = 0, hit;
  while (!delims.empty() && (hit = text.find_first_of(delims, start)) != String::npos) {
    pieces.push_back(text.substr(start, hit - start));
    start = hit + 1;
  }
  pieces.push_back(text.substr(start));
}

template <typename String>
String Join(const std::vector<String>& items, const String& separator) {
  String joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

template <typename String>
void Trim(String& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == String::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
}

template <typename String>
String MidStr(const String& text, const String& begin, const String& end, int from) {
  if (begin.empty() || end.empty() || from < 0) return String();
  const auto at = text.find(begin, static_cast<typename String::size_type>(from));
  if (at == String::npos) return String();
  const auto start = at + begin.size();
  const auto stop = text.find(end, start);
  if (stop == String::npos) return String();
  String mid = text.substr(start, stop - start);
  Trim(mid);
  return mid;
}

template <typename String, typename Char>
void EnsureLastChar(String& text, Char c) {
  if (text.empty() || text.back() != c) text.push_back(c);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading blanks and digits, as atoi reads an unsigned number; saturates.
unsigned int VersionPart(const std::string& piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
  if (i == piece.size() || piece[i] < '0' || piece[i] > '9') return 0;
  errno = 0;
  unsigned long long value = std::strtoull(piece.c_str() + i, nullptr, 10);
  if (errno == ERANGE || value > UINT_MAX) return UINT_MAX;
  return static_cast<unsigned int>(value);
}

}  // namespace

int STD_CompareVerionA(std::string a, std::string b) {
  CVerSringCompare left(a), right(b);
  return left.compare(right);
}

std::string STD_UrlDecodingA(std::string text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int high, low;
    if (text[i] == '%' && i + 2 < text.size() && (high = HexValue(text[i + 1])) >= 0 &&
        (low = HexValue(text[i + 2])) >= 0) {
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

void* STD_Malloc(int size, unsigned char fill) {
  if (size < 0) return nullptr;
  void* buffer = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
  if (buffer != nullptr) std::memset(buffer, fill, static_cast<size_t>(size));
  return buffer;
}

void STD_RemoveLastCharIfExistA(std::string& text, char c) {
  if (!text.empty() && text.back() == c) text.pop_back();
}

void STD_EnsureLastCharExistA(std::string& text, char c) { EnsureLastChar(text, c); }

bool STD_IsNumA(std::string text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int STD_GetNumA(std::string text) {
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool STD_IsAllPrintCharInStrA(std::string text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

std::string STD_FormatVectorA(std::vector<std::string>& items, std::string separator) {
  return Join(items, separator);
}

std::string STD_GetMidStrA(std::string text, std::string begin, std::string end, int from) {
  return MidStr(text, begin, end, from);
}

void STD_TrimA(std::string& text) { Trim(text); }

void STD_ReplaceAllW(std::wstring& text, std::wstring from, std::wstring to) {
  ReplaceAll(text, from, to);
}

void STD_SplitW(std::wstring text, std::wstring delimiters, std::vector<std::wstring>& pieces) {
  Split(text, delimiters, pieces);
}

std::wstring STD_FormatVectorW(std::vector<std::wstring>& items, std::wstring separator) {
  return Join(items, separator);
}

std::wstring STD_GetMidStrW(std::wstring text, std::wstring begin, std::wstring end, int from) {
  return MidStr(text, begin, end, from);
}

void STD_TrimW(std::wstring& text) { Trim(text); }

void STD_RemoveLastCharIfExistW(std::wstring& text, char c) {
  // char is signed here: a byte from 0x80 up becomes a negative wchar_t.
  if (!text.empty() && text.back() == static_cast<wchar_t>(c)) text.pop_back();
}

void STD_EnsureLastCharExistW(std::wstring& text, wchar_t c) { EnsureLastChar(text, c); }

bool STD_IsNumW(std::wstring text) { return STD_IsNumA(corvane::util::WideToUtf8(text)); }

int STD_GetNumW(std::wstring text) { return STD_GetNumA(corvane::util::WideToUtf8(text)); }

bool STD_IsAllPrintCharInStrW(std::wstring text) {
  return STD_IsAllPrintCharInStrA(corvane::util::WideToUtf8(text));
}

int STD_CompareNoCaseW(std::wstring a, std::wstring b) {
  STD_ToUpper(a);
  STD_ToUpper(b);
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    // As unsigned 32-bit values, like the narrow form's unsigned bytes.
    const auto ca = static_cast<uint32_t>(a[i]), cb = static_cast<uint32_t>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

CVerSringCompare::CVerSringCompare(std::string version) : version_(std::move(version)), parts_{} {
  std::vector<std::string> pieces;
  STD_SplitA(version_, ".", pieces);
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) parts_[i] = VersionPart(pieces[i]);
}

int CVerSringCompare::compare(CVerSringCompare& other) {
  for (int i = 0; i < 4; ++i) {
    if (parts_[i] == other.parts_[i]) continue;
    const long long difference =
        static_cast<long long>(parts_[i]) - static_cast<long long>(other.parts_[i]);
    if (difference > INT_MAX) return INT_MAX;
    if (difference < -INT_MAX) return -INT_MAX;
    return static_cast<int>(difference);
  }
  return 0;
}

std::wstring STD_CA2W(std::string text) { return corvane::util::Utf8ToWide(text); }

std::string STD_CW2A(std::wstring text) { return corvane::util::WideToUtf8(text); }

std::wstring STD_Utf8ToStringW(std::string text) { return corvane::util::Utf8ToWide(text); }

std::string STD_ToUtf8W(std::wstring text) { return corvane::util::WideToUtf8(text); }

std::wstring STD_FormatW(const wchar_t* format, ...) {
  if (format == nullptr) return std::wstring();
  va_list args;
  va_start(args, format);
  wchar_t* buffer = STD_FormatArgBufferW(format, args);
  va_end(args);
  std::wstring text(buffer);
  delete[] buffer;
  return text;
}

wchar_t* STD_FormatArgBufferW(const wchar_t* format, va_list args) {
  auto* buffer = new wchar_t[STD_FORMAT_MAX_CHARS + 1];
  buffer[0] = L'\0';
  if (format == nullptr) return buffer;
  // vswprintf fails on output that does not fit instead of cutting it, so
  // format into a memory stream and cut the result.
  wchar_t* whole = nullptr;
  size_t length = 0;
  FILE* stream = open_wmemstream(&whole, &length);
  if (stream == nullptr) return buffer;
  const bool ok = std::vfwprintf(stream, format, args) >= 0;
  if (std::fclose(stream) == 0 && ok && whole != nullptr) {
    const size_t keep = std::min<size_t>(length, STD_FORMAT_MAX_CHARS);
    std::wmemcpy(buffer, whole, keep);
    buffer[keep] = L'\0';
  }
  std::free(whole);
  return buffer;
}
