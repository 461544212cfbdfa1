// Text essentials (see corvane/std_str.h).
#include "corvane/std_str.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

std::string STD_FormatA(const char* format, ...) {
  if (format == nullptr) return std::string();
  va_list args;
  va_start(args, format);
  char* buffer = STD_FormatArgBufferA(format, args);
  va_end(args);
  std::string text(buffer);
  delete[] buffer;
  return text;
}

char* STD_FormatArgBufferA(const char* format, va_list args) {
  char* buffer = new char[STD_FORMAT_MAX_CHARS + 1];
  buffer[0] = '\0';
  if (format != nullptr) {
    // vsnprintf cuts at the buffer's end and always terminates; a negative
    // result (an encoding error) leaves whatever was written, terminated.
    if (vsnprintf(buffer, STD_FORMAT_MAX_CHARS + 1, format, args) < 0) buffer[0] = '\0';
  }
  buffer[STD_FORMAT_MAX_CHARS] = '\0';
  return buffer;
}

void STD_ReplaceAllA(std::string& text, std::string from, std::string to) {
  if (from.empty() || from == to) return;
  std::string::size_type pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void STD_SplitA(std::string text, std::string delimiters, std::vector<std::string>& pieces) {
  pieces.clear();
  // Delimiters end at their first NUL, as a C string would.
  const std::string delims(delimiters.c_str());
  if (delims.empty()) {
    pieces.push_back(text);
    return;
  }
  std::string::size_type start = 0;
  std::string::size_type hit;
  while ((hit = text.find_first_of(delims, start)) != std::string::npos) {
    pieces.push_back(text.substr(start, hit - start));
    start = hit + 1;
  }
  pieces.push_back(text.substr(start));
}

int STD_CompareNoCaseA(std::string a, std::string b) {
  STD_ToUpper(a);
  STD_ToUpper(b);
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string STD_Utf8ToStringA(std::string text) { return text; }

std::string STD_ToUtf8A(std::string text) { return text; }

void ps_sleep(int ms) {
  if (ms <= 0) return;
  // nanosleep takes the whole span without the microsecond overflow of
  // usleep(ms * 1000); resume after a signal with what is left.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
