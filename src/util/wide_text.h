// UTF-8 <-> wide (UTF-32, one code point per wchar_t) for the wide twins of
// the string and file helpers. Internal to the library.
#pragma once

#include <string>

namespace corvane::util {

// Invalid bytes become U+FFFD. Embedded NULs are kept.
std::wstring Utf8ToWide(const std::string& text);
// Values that are no code point (surrogates, above U+10FFFF) become U+FFFD.
std::string WideToUtf8(const std::wstring& text);

}  // namespace corvane::util
