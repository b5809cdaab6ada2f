#pragma once

#include <string>

namespace platform::win32 {

// The platform speaks UTF-16; everything of ours is UTF-8. Conversions happen only at
// this boundary. Invalid sequences become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8(const wchar_t* text);  // null gives ""

}  // namespace platform::win32
