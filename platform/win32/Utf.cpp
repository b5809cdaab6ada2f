/*
 * Converts between UTF-8 and the platform's UTF-16 in two passes: the first call measures the
 * result, the second fills a string of exactly that length. Empty input or a failed measurement
 * gives an empty string.
 */
#include "platform/win32/Utf.h"

#include <windows.h>

namespace platform::win32 {

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  // Passing the length instead of -1 keeps embedded nulls and leaves a terminator out of the
  // count.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string WideToUtf8(const wchar_t* text) { return text == nullptr ? std::string() : WideToUtf8(std::wstring(text)); }

}  // namespace platform::win32
